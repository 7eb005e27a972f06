"""Routing, redirects, the engine's 404 and the client address on the real binary."""
import re
import unittest

from harness import TestCase


class Routing(TestCase):
    @classmethod
    def setUpClass(cls):
        from harness import Server
        cls.srv = Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_trailing_slash_redirects(self):
        srv = self.server()  # its own access log: redirects must leave no line in it
        cases = [("/json/", "/json"), ("/json/?a=1", "/json?a=1"), ("/geo/", "/geo"), ("/geo/x/", "/geo/x"),
                 ("//", "/"), ("/geo//", "/geo/"), ("/x/", "/x"), ("/all/", "/all"), ("/asn/", "/asn")]
        for path, target in cases:
            with self.subTest(path=path):
                status, headers, body = srv.get(path)
                self.assertEqual(status, 301)
                self.assertEqual(headers["location"], target)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertIn(b"Moved Permanently", body)
        status, headers, _ = srv.get("/json/", [("X-Forwarded-Prefix", "/api")])
        self.assertEqual((status, headers["location"]), (301, "/api/json"))
        srv.get("/json")  # the routed request's line must be the first after the redirects
        line = srv.wait_for(rb'(?m)^.*"GET [^"]*" .*\n', stream="stdout").group(0)
        self.assertIn(b'"GET /json HTTP/1.1" 200', line)

    def test_engine_404(self):
        for method, path in [("GET", "/geo/x/y"), ("GET", "/json//"), ("GET", "/x//"), ("GET", "//json"),
                             ("GET", "/client-port/x"), ("POST", "/json"), ("OPTIONS", "/"), ("HEAD", "/json//")]:
            with self.subTest(method=method, path=path):
                status, headers, body = self.srv.get(path, method=method)
                self.assertEqual(status, 404)
                self.assertEqual(headers["content-type"], "text/plain")
                self.assertEqual(body, b"" if method == "HEAD" else b"404 page not found")
                self.srv.wait_for(rb'"%s %s HTTP/1.1" 404 -1 ' % (method.encode(), re.escape(path.encode())),
                                  stream="stdout")

    def test_single_segments_reach_the_header_route(self):
        for path in ("/jsonx", "/allx", "/geox", "/JSON", "/a", "/All"):
            with self.subTest(path=path):
                status, headers, body = self.srv.get(path)
                self.assertEqual((status, body), (404, b"Not Found"))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(self.srv.get("/X%2DReal-IP", [("X-Real-IP", "v")])[2], b"v")


class ClientAddress(TestCase):
    def test_trusted_header(self):
        srv = self.server(["-trusted-header", "x-client-address"])
        cases = [([("X-Client-Address", "198.51.100.9")], b"198.51.100.9"),
                 ([("x-client-address", "not-an-address")], b"not-an-address"),
                 ([("X-Client-Address", "")], b"127.0.0.1"),
                 ([("X-Client-Address", "203.0.113.1"), ("X-Client-Address", "203.0.113.2")], b"203.0.113.1"),
                 ([("X-Forwarded-For", "198.51.100.9")], b"127.0.0.1")]
        for headers, want in cases:
            with self.subTest(headers=headers):
                self.assertEqual(srv.get("/", headers + [("User-Agent", "curl/8.4.0")])[2], want)

    def test_forwarded_headers_are_ignored_without_a_trusted_header(self):
        srv = self.server()
        self.assertEqual(srv.get("/", [("X-Forwarded-For", "198.51.100.9"), ("X-Real-IP", "198.51.100.9")])[2],
                         b"127.0.0.1")

    def test_ipv6_peer(self):
        srv = self.server(host="::1")
        with srv.connect() as s:
            port = s.getsockname()[1]
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /client-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            from harness import read_all
            data = read_all(s)
        self.assertIn(b"\r\n\r\n::1HTTP/1.1 200 OK", data)
        self.assertTrue(data.endswith(b"\r\n\r\n%d\n" % port), data)


if __name__ == "__main__":
    unittest.main()
