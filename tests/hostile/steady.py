"""A steady client for the hostile-client suite: one keep-alive HTTP/1.1 connection
asking for a path in a loop, recording each request's latency, so a test can show
what an attack does to an ordinary client's p50 and p99.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402

LONG = os.environ.get("HOSTILE_LONG") == "1"
# An answer the steady client waits this long for means the attack starved it: the
# bound of what an attack must not do, far above what a loaded 2-CPU machine adds.
STARVED = 2.0


def scaled(short, long):
    """The short figure in CI, the long one with HOSTILE_LONG=1."""
    return long if LONG else short


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rss_settled(pid, below, timeout=10):
    """The RSS (KiB) once it is below `below`, or after `timeout` seconds as it then is."""
    deadline = time.monotonic() + timeout
    while True:
        rss = rss_kib(pid)
        if rss < below or time.monotonic() > deadline:
            return rss
        time.sleep(0.05)


def answered(sock):
    """Reads one answer's head from `sock` (an answer whose body fits the same reads,
    as GET / and /json do); True when it is a 200."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b"HTTP/1.1 200 ")


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SteadyClient:
    """Requests `path` over one keep-alive connection until stopped (at most
    `max_requests`, at most `max_seconds`); failures are counted, not raised."""

    def __init__(self, host, port, path="/json", interval=0.01, max_requests=20000, max_seconds=120):
        self.host, self.port, self.path = host, port, path
        self.interval, self.max_requests, self.max_seconds = interval, max_requests, max_seconds
        self.latencies, self.failures = [], 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join(self.max_seconds + 10)

    def _request(self, sock):
        sock.sendall(("GET %s HTTP/1.1\r\nHost: steady\r\n\r\n" % self.path).encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            body += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            raise ConnectionError(head[:40])
        return b"\r\nconnection: close" in head.lower()

    def _loop(self):
        end = time.monotonic() + self.max_seconds
        sock = None
        while not self._stop.is_set() and len(self.latencies) + self.failures < self.max_requests \
                and time.monotonic() < end:
            start = time.monotonic()
            try:
                if sock is None:
                    sock = socket.create_connection((self.host, self.port), timeout=5)
                closing = self._request(sock)
                self.latencies.append(time.monotonic() - start)
                if closing:  # the server closes after this answer: the next one needs a new connection
                    sock.close()
                    sock = None
            except (OSError, ConnectionError):
                self.failures += 1
                if sock is not None:
                    sock.close()
                sock = None
            self._stop.wait(self.interval)
        if sock is not None:
            sock.close()

    def wait_for(self, count, timeout=30):
        """Waits until `count` requests have been answered (or failed); returns whether they have."""
        deadline = time.monotonic() + timeout
        while len(self.latencies) + self.failures < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return len(self.latencies) + self.failures >= count

    def longest(self):
        """The longest wait for an answer, inf when none came."""
        return max(self.latencies, default=float("inf"))

    def percentile(self, p):
        if not self.latencies:
            return float("inf")
        ordered = sorted(self.latencies)
        return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]

    def summary(self):
        return "steady client: %d requests, %d failures, p50 %.2f ms, p99 %.2f ms, longest %.2f ms" % (
            len(self.latencies), self.failures, self.percentile(50) * 1000, self.percentile(99) * 1000,
            self.longest() * 1000)
