"""TLS and HTTP/2 on the real binary: both protocols through curl, reloads that reread
the key pair, listeners that cannot start, and shutdown with an HTTP/2 connection open."""
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time

from harness import Process, TestCase, fixture, free_port, read_all
from tls import make_pair

LINE = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def stderr_lines(proc):
    return [re.sub(rb"^" + LINE, b"", l).decode() for l in bytes(proc.stderr).splitlines()]


def tls_socket(port, alpn=("http/1.1",), timeout=5):
    """A TLS connection to the loopback port that accepts any certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=timeout))


def tls_get(port, path="/client-port", deadline=10):
    """One HTTP/1.1 request over TLS, retried while the port refuses connections;
    returns (the server's certificate in DER, the raw response)."""
    end = time.monotonic() + deadline
    while True:
        try:
            with tls_socket(port) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
                return s.getpeercert(binary_form=True), read_all(s)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def der_of(crt):
    with open(crt) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def curl(url, *args):
    """curl against the TLS listener; returns (body, [http_version, content_type])."""
    p = subprocess.run(["curl", "-sSk", "--max-time", "10", "-w", "\n%{http_version} %{content_type}"] +
                       list(args) + [url], capture_output=True, timeout=15, check=True)
    body, _, info = p.stdout.rpartition(b"\n")
    return body, info.decode().split(" ", 1)


class TlsServer(Process):
    """korvel with a plain and a TLS listener on free loopback ports."""

    def __init__(self, crt, key, extra=()):
        self.port, self.tls_port = free_port(), free_port()
        super().__init__(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                          "-bind", "127.0.0.1:%d" % self.port, "-tls-bind", "127.0.0.1:%d" % self.tls_port,
                          "-tls-crt", crt, "-tls-key", key] + list(extra))

    def wait_ready(self):
        self.wait_for(rb"Starting TCP server listening on ")
        self.wait_for(rb"Starting TLS server listening on ")
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        tls_get(self.tls_port)


# A minimal HTTP/2 client: frames are type, flags, stream and payload; header blocks
# are written as HPACK literals without indexing, which every decoder accepts.
H2_DATA, H2_HEADERS, H2_SETTINGS, H2_PING, H2_GOAWAY = 0, 1, 4, 6, 7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literals(fields):
    out = b""
    for name, value in fields:
        out += b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value
    return out


def h2_read_frame(sock):
    """One frame (kind, flags, stream, payload), or None at the end of the stream."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    head = exactly(9)
    if head is None:
        return None
    length = int.from_bytes(head[:3], "big")
    payload = exactly(length) if length else b""
    return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF, payload


def h2_until(sock, want):
    """Reads frames, acknowledging the server's settings and answering its PINGs, until
    `want(frame)` holds."""
    while True:
        frame = h2_read_frame(sock)
        if frame is None:
            raise AssertionError("connection closed before the awaited frame")
        if frame[0] == H2_SETTINGS and not frame[1] & ACK:
            sock.sendall(h2_frame(H2_SETTINGS, ACK, 0))
        if frame[0] == H2_PING and not frame[1] & ACK:
            sock.sendall(h2_frame(H2_PING, ACK, 0, frame[3]))
        if want(frame):
            return frame


class Tls(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvel-tls-e2e-")
        cls.crt, cls.key = make_pair(cls.dir)

    def tls_server(self, extra=(), crt=None, key=None):
        srv = TlsServer(crt or self.crt, key or self.key, extra)
        self.addCleanup(srv.stop)
        srv.wait_ready()
        return srv

    def test_http2_and_http11_answer_alike(self):
        srv = self.tls_server(["-trusted-header", "X-Real-IP"])
        authority = "name.example:%d" % srv.tls_port
        common = ["--resolve", authority + ":127.0.0.1", "-H", "X-Real-IP: 198.51.100.7"]
        docs = {}
        for flag, version, proto in (("--http2", "2", "HTTP/2.0"), ("--http1.1", "1.1", "HTTP/1.1")):
            with self.subTest(proto=proto):
                body, info = curl("https://%s/json" % authority, flag, *common)
                self.assertEqual(info, [version, "application/json; charset=utf-8"])
                doc = json.loads(body)
                self.assertEqual(doc["host"], authority)
                self.assertEqual(doc["headers"].pop("User-Agent")[0][:5], "curl/")
                self.assertEqual(doc["headers"], {"Accept": ["*/*"], "X-Real-Ip": ["198.51.100.7"]})
                doc.pop("client_port")
                docs[proto] = doc
                self.assertEqual(curl("https://%s/" % authority, flag, *common),
                                 (b"198.51.100.7", [version, "text/plain; charset=utf-8"]))
                entry = re.escape('198.51.100.7 - [') + r"[^\]]+" + re.escape('] "GET /json %s" 200 %d ' % (
                    proto, len(body))) + r"\d+ - \"curl/[^\"]+\" \"-\" \"-\"\n"
                srv.wait_for(entry.encode(), stream="stdout")
                srv.wait_for(re.escape('"GET / %s" 200 ' % proto).encode(), stream="stdout")
        self.assertEqual(docs["HTTP/2.0"], docs["HTTP/1.1"])
        self.assertEqual(docs["HTTP/1.1"]["city"], "Berlin")

    def test_reload_restarts_both_listeners_in_order(self):
        page = os.path.join(self.dir, "page.html")
        with open(page, "w") as f:
            f.write("<p>{{ .IP }}</p>")
        srv = self.tls_server(["-template", page])
        with open(page, "w") as f:
            f.write("<b>{{ .IP }}</b>")
        before = len(stderr_lines(srv))
        srv.signal(signal.SIGHUP)
        srv.wait_count(b"Starting TLS server listening on ", 2)
        srv.wait_count(b"Stopping TLS server...", 1)
        tcp, tls = "127.0.0.1:%d" % srv.port, "127.0.0.1:%d" % srv.tls_port
        lines = stderr_lines(srv)[before:]
        self.assertEqual(lines[:4], ["Closing dbs...", "Database %s has been loaded" % fixture("city"),
                                     "Database %s has been loaded" % fixture("asn"), "Template %s has been loaded" % page])
        # A stopping line may come after the starting line of the fresh instance.
        self.assertCountEqual(lines[4:6], ["Stopping TCP server...", "Starting TCP server listening on " + tcp])
        self.assertCountEqual(lines[6:], ["Stopping TLS server...", "Starting TLS server listening on " + tls])
        tls_get(srv.tls_port)
        self.assertEqual(curl("https://%s/" % tls, "--http2", "-A", "Mozilla/5.0")[0], b"<b>127.0.0.1</b>")

    def test_reload_presents_the_replaced_certificate(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        crt, key = make_pair(folder, "first")
        new_crt, new_key = make_pair(folder, "second", key_type="rsa")
        srv = self.tls_server(crt=crt, key=key)
        first = tls_get(srv.tls_port)[0]
        self.assertEqual(first, der_of(crt))
        shutil.copyfile(new_crt, crt)
        shutil.copyfile(new_key, key)
        self.assertEqual(tls_get(srv.tls_port)[0], first, "the running listener keeps the pair it read")
        srv.signal(signal.SIGHUP)
        srv.wait_count(b"Starting TLS server listening on ", 2)
        cert, response = tls_get(srv.tls_port)
        self.assertEqual(cert, der_of(new_crt))
        self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
        self.assertEqual(curl("https://127.0.0.1:%d/" % srv.tls_port, "--http2")[0], b"127.0.0.1")

    def test_a_client_below_tls_1_2_is_refused_with_protocol_version(self):
        srv = self.tls_server()
        # SECLEVEL=0 makes the client offer TLS 1.1 at all.
        for version in ("-tls1", "-tls1_1"):
            with self.subTest(version):
                p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % srv.tls_port, version,
                                    "-cipher", "DEFAULT@SECLEVEL=0"], input=b"", capture_output=True, timeout=15)
                self.assertIn(b"alert protocol version", p.stdout + p.stderr)
        srv.wait_count(b": unsupported protocol\n", 2)
        refused = [l for l in stderr_lines(srv) if l.startswith("http: TLS handshake error from 127.0.0.1:")]
        self.assertEqual(len(refused), 2, refused)
        self.assertTrue(all(l.endswith(": unsupported protocol") for l in refused), refused)

    def test_listener_failures_are_fatal(self):
        port = free_port()
        swapped = "tls: failed to find certificate PEM data in certificate input, but did find a private key; " \
                  "PEM inputs may have been switched"
        missing = os.path.join(self.dir, "missing.crt")
        cases = [  # (name, plain address, TLS address, certificate, key, last line)
            ("same port", "127.0.0.1:%d" % port, "127.0.0.1:%d" % port, self.crt, self.key,
             "listen tcp 127.0.0.1:%d: bind: address already in use" % port),
            ("missing certificate", "127.0.0.1:0", "127.0.0.1:0", missing, self.key,
             "open %s: no such file or directory" % missing),
            ("swapped files", "127.0.0.1:0", "127.0.0.1:0", self.key, self.crt, swapped),
        ]
        for name, bind, tls_bind, crt, key, last in cases:
            with self.subTest(name):
                p = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", bind,
                             "-tls-bind", tls_bind, "-tls-crt", crt, "-tls-key", key])
                self.addCleanup(p.stop)
                self.assertEqual(p.wait(), 1)
                lines = stderr_lines(p)
                self.assertEqual(lines[-1], last)
                self.assertIn("Starting TLS server listening on " + tls_bind, lines[2:-1])
                self.assertNotIn("Shutting down...", lines)

    def test_reload_with_a_removed_certificate_ends_the_process(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        crt, key = make_pair(folder)
        srv = self.tls_server(crt=crt, key=key)
        with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
            s.sendall(b"GET /client-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(read_all(s).startswith(b"HTTP/1.1 200 OK\r\n"))
        os.remove(crt)
        srv.signal(signal.SIGHUP)
        srv.wait_count(b"Starting TCP server listening on ", 2)
        self.assertEqual(srv.wait(), 1)
        lines = stderr_lines(srv)
        # The old task's stopping line may come after the fresh task's starting line.
        self.assertEqual([l for l in lines if not l.startswith("Stopping ")][-2:],
                         ["Starting TLS server listening on 127.0.0.1:%d" % srv.tls_port,
                                      "open %s: no such file or directory" % crt])
        self.assertEqual(lines.count("Closing dbs..."), 1, "the fatal path closes nothing")

    def test_shutdown_sends_goaway_and_finishes_the_open_stream(self):
        srv = self.tls_server()
        with tls_socket(srv.tls_port, alpn=("h2",), timeout=10) as s:
            self.assertEqual(s.selected_alpn_protocol(), "h2")
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(H2_SETTINGS, 0, 0))
            request = hpack_literals([(b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/json"),
                                      (b":authority", b"h2.example")])
            s.sendall(h2_frame(H2_HEADERS, END_HEADERS, 1, request))  # the stream stays open
            h2_until(s, lambda f: f[0] == H2_SETTINGS and f[1] & ACK)
            before = len(stderr_lines(srv))
            srv.signal(signal.SIGTERM)
            # First no more streams, with those on their way still served; after the
            # PING's round trip, the last stream accepted.
            notice = h2_until(s, lambda f: f[0] == H2_GOAWAY)[3]
            self.assertEqual(struct.unpack(">II", notice[:8]), (0x7fffffff, 0))
            goaway = h2_until(s, lambda f: f[0] == H2_GOAWAY)[3]
            self.assertEqual(struct.unpack(">II", goaway[:8]), (1, 0))  # last stream 1, NO_ERROR
            srv.wait_count(b"Stopping TLS server...", 1)
            time.sleep(0.3)
            self.assertNotIn(b"Closing dbs...", bytes(srv.stderr), "the open stream holds the shutdown")
            s.sendall(h2_frame(H2_DATA, END_STREAM, 1))
            body = b""
            while True:
                kind, flags, stream, payload = h2_until(s, lambda f: f[0] == H2_DATA and f[2] == 1)
                body += payload
                if flags & END_STREAM:
                    break
            self.assertEqual(json.loads(body)["host"], "h2.example")
            self.assertIsNone(h2_read_frame(s), "closed after the last stream")
        self.assertEqual(srv.wait(), 0)
        lines = stderr_lines(srv)[before:]
        self.assertEqual(lines[0], "Shutting down...")
        self.assertCountEqual(lines[1:3], ["Stopping TCP server...", "Stopping TLS server..."])
        self.assertEqual(lines[3:], ["Closing dbs..."])
        self.assertRegex(bytes(srv.stdout), rb'"GET /json HTTP/2.0" 200 \d+ ')
