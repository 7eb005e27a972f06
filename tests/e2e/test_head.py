"""HEAD on the real binary: over HTTP/1.1 and HTTP/2 every path answers HEAD with the
status and headers of GET, Content-Length included, and no body, and leaves the access-log
line of GET with the method HEAD."""
import re
import subprocess
import tempfile

from harness import TestCase, parse_response, read_all
from test_tls import TlsServer
from tls import make_pair

# (path, User-Agent): the routes, a parameter route, the page, a redirect, the engine's 404.
CASES = [("/", "curl/8.0"), ("/", "Mozilla/5.0"), ("/json", "curl/8.0"), ("/geo", "curl/8.0"),
         ("/geo/city", "curl/8.0"), ("/asn/number", "curl/8.0"), ("/headers", "curl/8.0"),
         ("/all", "curl/8.0"), ("/user-agent", "curl/8.0"), ("/json/", "curl/8.0"), ("/geo/x/y", "curl/8.0")]
# Headers whose value may differ from one answer to the next.
VOLATILE = {"date"}


def http1(sock, method, path, agent):
    sock.sendall(("%s %s HTTP/1.1\r\nHost: h.example\r\nUser-Agent: %s\r\nX-Real-IP: 81.2.69.160\r\n\r\n"
                  % (method, path, agent)).encode())


def read_response(sock, method):
    """One response on a kept-alive connection: (status, headers, body), the body read
    by Content-Length (none for HEAD)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    status, headers, body = parse_response(data)
    want = 0 if method == "HEAD" else int(headers["content-length"])
    while len(body) < want:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def nghttp(url, method, agent):
    """One HTTP/2 request through nghttp: (status, headers, DATA bytes received)."""
    p = subprocess.run(["nghttp", "-v", "-t", "10", "-H", ":method: " + method, "-H", "user-agent: " + agent,
                        "-H", "x-real-ip: 81.2.69.160", url], capture_output=True, timeout=20, check=True)
    out = p.stdout.decode()
    headers = dict(re.findall(r"recv \(stream_id=\d+\) ([^:\s][^:]*|:status): (.*)", out))
    data = sum(int(n) for n in re.findall(r"recv DATA frame <length=(\d+), flags=0x0\d, stream_id=\d+>", out))
    return int(headers.pop(":status")), headers, data


def check_log(srv, path, agent, proto):
    """The HEAD request's access-log line has the status and body size of GET's."""
    def line(method, fields):
        return srv.wait_for(rb'"%s %s %s" %s \d+ - "%s"' % (method, re.escape(path.encode()), proto.encode(), fields,
                                                          re.escape(agent.encode())), stream="stdout")
    logged = line(b"GET", rb"(\d+ -?\d+)").group(1)
    line(b"HEAD", logged)


def comparable(headers):
    return {k: v for k, v in headers.items() if k not in VOLATILE}


class Head(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvel-head-e2e-")
        cls.crt, cls.key = make_pair(cls.dir)

    def test_http11_head_is_get_without_body(self):
        srv = self.server(["-trusted-header", "X-Real-IP"])
        # HEAD then GET on one kept-alive connection: a body sent for HEAD would be read
        # as the start of the next response.
        with srv.connect() as s:
            for path, agent in CASES:
                with self.subTest(path=path, agent=agent):
                    http1(s, "HEAD", path, agent)
                    h_status, h_headers, h_body = read_response(s, "HEAD")
                    http1(s, "GET", path, agent)
                    status, headers, body = read_response(s, "GET")
                    self.assertEqual((h_status, comparable(h_headers)), (status, comparable(headers)))
                    self.assertEqual(int(h_headers["content-length"]), len(body))
                    self.assertEqual(h_body, b"")
                    if status != 301:  # a redirect leaves no line
                        check_log(srv, path, agent, "HTTP/1.1")
            s.sendall(b"GET /client-port HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            self.assertEqual(parse_response(read_all(s))[0], 200)

    def test_http2_head_is_get_without_data(self):
        srv = TlsServer(self.crt, self.key, ["-trusted-header", "X-Real-IP"])
        self.addCleanup(srv.stop)
        srv.wait_ready()
        for path, agent in CASES:
            with self.subTest(path=path, agent=agent):
                url = "https://127.0.0.1:%d%s" % (srv.tls_port, path)
                h_status, h_headers, h_data = nghttp(url, "HEAD", agent)
                status, headers, data = nghttp(url, "GET", agent)
                self.assertEqual((h_status, comparable(h_headers)), (status, comparable(headers)))
                self.assertEqual(int(h_headers["content-length"]), data)
                self.assertEqual(h_data, 0)
                if status != 301:
                    check_log(srv, path, agent, "HTTP/2.0")
