"""A standard output that nobody reads: a pipe whose reader has stopped (a stuck
journald, a `| tee` to a slow disk) must not hold a request. Every request is answered
and /healthz answers while the pipe is full; the lines that do not fit are dropped and
counted on /metrics and on standard error; once the pipe is drained lines flow again,
each whole; SIGTERM ends korvel at once with the pipe still full.
"""
import fcntl
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import KORVEL, fixture, free_port  # noqa: E402

LINE = re.compile(rb'^127\.0\.0\.1 - \[[^]]+\] "GET /json\?c=(\d+)&i=(\d+) HTTP/1\.1" 200 \d+ \d+ - "-" "-" "-"$')
DROPPED = re.compile(rb"Access log: (\d+) lines dropped \((\d+) in all\): the log did not take them")


class Korvel:
    """korvel whose standard output is a pipe the test reads only when asked."""

    def __init__(self, extra=()):
        self.port, self.admin = free_port(), free_port()
        self.read_end, write_end = os.pipe()
        fcntl.fcntl(self.read_end, fcntl.F_SETFL, os.O_NONBLOCK)
        env = dict(os.environ, TZ="UTC")
        env.pop("KORVEL_MODE", None)
        self.proc = subprocess.Popen([KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                                      "-bind", "127.0.0.1:%d" % self.port, "-admin-bind", "127.0.0.1:%d" % self.admin]
                                     + list(extra), stdout=write_end, stderr=subprocess.PIPE, env=env)
        os.close(write_end)
        self.stderr = bytearray()
        self.pump = threading.Thread(target=self._pump, daemon=True)
        self.pump.start()
        self.wait_stderr(rb"Starting admin server listening on ")

    def _pump(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.stderr.extend(chunk)

    def wait_stderr(self, pattern, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, bytes(self.stderr))
            if m:
                return m
            time.sleep(0.02)
        raise AssertionError("no %r on standard error: %r" % (pattern, bytes(self.stderr)[-2000:]))

    def read_pipe(self):
        out = bytearray()
        while True:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                return bytes(out)
            if not chunk:
                return bytes(out)
            out.extend(chunk)

    def get(self, port, path):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" % path.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk

    def dropped_metric(self):
        page = self.get(self.admin, "/metrics")
        return int(re.search(rb"\nkorvel_access_log_dropped_lines_total (\d+)", page).group(1))

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.pump.join(10)
        self.proc.stderr.close()
        os.close(self.read_end)


def clients(port, first, count, each):
    """`count` keep-alive clients sending `each` GET /json?c=C&i=I, C from `first`; the
    number of answers that came whole within 5 s each."""
    answered = []

    def one(c):
        n = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                f = s.makefile("rb")
                for i in range(each):
                    s.sendall(b"GET /json?c=%d&i=%d HTTP/1.1\r\nHost: t\r\n\r\n" % (c, i))
                    length = 0
                    while True:
                        line = f.readline()
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                        if line in (b"\r\n", b""):
                            break
                    if len(f.read(length)) != length or length == 0:
                        break
                    n += 1
        except OSError:
            pass
        answered.append(n)

    threads = [threading.Thread(target=one, args=(c,)) for c in range(first, first + count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return sum(answered)


def whole_lines(test, log):
    """The (c, i) of every line; each line must be whole."""
    ids = []
    test.assertTrue(log.endswith(b"\n") or not log, log[-200:])
    for line in log.split(b"\n")[:-1]:
        m = LINE.match(line)
        test.assertIsNotNone(m, "not a whole line: %r" % line[:300])
        ids.append((int(m.group(1)), int(m.group(2))))
    return ids


class UnreadLogPipe(unittest.TestCase):
    def check(self, extra):
        k = Korvel(extra)
        try:
            # Far more lines than the 64 KiB pipe and the log's queue hold, while
            # /healthz is asked every 50 ms.
            health, stop = [], threading.Event()

            def poll_health():
                while not stop.is_set():
                    start = time.monotonic()
                    ok = k.get(k.admin, "/healthz").startswith(b"HTTP/1.1 200")
                    health.append((ok, time.monotonic() - start))
                    stop.wait(0.05)

            poller = threading.Thread(target=poll_health)
            poller.start()
            try:
                self.assertEqual(clients(k.port, 0, 8, 1500), 8 * 1500)
            finally:
                stop.set()
                poller.join(30)
            self.assertTrue(health and all(ok and took < 2 for ok, took in health), health)
            dropped = k.dropped_metric()
            self.assertGreater(dropped, 0)
            m = k.wait_stderr(DROPPED)
            self.assertLessEqual(int(m.group(2)), dropped)

            # Drained: every line read is whole, and the lines of the requests from now
            # on all come.
            log = b""
            deadline = time.monotonic() + 10
            while len(log.split(b"\n")) - 1 + dropped < 8 * 1500 and time.monotonic() < deadline:
                log += k.read_pipe()
                time.sleep(0.01)
            self.assertEqual(k.dropped_metric(), dropped)
            self.assertEqual(len(whole_lines(self, log)) + dropped, 8 * 1500)
            self.assertEqual(clients(k.port, 100, 2, 100), 200)
            deadline = time.monotonic() + 10
            while log.count(b"&i=") < 8 * 1500 - dropped + 200 and time.monotonic() < deadline:
                log += k.read_pipe()
                time.sleep(0.01)
            after = [i for c, i in whole_lines(self, log) if c >= 100]
            self.assertEqual(sorted(after), sorted(list(range(100)) * 2))
            self.assertEqual(k.dropped_metric(), dropped)

            # Full again, then SIGTERM: korvel ends within its bounds.
            self.assertEqual(clients(k.port, 200, 4, 1000), 4000)
            start = time.monotonic()
            k.proc.send_signal(signal.SIGTERM)
            self.assertEqual(k.proc.wait(10), 0)
            self.assertLess(time.monotonic() - start, 4)
        finally:
            k.end()

    def test_unread_pipe(self):
        for extra in ([], ["-access-log-buffer", "64k"], ["-access-log-batch"]):
            with self.subTest(flags=extra):
                self.check(extra)


if __name__ == "__main__":
    unittest.main()
