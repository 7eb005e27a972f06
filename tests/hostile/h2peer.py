"""A hostile HTTP/2 peer for the hostile-client suite: frames are built with
hyperframe and header blocks with hpack (the libraries under python3-h2), sent over
TLS with ALPN h2, and what korvel answers is read on a thread of its own, so a test
can send what no polite client would while it watches the answers."""
import multiprocessing
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import fixture  # noqa: E402
from test_tls import TlsServer  # noqa: E402
from tls import make_pair  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 6, 7, 8, 9, 11
INITIAL_WINDOW_SIZE = SettingsFrame.INITIAL_WINDOW_SIZE


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    return ctx


def raw(frame):
    return frame.serialize()


def frame_bytes(kind, flags, stream, payload=b""):
    """A frame of any type, also one hyperframe would refuse to build."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


class Peer:
    """One HTTP/2 connection to korvel's TLS port. `settings` go in the first
    SETTINGS frame; with `rcvbuf` the socket's receive buffer is made that small
    and with read=False nothing korvel sends is ever read."""

    def __init__(self, port, settings=None, read=True, rcvbuf=None, preface=True, timeout=30):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        self.sock = sock
        # TLS through memory buffers: the reader and the writers never call into
        # one OpenSSL object at the same time, and no lock is held while a send
        # or receive blocks on the network.
        self._incoming, self._outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = tls_context().wrap_bio(self._incoming, self._outgoing)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(self._outgoing.read())
                data = sock.recv(65536)
                if not data:
                    raise ConnectionError("closed during the handshake")
                self._incoming.write(data)
        sock.sendall(self._outgoing.read())
        assert self.tls.selected_alpn_protocol() == "h2"
        self._crypto_lock = threading.Lock()
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_allowed_table_size = 65536
        self.decoder.max_header_list_size = 1 << 30
        self.lock = threading.Condition()
        self.settings_seen = False  # korvel's SETTINGS have come
        self.goaway = None  # (last stream, error code)
        self.resets = {}  # stream -> error code
        self.statuses = {}  # stream -> :status
        self.data = {}  # stream -> bytes of DATA received
        self.ended = set()  # streams whose response ended
        self.closed_at = None
        self.send_error = self.read_error = None
        self.next_stream = 1
        self._write_lock = threading.Lock()
        if preface:
            self.send(PREFACE + raw(SettingsFrame(settings=settings or {})))
        if read:
            threading.Thread(target=self._read_loop, daemon=True).start()

    def send(self, data):
        """Sends bytes; False (and the error kept) once the connection is gone."""
        try:
            with self._write_lock:
                with self._crypto_lock:
                    self.tls.write(data)
                    records = self._outgoing.read()
                self.sock.sendall(records)
            return True
        except (OSError, ssl.SSLError) as e:
            self.send_error = e
            return False

    def header_block(self, path, extra=(), method="GET"):
        fields = [(":method", method), (":scheme", "https"), (":authority", "hostile.test"), (":path", path)]
        return self.encoder.encode(fields + list(extra))

    def request(self, path, extra=(), end=True, block=None, method="GET"):
        """Opens a stream with one HEADERS frame (END_STREAM unless `end` is false);
        returns its id."""
        stream = self.next_stream
        self.next_stream += 2
        frame = HeadersFrame(stream, block if block is not None else self.header_block(path, extra, method))
        frame.flags.add("END_HEADERS")
        if end:
            frame.flags.add("END_STREAM")
        self.send(raw(frame))
        return stream

    def wait(self, condition, timeout=20):
        """Waits until condition(self) holds or the connection is closed; returns
        whether it holds."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not condition(self) and self.closed_at is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(min(left, 0.1))
            return condition(self)

    def wait_closed(self, timeout=20):
        self.wait(lambda p: False, timeout)
        return self.closed_at

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _read_exactly(self, n, buf):
        while len(buf) < n:
            data = self.sock.recv(262144)
            if not data:
                raise ConnectionError("closed")
            with self._crypto_lock:
                self._incoming.write(data)
                try:
                    while True:
                        buf += self.tls.read(262144)
                except ssl.SSLWantReadError:
                    pass
                except ssl.SSLZeroReturnError:
                    raise ConnectionError("closed")
        return buf

    def _read_loop(self):
        buf = b""
        try:
            while True:
                buf = self._read_exactly(9, buf)
                frame, length = Frame.parse_frame_header(memoryview(buf[:9]))
                buf = self._read_exactly(9 + length, buf)
                frame.parse_body(memoryview(buf[9:9 + length]))
                buf = buf[9 + length:]
                self._on_frame(frame)
        except (OSError, ConnectionError, ValueError) as e:
            self.read_error = e
        with self.lock:
            self.closed_at = time.monotonic()
            self.lock.notify_all()

    def _on_frame(self, frame):
        with self.lock:
            if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                self.settings_seen = True
                ack = SettingsFrame()
                ack.flags.add("ACK")
                self.send(raw(ack))
            elif isinstance(frame, GoAwayFrame):
                self.goaway = (frame.last_stream_id, frame.error_code)
            elif isinstance(frame, RstStreamFrame):
                self.resets[frame.stream_id] = frame.error_code
            elif isinstance(frame, (HeadersFrame, ContinuationFrame)):
                for name, value in self.decoder.decode(frame.data, raw=True):
                    if name == b":status":
                        self.statuses[frame.stream_id] = int(value)
            elif isinstance(frame, DataFrame):
                self.data[frame.stream_id] = self.data.get(frame.stream_id, b"") + frame.data
            if "END_STREAM" in frame.flags and isinstance(frame, (HeadersFrame, DataFrame)):
                self.ended.add(frame.stream_id)
            self.lock.notify_all()


class H2Server(TlsServer):
    """korvel with both listeners on free loopback ports, ready to serve."""

    def __init__(self, crt, key, extra=()):
        super().__init__(crt, key, extra)
        self.wait_ready()


class Attackers:
    """Runs `attack(*args)` in `count` child processes, so that the attackers'
    Python work does not hold up the steady client's thread; each returns a
    summary that result() collects."""

    def __init__(self, count, attack, *args):
        self.pool = multiprocessing.get_context("fork").Pool(count)
        self.pending = self.pool.starmap_async(attack, [args] * count)

    def result(self, timeout=60):
        try:
            return self.pending.get(timeout)
        finally:
            self.pool.terminate()
            self.pool.join()


def summary(peer):
    """What a test wants to know of a finished peer, picklable."""
    return {"goaway": peer.goaway, "resets": dict(peer.resets), "statuses": dict(peer.statuses),
            "closed": peer.closed_at is not None, "send_error": repr(peer.send_error)}


def curl_h2(port, path="/client-port"):
    """One request over HTTP/2 with curl; returns (HTTP version, status)."""
    p = subprocess.run(["curl", "-sSk", "--http2", "--max-time", "10", "-o", "/dev/null", "-w",
                        "%{http_version} %{http_code}", "https://127.0.0.1:%d%s" % (port, path)],
                       capture_output=True, timeout=20)
    return p.stdout.decode()


def warm_up(port):
    """Two HTTP/2 connections for each worker korvel may run (one a CPU it may use),
    so that every worker's own memory (its arena, its caches) is taken before a test
    measures what connections add: with four, a test on a machine of many CPUs counted
    the other workers' first use as the cost of its connections."""
    clients = 2 * max(2, len(os.sched_getaffinity(0)))
    return h2load(port, requests=20 * clients, clients=clients)


def h2load(port, requests=200, clients=4, path="/json"):
    """h2load against the TLS port; returns (succeeded, failed, errored)."""
    p = subprocess.run(["h2load", "-n", str(requests), "-c", str(clients), "-m", "4",
                        "https://127.0.0.1:%d%s" % (port, path)], capture_output=True, timeout=60)
    for line in p.stdout.decode().splitlines():
        if line.startswith("requests:"):
            # requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout
            words = line.replace(",", "").split()
            return int(words[7]), int(words[9]), int(words[11])
    return 0, requests, requests


__all__ = ["Attackers", "summary", "Peer", "H2Server", "curl_h2", "h2load", "warm_up", "fixture", "frame_bytes", "raw", "DataFrame", "PingFrame",
           "PriorityFrame", "RstStreamFrame", "SettingsFrame", "WindowUpdateFrame", "HeadersFrame",
           "ContinuationFrame"]


class H2ServerTest(unittest.TestCase):
    """A test case with one test certificate for the class and a fresh korvel serving
    it for each test (self.srv)."""

    @classmethod
    def setUpClass(cls):
        cls.crt, cls.key = make_pair(tempfile.mkdtemp(prefix="korvel-hostile-"))

    def setUp(self):
        self.srv = H2Server(self.crt, self.key)
        self.addCleanup(self.srv.stop)
