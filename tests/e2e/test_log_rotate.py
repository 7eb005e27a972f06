"""-access-log PATH on the real binary: the file is appended to and created 0640;
SIGUSR1 reopens it, after the lines the workers hold went to the old one. The
logrotate recipe of contrib/logrotate, run by Debian's logrotate 50 times under wrk
load: every request has exactly one whole line across the files. Without
-access-log, SIGUSR1 keeps its default effect."""
import glob
import gzip
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import KORVEL, REPO, Server, TestCase, fixture, free_port, run

# One request's record: a line, or two when wrk went away while the answer was written
# (the error field ends in a newline).
RECORD = re.compile(rb'127\.0\.0\.1 - \[[^]\n]+\] "GET /json\?t=(\d+)&n=(\d+) HTTP/1\.1" 200 -?\d+ \d+ - "-" "-" '
                    rb'"(-|Error #01: [^\n]*\n)"\n')
ROTATIONS = 50

# Each request of each wrk thread names itself: /json?t=THREAD&n=COUNT.
WRK_SCRIPT = """
local next_id = 0
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end
local n = 0
function request()
  n = n + 1
  return wrk.format("GET", "/json?t=" .. id .. "&n=" .. n)
end
"""


def requests_total(admin):
    with socket.create_connection(("127.0.0.1", admin), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        page = b""
        while chunk := s.recv(65536):
            page += chunk
    return sum(int(n) for n in re.findall(rb"\nkorvel_http_requests_total\{[^}]*\} (\d+)", page))


class AccessLogFile(TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel-rotate-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.path = os.path.join(self.dir, "access.log")

    def test_appends_creates_0640_and_reopens_on_sigusr1(self):
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        srv = self.server(["-access-log", self.path])
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o640)
        srv.get("/json?n=1")
        os.rename(self.path, self.path + ".1")
        srv.signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path) and time.monotonic() < deadline:
            time.sleep(0.01)
        srv.get("/json?n=2")
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(), 0)
        self.assertEqual(bytes(srv.stdout), b"", "access-log lines on standard output")
        with open(self.path + ".1", "rb") as f:
            self.assertRegex(f.read(), rb'\A[^\n]*"GET /json\?n=1 HTTP/1\.1" 200 [^\n]*\n\Z')
        with open(self.path, "rb") as f:
            self.assertRegex(f.read(), rb'\A[^\n]*"GET /json\?n=2 HTTP/1\.1" 200 [^\n]*\n\Z')
        # Started again on the same path: appended to, never truncated.
        srv = self.server(["-access-log", self.path])
        srv.get("/json?n=3")
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(), 0)
        with open(self.path, "rb") as f:
            self.assertRegex(f.read(), rb'\A[^\n]*n=2 [^\n]*\n[^\n]*n=3 [^\n]*\n\Z')

    def test_a_path_that_cannot_be_opened_ends_start_up(self):
        path = os.path.join(self.dir, "missing", "access.log")
        code, out, err = run(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind",
                              "127.0.0.1:%d" % free_port(), "-access-log", path])
        self.assertEqual(code, 1)
        self.assertRegex(err, rb"open %s: no such file or directory\n" % re.escape(path.encode()))

    def test_without_the_flag_sigusr1_keeps_its_default_effect(self):
        srv = self.server()
        self.assertNotIn(signal.SIGUSR1, srv.caught_signals())
        srv.signal(signal.SIGUSR1, registered=False)
        self.assertEqual(srv.wait(), -signal.SIGUSR1)

    def test_standard_output_opened_without_append_is_appended_to(self):
        # As a shell's `korvel >access.log 2>&1` opens it (no O_APPEND), then truncated as
        # logrotate's copytruncate does: the next line starts the file again, with no
        # hole of zeros, and the messages on standard error (the same description) after
        # it, none over a line.
        port = free_port()
        env = dict(os.environ, TZ="UTC")
        env.pop("KORVEL_MODE", None)
        with open(self.path, "wb") as out:
            proc = subprocess.Popen([KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                                     "-bind", "127.0.0.1:%d" % port], stdout=out, stderr=out, env=env)
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.wait()))

        def wait_for(pattern):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with open(self.path, "rb") as f:
                    data = f.read()
                if re.search(pattern, data):
                    return data
                time.sleep(0.01)
            self.fail("no %r in %r" % (pattern, data))

        def get(path):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" % path)
                while s.recv(65536):
                    pass

        wait_for(rb"Starting TCP server listening on ")
        get(b"/json?n=1")
        wait_for(rb"n=1 HTTP")
        os.truncate(self.path, 0)
        get(b"/json?n=2")
        wait_for(rb"n=2 HTTP")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)
        with open(self.path, "rb") as f:
            data = f.read()
        self.assertRegex(data, rb'\A127\.0\.0\.1 - [^\n]*"GET /json\?n=2 HTTP/1\.1" 200 [^\n]*\n'
                               rb'(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n\0]+\n)+\Z')

    def test_logrotate_under_load_keeps_every_line_once(self):
        if not shutil.which("wrk") or not os.path.exists("/usr/sbin/logrotate"):
            self.skipTest("wrk or logrotate is not installed")
        admin = free_port()
        srv = self.server(["-access-log", self.path, "-access-log-buffer", "64k", "-admin-bind",
                           "127.0.0.1:%d" % admin])
        # The recipe as shipped, for this file, with its signal sent to this process and
        # every rotation kept.
        with open(os.path.join(REPO, "contrib", "logrotate", "korvel")) as f:
            recipe = f.read()
        self.assertIn("/var/log/korvel/access.log {", recipe)
        recipe = recipe.replace("/var/log/korvel/access.log", self.path)
        recipe = re.sub(r"systemctl kill [^\n]*", "kill -USR1 %d" % srv.pid, recipe)
        recipe = re.sub(r"\brotate \d+", "rotate 1000", recipe)
        conf, state = os.path.join(self.dir, "logrotate.conf"), os.path.join(self.dir, "state")
        with open(conf, "w") as f:
            f.write(recipe)
        script = os.path.join(self.dir, "ids.lua")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT)
        connections = 8
        wrk = subprocess.Popen(["wrk", "-t2", "-c%d" % connections, "-d6s", "-s", script,
                                "http://127.0.0.1:%d/" % srv.port], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(0.3)
            for _ in range(ROTATIONS):
                subprocess.run(["/usr/sbin/logrotate", "-f", "-s", state, conf], check=True, timeout=30,
                               capture_output=True)
                # The next rotation once korvel has made the file anew and written to
                # it (notifempty skips an empty one).
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not (os.path.exists(self.path) and
                                                           os.path.getsize(self.path) > 0):
                    time.sleep(0.005)
            out, err = wrk.communicate(timeout=60)
        finally:
            if wrk.poll() is None:
                wrk.kill()
                wrk.wait()
        sent = int(re.search(rb"(\d+) requests in", out).group(1))
        served = requests_total(admin)
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(), 0)

        files = glob.glob(self.path + "*")
        self.assertEqual(len(files), ROTATIONS + 1, sorted(files))
        ids = []
        for name in files:
            opener = gzip.open if name.endswith(".gz") else open
            with opener(name, "rb") as f:
                data = f.read()
            at = 0
            while at < len(data):
                m = RECORD.match(data, at)
                self.assertIsNotNone(m, "not a whole record in %s: %r" % (name, data[at:at + 300]))
                ids.append((int(m.group(1)), int(m.group(2))))
                at = m.end()
        self.assertEqual(len(ids), len(set(ids)), "a line written twice")
        self.assertEqual(len(ids), served)
        # wrk counts the answers it read; those in flight when it stopped were served too.
        self.assertGreater(sent, 1000)
        self.assertTrue(sent <= len(ids) <= sent + connections, (sent, len(ids)))


if __name__ == "__main__":
    unittest.main()
