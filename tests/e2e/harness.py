"""Runs the built korvel binary on loopback for end-to-end tests.

The binary and the fixture tool come from the environment (KORVEL_BIN, MMDB_TOOL),
set by CTest. Every wait is bounded; every process started here is ended by its PID.
"""
import errno
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

KORVEL = os.environ.get("KORVEL_BIN", "build/cmd/korvel")
MMDB_TOOL = os.environ.get("MMDB_TOOL", "build/tools/mmdb-tool")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(REPO, "data")

_fixture_dir = None


def fixture(name):
    """Path of a named fixture database, written once per test process."""
    global _fixture_dir
    if _fixture_dir is None:
        _fixture_dir = tempfile.mkdtemp(prefix="korvel-fixtures-")
    path = os.path.join(_fixture_dir, name + ".mmdb")
    if not os.path.exists(path):
        subprocess.run([MMDB_TOOL, "fixture", name, path], check=True, timeout=60)
    return path


def free_port(family=socket.AF_INET):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A korvel child process with its stdout and stderr collected line by line."""

    def __init__(self, args, env=None, binary=None, preexec_fn=None):
        full_env = dict(os.environ)
        full_env.setdefault("TZ", "UTC")
        full_env.pop("KORVEL_MODE", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([binary or KORVEL] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        self.stdout, self.stderr = bytearray(), bytearray()
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr), daemon=True)]
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            with self._cond:
                sink.extend(chunk)
                self._cond.notify_all()

    def wait_for(self, pattern, stream="stderr", timeout=15):
        """Waits until `pattern` (bytes regex) occurs in the stream; returns the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = regex.search(bytes(getattr(self, stream)))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    raise AssertionError("no %r in %s: %r" % (pattern, stream, bytes(getattr(self, stream))[-2000:]))
                self._cond.wait(min(left, 0.1))

    def wait_count(self, text, count, stream="stderr", timeout=15):
        """Waits until `text` (bytes) occurs at least `count` times in the stream."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while bytes(getattr(self, stream)).count(text) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("fewer than %d %r in %s: %r" % (count, text, stream,
                                                                       bytes(getattr(self, stream))[-2000:]))
                self._cond.wait(min(left, 0.1))

    def caught_signals(self):
        """The signal numbers the process has handlers for (its SigCgt mask)."""
        with open("/proc/%d/status" % self.pid) as f:
            mask = int(next(l for l in f if l.startswith("SigCgt:")).split()[1], 16)
        return {n for n in range(1, 65) if mask >> (n - 1) & 1}

    def signal(self, sig, registered=True):
        """Sends `sig`; by default first waits until the signal loop has registered it,
        since before that a signal ends the process."""
        deadline = time.monotonic() + 10
        while registered and sig not in self.caught_signals():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("korvel never registered signal %d" % sig)
            time.sleep(0.01)
        os.kill(self.pid, sig)

    def wait(self, timeout=15):
        code = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


def run(args, env=None, timeout=15):
    """Runs korvel to completion: (exit status, stdout bytes, stderr bytes)."""
    full_env = dict(os.environ)
    full_env.pop("KORVEL_MODE", None)
    full_env.update(env or {})
    p = subprocess.run([KORVEL] + list(args), capture_output=True, env=full_env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class Server(Process):
    """korvel serving the fixture databases (or given ones) on a free loopback port."""

    def __init__(self, extra=(), env=None, city=None, asn=None, host="127.0.0.1", preexec_fn=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host, self.port = host, free_port(family)
        bind = ("[%s]" % host if ":" in host else host) + ":%d" % self.port
        args = ["-geoip2-city", city or fixture("city"), "-geoip2-asn", asn or fixture("asn"), "-bind", bind]
        super().__init__(args + list(extra), env=env, preexec_fn=preexec_fn)
        self.wait_for(rb"Starting TCP server listening on ")
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("korvel is not listening")

    def connect(self, timeout=5):
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def raw(self, data, timeout=5):
        """Sends raw bytes and returns everything until the server closes."""
        with self.connect(timeout) as s:
            s.sendall(data)
            return read_all(s)

    def get(self, path, headers=None, method="GET"):
        """One HTTP/1.1 request with Connection: close; returns (status, headers dict, body)."""
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: test.example"]
        for name, value in (headers or []):
            lines.append("%s: %s" % (name, value))
        lines.append("Connection: close")
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        return parse_response(self.raw(raw))


def read_all(sock):
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def parse_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers, body


class ConnectLoop:
    """Clients on threads of their own, each opening connections in a loop (at most
    `max_each`, until stopped) and asking each for `request`: a connection is counted
    as answered, refused, or unanswered (closed or reset before any byte of an answer),
    or as accepted only when `request` is None."""

    def __init__(self, port, clients=1, request=None, pause=0.0, max_each=5000):
        self.port, self.request, self.pause, self.max_each = port, request, pause, max_each
        self.counts = {"answered": 0, "refused": 0, "unanswered": 0, "accepted": 0}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._loop, daemon=True) for _ in range(clients)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(30)

    def _count(self, outcome):
        with self._lock:
            self.counts[outcome] += 1

    def _once(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except ConnectionRefusedError:
            return "refused"
        with s:
            if self.request is None:
                return "accepted"
            try:
                s.sendall(self.request)
                first = s.recv(64)
            except OSError:
                first = b""
            if not first.startswith(b"HTTP/1.1 "):
                return "unanswered"
            # The answer has come. The rest is read until the server closes (a kept-alive
            # connection stays open until a reload or its idle timeout) or the test
            # stops; how that ends changes nothing.
            s.settimeout(0.5)
            while not self._stop.is_set():
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            return "answered"

    def _loop(self):
        for _ in range(self.max_each):
            if self._stop.is_set():
                return
            try:
                self._count(self._once())
            except OSError as e:
                self._count("refused" if e.errno == errno.ECONNREFUSED else "unanswered")
            self._stop.wait(self.pause)


class TestCase(unittest.TestCase):
    """Ends every korvel started through self.server() when the test ends."""

    def server(self, *args, **kwargs):
        s = Server(*args, **kwargs)
        self.addCleanup(s.stop)
        return s
