"""-response-header on the real binary: each field is added to every answer of the
public listeners, HTTP/1.1 and HTTP/2 (routes, the engine's 404 and redirects, HEAD),
never to the raw answers sent before a request is read nor to the admin listener, and
a bad field ends start-up with a message that names it."""
import socket
import subprocess

from harness import TestCase, fixture, free_port, run
from test_tls import TlsServer
from tls import make_pair

FIELDS = ["Cache-Control: no-store", "Vary: User-Agent", "X-Content-Type-Options:nosniff"]
ADDED = [("cache-control", "no-store"), ("vary", "User-Agent"), ("x-content-type-options", "nosniff")]


def field_lines(head):
    """The (lower-case name, value) pairs of a response head, in order."""
    out = []
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        out.append((name.strip().lower(), value.strip()))
    return out


class ResponseHeaders(TestCase):
    def test_every_answer_of_both_protocols(self):
        crt, key = make_pair()
        admin = free_port()
        args = sum((["-response-header", f] for f in FIELDS), [])
        srv = TlsServer(crt, key, args + ["-admin-bind", "127.0.0.1:%d" % admin])
        self.addCleanup(srv.stop)
        srv.wait_ready()
        cases = [("GET", "/", 200), ("GET", "/json", 200), ("HEAD", "/geo", 200), ("GET", "/json/", 301),
                 ("GET", "/geo/x/y", 404)]
        for method, path, status in cases:
            with self.subTest(proto="HTTP/1.1", method=method, path=path):
                req = "%s %s HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\nConnection: close\r\n\r\n" % (method, path)
                with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
                    s.sendall(req.encode())
                    data = b""
                    while chunk := s.recv(65536):
                        data += chunk
                head = data.partition(b"\r\n\r\n")[0]
                self.assertEqual(int(head.split(b" ")[1]), status)
                lines = field_lines(head)
                self.assertEqual([f for f in lines if f in ADDED], ADDED)  # once each, in order
            with self.subTest(proto="HTTP/2", method=method, path=path):
                p = subprocess.run(["curl", "-sSk", "--http2", "--max-time", "10", "-o", "/dev/null", "-D", "-",
                                    "-A", "curl/8"] + (["-I"] if method == "HEAD" else []) +
                                   ["https://127.0.0.1:%d%s" % (srv.tls_port, path)],
                                   capture_output=True, timeout=20, check=True)
                head = p.stdout.partition(b"\r\n\r\n")[0]
                self.assertTrue(head.startswith(b"HTTP/2 %d" % status), head)
                self.assertEqual([f for f in field_lines(head) if f in ADDED], ADDED)
        # The raw 400, sent before any request was read, and the admin listener's answers.
        raw = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time", "10",
                              "http://127.0.0.1:%d/healthz" % admin], capture_output=True, timeout=20).stdout
        self.assertTrue(raw.startswith(b"HTTP/1.1 200"), raw)
        self.assertFalse([f for f in field_lines(raw.partition(b"\r\n\r\n")[0]) if f in ADDED])
        with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nBad Header\r\n\r\n")
            data = s.recv(65536)
        self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data)
        self.assertFalse([f for f in field_lines(data.partition(b"\r\n\r\n")[0]) if f in ADDED])

    def test_bad_fields_end_start_up(self):
        dbs = ["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", "127.0.0.1:0"]
        cases = [
            ("Cache-Control no-store", b'-response-header "Cache-Control no-store": not a field such as'),
            ("Bad Name: x", b'-response-header "Bad Name: x": the name is not a field name'),
            ("X-A: b\x01c", b'-response-header "X-A: b\\x01c": the value holds a control byte'),
            ("Content-Length: 0", b'-response-header "Content-Length: 0": the server writes Content-Length itself'),
        ]
        for field, message in cases:
            with self.subTest(field=field):
                code, out, err = run(dbs + ["-response-header", "Vary: User-Agent", "-response-header", field])
                self.assertEqual(code, 1)
                self.assertTrue(out.startswith(message) and out.endswith(b"\n\n"), out)
                self.assertTrue(err.startswith(b"Usage of "), err[:100])


if __name__ == "__main__":
    import unittest
    unittest.main()
