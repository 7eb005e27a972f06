"""-reload-failure keep on the real binary: a reload that meets a truncated database, a
garbage key pair or a removed file keeps the running ones serving, logs the reason
naming the file, counts korvel_reloads_total{outcome="failed"} and sets
korvel_reload_failed, all while clients ask over HTTP/1.1 and HTTP/2 with no request
failing; the next good reload clears the gauge. -watch-databases reloads follow the
same choice."""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from harness import Process, TestCase, fixture, free_port, parse_response, read_all
from test_admin import admin_get, metric
from test_tls import TlsServer
from tls import make_pair


class Asking:
    """Clients on threads of their own asking GET /json in a loop, each request on a
    connection of its own, over plain HTTP/1.1 and over TLS; every outcome but a whole
    200 report is kept as a failure."""

    def __init__(self, port, tls_port):
        self.ports = [(port, False), (tls_port, True)]
        self.answered, self.failures = 0, []
        self._lock, self._stop = threading.Lock(), threading.Event()
        self._threads = [threading.Thread(target=self._loop, args=p, daemon=True) for p in self.ports]
        self._context = ssl.create_default_context()
        self._context.check_hostname, self._context.verify_mode = False, ssl.CERT_NONE

    def _once(self, port, tls):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        with (self._context.wrap_socket(raw) if tls else raw) as s:
            s.sendall(b"GET /json HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\nConnection: close\r\n\r\n")
            status, _, body = parse_response(read_all(s))
        return status == 200 and body.startswith(b'{"ip":"127.0.0.1"') and body.endswith(b"}}")

    def _loop(self, port, tls):
        for _ in range(20000):
            if self._stop.is_set():
                return
            try:
                ok = self._once(port, tls)
                failure = None if ok else "bad answer"
            except (OSError, ValueError, IndexError) as e:
                failure = repr(e)
            with self._lock:
                if failure:
                    self.failures.append((port, failure))
                else:
                    self.answered += 1
            time.sleep(0.005)

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(30)


def replace(path, data):
    """Puts `data` at `path` by renaming a new file into place, as updaters do."""
    new = path + ".new"
    with open(new, "wb") as f:
        f.write(data)
    os.rename(new, path)


class ReloadFailureKept(TestCase):
    def test_bad_files_under_load_then_a_good_one(self):
        tmp = tempfile.mkdtemp(prefix="korvel-reload-failure-")
        self.addCleanup(shutil.rmtree, tmp, True)
        city, asn = os.path.join(tmp, "city.mmdb"), os.path.join(tmp, "asn.mmdb")
        for src, dst in ((fixture("city"), city), (fixture("asn"), asn)):
            shutil.copy(src, dst)
        crt, key = make_pair(tmp)
        good = {p: open(p, "rb").read() for p in (city, asn, crt)}
        admin = free_port()
        srv = TlsServer(crt, key, ["-reload-failure", "keep", "-admin-bind", "127.0.0.1:%d" % admin,
                                   "-geoip2-city", city, "-geoip2-asn", asn])
        self.addCleanup(srv.stop)
        srv.wait_ready()
        reloads = 0

        def reload_and_wait(line):
            nonlocal reloads
            reloads += 1
            before = bytes(srv.stderr).count(line)
            srv.signal(signal.SIGHUP)
            srv.wait_count(line, before + 1, timeout=30)
            # The reload's last step is done once its count is on /metrics.
            deadline = time.monotonic() + 15
            while sum(metric(admin_get(admin, "/metrics")[2].decode(), "korvel_reloads_total",
                             '{outcome="%s"}' % o) or 0 for o in ("success", "template_kept", "failed")) < reloads:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            return admin_get(admin, "/metrics")[2].decode()

        def ready_again():
            # The listeners the reload restarts accept again a moment after its
            # count is on /metrics: until then /readyz says which one is not.
            deadline = time.monotonic() + 10
            while admin_get(admin, "/readyz")[0] != 200:
                self.assertLess(time.monotonic(), deadline, "not ready after the reload")
                time.sleep(0.02)

        def http2_answers():
            out = subprocess.run(["curl", "-sk", "--http2", "-A", "curl/8", "-o", "/dev/null", "-w", "%{http_version} "
                                  "%{http_code}", "https://127.0.0.1:%d/json" % srv.tls_port],
                                 capture_output=True, timeout=20).stdout
            self.assertEqual(out, b"2 200")

        cases = [
            ("a truncated database", city, good[city][:len(good[city]) // 3],
             ("Reload failed: database %s: " % city).encode()),
            ("a garbage key pair", crt, b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
             ("Reload failed: key pair %s, %s: " % (crt, key)).encode()),
            ("a removed file", asn, None, ("Reload failed: database %s: open %s: no such file" % (asn, asn)).encode()),
        ]
        with Asking(srv.port, srv.tls_port) as asking:
            for n, (what, path, data, line) in enumerate(cases, 1):
                with self.subTest(what):
                    for p, content in good.items():  # the other files are good
                        if p != path and (not os.path.exists(p) or open(p, "rb").read() != content):
                            replace(p, content)
                    if data is None:
                        os.remove(path)
                    else:
                        replace(path, data)
                    page = reload_and_wait(line)
                    self.assertEqual(metric(page, "korvel_reloads_total", '{outcome="failed"}'), n)
                    self.assertEqual(metric(page, "korvel_reload_failed"), 1)
                    ready_again()
                    http2_answers()
            for p, content in good.items():
                replace(p, content)
            page = reload_and_wait(b"Starting TLS server listening on ")
            self.assertEqual(metric(page, "korvel_reload_failed"), 0)
            self.assertEqual(metric(page, "korvel_reloads_total", '{outcome="success"}'), 1)
            http2_answers()
        self.assertGreater(asking.answered, 20)
        self.assertEqual(asking.failures, [])
        self.assertEqual(srv.proc.poll(), None)

    def test_watched_databases_follow_the_choice(self):
        tmp = tempfile.mkdtemp(prefix="korvel-reload-watch-")
        self.addCleanup(shutil.rmtree, tmp, True)
        city, asn = os.path.join(tmp, "city.mmdb"), os.path.join(tmp, "asn.mmdb")
        shutil.copy(fixture("city"), city)
        shutil.copy(fixture("asn"), asn)
        srv = self.server(["-reload-failure", "keep", "-watch-databases"], city=city, asn=asn)
        data = open(city, "rb").read()
        replace(city, data[:100])
        srv.wait_for(("Database %s changed; reloading" % city).encode())
        srv.wait_for(("Reload failed: database %s: " % city).encode())
        self.assertEqual(srv.get("/json", [("User-Agent", "curl/8")])[0], 200)
        replace(city, data)
        srv.wait_count(("Database %s has been loaded" % city).encode(), 2)
        self.assertEqual(srv.get("/json", [("User-Agent", "curl/8")])[0], 200)
        self.assertEqual(srv.proc.poll(), None)


if __name__ == "__main__":
    import unittest
    unittest.main()
