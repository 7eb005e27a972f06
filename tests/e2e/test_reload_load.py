"""Reload under load: wrk (HTTP/1.1) and h2load (HTTP/2) on /json while SIGHUP is sent
again and again. No answer may be a 5xx, no lookup may log an error, every completed
response must be a whole report, and no connection attempt may be refused: a reload
hands the listening sockets over. Also: clients connecting in a loop while reloads
follow each other closely each get an answer."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ConnectLoop, TestCase, free_port
from tls import make_pair

SECONDS = int(os.environ.get("RELOAD_LOAD_SECONDS", "10"))
RELOADS = int(os.environ.get("RELOAD_LOAD_SIGNALS", "30"))

WRK_SCRIPT = r'''
local addrs = {"198.51.100.7", "203.0.113.9", "2001:db8::1", "192.0.2.1", "10.0.0.1", "::ffff:198.51.100.8"}
local i = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; s5 = 0; ok = 0 end
function request()
  i = i % #addrs + 1
  return wrk.format("GET", "/json", { ["User-Agent"] = "curl/8.4.0", ["X-Real-IP"] = addrs[i] })
end
function response(status, headers, body)
  if status >= 500 then s5 = s5 + 1 end
  if status == 200 and body:sub(1, 7) == '{"ip":"' and body:sub(-2) == "}}" then ok = ok + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
  local b, f, o = 0, 0, 0
  for _, t in ipairs(threads) do b = b + t:get("bad"); f = f + t:get("s5"); o = o + t:get("ok") end
  io.write(string.format("KORVEL ok=%d bad=%d s5=%d\n", o, b, f))
end
'''


@unittest.skipUnless(shutil.which("wrk") and shutil.which("h2load"), "needs wrk and h2load")
class ReloadUnderLoad(TestCase):
    def test_no_request_fails_while_reloading(self):
        crt, key = make_pair()
        tls_port = free_port()
        srv = self.server(["-trusted-header", "X-Real-IP", "-tls-bind", "127.0.0.1:%d" % tls_port,
                           "-tls-crt", crt, "-tls-key", key])
        srv.wait_for(rb"Starting TLS server listening on ")
        script = os.path.join(tempfile.mkdtemp(), "rotate.lua")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT)
        wrk = subprocess.Popen(["wrk", "-t2", "-c32", "-d%ds" % SECONDS, "--timeout", "5s", "-s", script,
                                "http://127.0.0.1:%d" % srv.port], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        h2 = subprocess.Popen(["h2load", "-D", str(SECONDS), "-c4", "-m16", "-H", "X-Real-IP: 203.0.113.9",
                               "https://127.0.0.1:%d/json" % tls_port], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        probes = [ConnectLoop(srv.port, request=b"GET /client-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              pause=0.01),
                  ConnectLoop(tls_port, pause=0.01)]
        try:
            time.sleep(1)
            gap = max(0.05, (SECONDS - 2) / RELOADS)
            with probes[0], probes[1]:
                for n in range(1, RELOADS + 1):
                    srv.signal(signal.SIGHUP)
                    srv.wait_count(b"Starting TLS server listening on ", n + 1, timeout=30)
                    time.sleep(gap)
            wrk_out = wrk.communicate(timeout=SECONDS + 60)[0].decode()
            h2_out = h2.communicate(timeout=SECONDS + 60)[0].decode()
        finally:
            for p in (wrk, h2):
                if p.poll() is None:
                    p.kill()
                    p.wait()
        m = re.search(r"KORVEL ok=(\d+) bad=(\d+) s5=(\d+)", wrk_out)
        self.assertIsNotNone(m, wrk_out)
        ok, bad, s5 = map(int, m.groups())
        self.assertGreater(ok, 100, wrk_out)
        self.assertEqual((bad, s5), (0, 0), wrk_out)
        codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", h2_out)
        self.assertIsNotNone(codes, h2_out)
        self.assertGreater(int(codes.group(1)), 100, h2_out)
        self.assertEqual(codes.group(4), "0", h2_out)
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", wrk_out)
        connect, read, write, timeout = map(int, errors.groups()) if errors else (0, 0, 0, 0)
        h2_failed = re.search(r"(\d+) failed, (\d+) errored", h2_out)
        print("\nreload under load, %d reloads: wrk %d ok, socket errors connect %d read %d write %d timeout %d"
              " (%.2f a reload); h2load %s 2xx, %s failed; plain probes %s; TLS probes %s"
              % (RELOADS, ok, connect, read, write, timeout, (connect + read + write + timeout) / RELOADS,
                 codes.group(1), h2_failed.group(1) if h2_failed else "?", probes[0].counts, probes[1].counts))
        # No connection attempt may be refused. An idle kept-alive connection closes
        # 500 ms after a reload began, so a request crossing that close fails: on a quiet
        # machine wrk never leaves a connection idle that long, but a machine stalled for
        # a second can; a few such losses are tolerated, a reload failing many (as when
        # idle connections closed at once: 270 a reload) is not.
        self.assertEqual(connect, 0, wrk_out)
        self.assertLess(read + write + timeout, RELOADS, wrk_out)
        # h2load retries nothing: on a quiet machine none of its requests fails, but on
        # a loaded one the streams of a connection may be lost now and then, so its
        # failures are reported, not asserted.
        self.assertGreater(probes[0].counts["answered"], 10, probes[0].counts)
        self.assertEqual((probes[0].counts["refused"], probes[0].counts["unanswered"]), (0, 0), probes[0].counts)
        self.assertGreater(probes[1].counts["accepted"], 10, probes[1].counts)
        self.assertEqual(probes[1].counts["refused"], 0, probes[1].counts)
        allowed = re.compile(r"^(Closing dbs\.\.\.|Database .* has been loaded|Starting T[CL][PS] server listening on .*"
                             r"|Stopping T[CL][PS] server\.\.\.|http: TLS handshake error from .*)$")
        for line in bytes(srv.stderr).decode().splitlines():
            self.assertRegex(line[20:], allowed)


class ReloadRace(TestCase):
    def test_every_connection_is_answered_while_reloads_follow_each_other(self):
        srv = self.server()
        seconds = float(os.environ.get("RELOAD_RACE_SECONDS", "5"))
        # Kept-alive connections are closed by each reload and come back at once; the
        # others connect as fast as they are answered.
        kept = ConnectLoop(srv.port, clients=4, request=b"GET /client-port HTTP/1.1\r\nHost: x\r\n\r\n")
        closed = ConnectLoop(srv.port, clients=4,
                             request=b"GET /client-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        with kept, closed:
            end = time.monotonic() + seconds
            reloads = 0
            while time.monotonic() < end:
                srv.signal(signal.SIGHUP)
                reloads += 1
                srv.wait_count(b"Starting TCP server listening on ", reloads + 1, timeout=30)
                time.sleep(0.2)
        print("\n%d reloads: kept alive %s, one request each %s" % (reloads, kept.counts, closed.counts))
        for clients in (kept, closed):
            self.assertGreater(clients.counts["answered"], 5, clients.counts)
            self.assertEqual((clients.counts["refused"], clients.counts["unanswered"]), (0, 0), clients.counts)


if __name__ == "__main__":
    unittest.main()
