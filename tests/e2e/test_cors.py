"""CORS on the real binary: every GET and HEAD answer of every route (the engine's
404 and redirects too) carries the allowed origin, an OPTIONS request on a route is a
preflight answered 204, and without the flags nothing of it shows."""
import re
import subprocess
import tempfile

from harness import TestCase
from test_tls import TlsServer
from tls import make_pair

# Every route of the table, a route of -lookup, a redirect and the engine's 404.
PATHS = ["/", "/client-port", "/geo", "/geo/city", "/asn", "/asn/number", "/headers", "/all", "/json",
         "/user-agent", "/lookup/192.0.2.1", "/lookup", "/json/", "/geo/x/y"]
PREFLIGHT = [("Access-Control-Request-Method", "GET"), ("Access-Control-Request-Headers", "x-custom")]


def cors_fields(headers):
    return {k: v for k, v in headers.items() if k.startswith("access-control-") or k in ("vary", "allow")}


class Cors(TestCase):
    def check_answers(self, srv, origin, want):
        """GET and HEAD of every path carry exactly `want` (the CORS fields and Vary)."""
        for method in ("GET", "HEAD"):
            for path in PATHS:
                with self.subTest(method=method, path=path, origin=origin):
                    headers = [("User-Agent", "curl/8.0")] + ([("Origin", origin)] if origin else [])
                    status, fields, _ = srv.get(path, headers, method=method)
                    self.assertIn(status, (200, 301, 400, 404))
                    self.assertEqual(cors_fields(fields), want)

    def check_preflights(self, srv, origin, allow_origin, vary):
        for path in PATHS[:-2]:  # the routes, not the redirect or the 404
            with self.subTest(path=path, origin=origin):
                status, fields, body = srv.get(path, [("Origin", origin)] + PREFLIGHT, method="OPTIONS")
                self.assertEqual(status, 204)
                want = {"access-control-allow-origin": allow_origin, "access-control-allow-methods": "GET, HEAD",
                        "access-control-allow-headers": "*", "access-control-max-age": "86400",
                        "allow": "GET, HEAD, OPTIONS"}
                if vary:
                    want["vary"] = "Origin"
                self.assertEqual(cors_fields(fields), want)  # never Access-Control-Allow-Credentials
                self.assertNotIn("content-length", fields)  # RFC 9110, 8.6: none on a 204
                self.assertEqual(body, b"")
                srv.wait_for(rb'"OPTIONS %s HTTP/1.1" 204 0 ' % re.escape(path.encode()), stream="stdout")
        for path in ("/json/", "/geo/x/y"):  # no route: the 404 of before
            status, fields, body = srv.get(path, [("Origin", origin)] + PREFLIGHT, method="OPTIONS")
            self.assertEqual((status, cors_fields(fields), body), (404, {}, b"404 page not found"))

    def test_any_origin(self):
        srv = self.server(["-cors-origin", "*", "-lookup"])
        for origin in ("https://app.example", "null", None):
            self.check_answers(srv, origin, {"access-control-allow-origin": "*"})
        self.check_preflights(srv, "https://app.example", "*", vary=False)

    def test_one_origin_is_always_the_one_sent(self):
        # A page of another origin gets the configured one, which its browser compares
        # with its own and refuses.
        srv = self.server(["-cors-origin", "https://App.example:8443", "-lookup"])
        want = {"access-control-allow-origin": "https://app.example:8443", "vary": "Origin"}
        for origin in ("https://app.example:8443", "https://evil.example", None):
            self.check_answers(srv, origin, want)
        self.check_preflights(srv, "https://evil.example", "https://app.example:8443", vary=True)

    def test_family_urls_allow_their_origins(self):
        srv = self.server(["-ipv4-url", "http://v4.test:8080", "-ipv6-url", "HTTP://V6.test:8080/ip/", "-lookup",
                           "-cors-origin", "https://app.example"])
        for origin, sent in (("http://v4.test:8080", "http://v4.test:8080"), ("http://v6.test:8080", "http://v6.test:8080"),
                             ("https://app.example", "https://app.example"), ("http://v6.test", "https://app.example"),
                             (None, "https://app.example")):
            self.check_answers(srv, origin, {"access-control-allow-origin": sent, "vary": "Origin"})
        self.check_preflights(srv, "http://v6.test:8080", "http://v6.test:8080", vary=True)

    def test_without_the_flags_nothing_changes(self):
        srv = self.server(["-lookup"])
        self.check_answers(srv, "https://app.example", {})
        for path in ("/", "/json"):
            status, fields, body = srv.get(path, [("Origin", "https://app.example")] + PREFLIGHT, method="OPTIONS")
            self.assertEqual((status, fields["content-type"], body), (404, "text/plain", b"404 page not found"))
            self.assertEqual(cors_fields(fields), {})
        srv.wait_for(rb'"OPTIONS /json HTTP/1.1" 404 -1 ', stream="stdout")

    def test_http2_preflight_and_get(self):
        crt, key = make_pair(tempfile.mkdtemp(prefix="korvel-cors-e2e-"))
        srv = TlsServer(crt, key, ["-cors-origin", "https://app.example"])
        self.addCleanup(srv.stop)
        srv.wait_ready()
        url = "https://127.0.0.1:%d/json" % srv.tls_port
        for method, status in (("OPTIONS", 204), ("GET", 200), ("HEAD", 200)):
            with self.subTest(method=method):
                p = subprocess.run(["nghttp", "-v", "-t", "10", "-H", ":method: " + method,
                                    "-H", "origin: https://evil.example", url],
                                   capture_output=True, timeout=20, check=True)
                out = p.stdout.decode()
                fields = dict(re.findall(r"recv \(stream_id=\d+\) ([^:\s][^:]*|:status): (.*)", out))
                self.assertEqual(fields[":status"], str(status))
                self.assertEqual(fields["access-control-allow-origin"], "https://app.example")
                self.assertEqual(fields["vary"], "Origin")
                if method == "OPTIONS":
                    self.assertEqual(fields["access-control-allow-methods"], "GET, HEAD")
                    self.assertNotIn("content-length", fields)


if __name__ == "__main__":
    import unittest
    unittest.main()
