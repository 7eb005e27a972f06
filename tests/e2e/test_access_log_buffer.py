"""-access-log-buffer and -access-log-batch on the real binary: whole lines in order
under load, written soon when idle, none lost at SIGHUP and SIGTERM, to a file and to
a pipe."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import KORVEL, fixture, free_port

LINE = re.compile(rb'^127\.0\.0\.1 - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                  rb'"GET /json\?c=(\d+)&i=(\d+) HTTP/1\.1" 200 \d+ \d+ - "-" "-" "-"$')


class Korvel:
    """korvel with its standard output to a file, or to a pipe read into memory."""

    def __init__(self, flags, to_pipe=False):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="korvel-alb-")
        self.path = os.path.join(self.dir, "access.log")
        self.piped = bytearray()
        env = dict(os.environ, TZ="UTC")
        env.pop("KORVEL_MODE", None)
        out = subprocess.PIPE if to_pipe else open(self.path, "wb")
        self.proc = subprocess.Popen([KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                                      "-bind", "127.0.0.1:%d" % self.port] + flags,
                                     stdout=out, stderr=subprocess.DEVNULL, env=env)
        self.pump = None
        if to_pipe:
            self.pump = threading.Thread(target=self._read_pipe, daemon=True)
            self.pump.start()
        else:
            out.close()
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise AssertionError("korvel is not listening")
                time.sleep(0.02)

    def _read_pipe(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            self.piped.extend(chunk)

    def log(self):
        if self.pump:
            return bytes(self.piped)
        with open(self.path, "rb") as f:
            return f.read()

    def end(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=30)
        if self.pump:
            self.pump.join(10)
        return code


def client(port, c, count, answered, stop=None):
    """`count` GET /json?c=C&i=I on one keep-alive connection, in order; the ids of
    complete answers are added to `answered`. Stops at the first failure or at `stop`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            f = s.makefile("rb")
            for i in range(count):
                if stop is not None and stop.is_set():
                    return
                s.sendall(b"GET /json?c=%d&i=%d HTTP/1.1\r\nHost: t\r\n\r\n" % (c, i))
                length = None
                while True:
                    line = f.readline()
                    if not line:
                        return
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                    if line == b"\r\n":
                        break
                if length is None or len(f.read(length)) != length:
                    return
                answered.add((c, i))
    except OSError:
        return


def parse(log, test):
    """The (c, i) of every line, in the order written; every line must be whole."""
    ids = []
    for line in log.split(b"\n")[:-1]:
        m = LINE.match(line)
        test.assertIsNotNone(m, "not a whole line: %r" % line[:300])
        ids.append((int(m.group(1)), int(m.group(2))))
    test.assertTrue(log.endswith(b"\n") or not log)
    return ids


BUFFER, BATCH = ["-access-log-buffer"], ["-access-log-batch"]


class AccessLogBuffer(unittest.TestCase):
    def check_load(self, flags, to_pipe):
        k = Korvel(flags, to_pipe)
        try:
            answered = set()
            clients, count = 8, 300
            threads = [threading.Thread(target=client, args=(k.port, c, count, answered)) for c in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertEqual(len(answered), clients * count)
            deadline = time.monotonic() + 10
            while len(k.log().split(b"\n")) <= clients * count and time.monotonic() < deadline:
                time.sleep(0.02)
            ids = parse(k.log(), self)
            self.assertCountEqual(ids, sorted(answered))
            for c in range(clients):  # a connection's lines come in its order
                self.assertEqual([i for cc, i in ids if cc == c], list(range(count)))
        finally:
            k.end()

    def test_lines_whole_and_in_order_under_load(self):
        for flags, to_pipe in ((BUFFER + ["1k"], False), (BUFFER + ["64k"], False), (BUFFER + ["64k"], True),
                               (BUFFER + ["0"], False), (BATCH, False), (BATCH, True)):
            with self.subTest(flags=flags, pipe=to_pipe):
                self.check_load(flags, to_pipe)

    def test_an_idle_worker_writes_soon(self):
        for flags in (BUFFER + ["1024k"], BATCH):
            with self.subTest(flags=flags):
                self.check_idle(flags)

    def check_idle(self, flags):
        k = Korvel(flags)
        try:
            waits = []
            for n in range(5):
                answered = set()
                client(k.port, n, 1, answered)
                self.assertEqual(answered, {(n, 0)})
                start = time.monotonic()
                while len(parse(k.log(), self)) < n + 1 and time.monotonic() - start < 5:
                    time.sleep(0.001)
                waits.append(time.monotonic() - start)
            self.assertEqual(parse(k.log(), self), [(n, 0) for n in range(5)])
            # 100 ms at most when the worker stays busy; at once when it goes idle.
            # The bound leaves room for a loaded machine.
            self.assertLess(sorted(waits)[2], 0.25, waits)
        finally:
            k.end()

    def test_no_line_lost_across_reloads_and_at_shutdown(self):
        for flags, sig in ((BUFFER + ["1024k"], signal.SIGTERM), (BUFFER + ["1024k"], signal.SIGINT),
                           (BATCH, signal.SIGTERM)):
            with self.subTest(flags=flags, signal=sig):
                k = Korvel(flags)
                answered, stop = set(), threading.Event()
                threads = [threading.Thread(target=client, args=(k.port, c, 100000, answered, stop))
                           for c in range(6)]
                for t in threads:
                    t.start()
                try:
                    for _ in range(2):
                        time.sleep(0.4)
                        k.proc.send_signal(signal.SIGHUP)
                    time.sleep(0.4)
                    before = len(answered)
                    self.assertEqual(k.end(sig), 0)
                finally:
                    stop.set()
                    for t in threads:
                        t.join(30)
                    k.end()
                ids = parse(k.log(), self)
                self.assertGreater(before, 100)
                self.assertEqual(len(ids), len(set(ids)), "a line written twice")
                self.assertLessEqual(answered, set(ids), "answered requests without a line")


if __name__ == "__main__":
    unittest.main()
