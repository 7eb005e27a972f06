"""The client address and port behind proxies, on the real binary: -trusted-proxies gates
-trusted-header and -trusted-port-header by the peer (clients here connect from
127.0.0.1 and from 127.0.0.2), X-Forwarded-For and Forwarded are walked from the
right, and the access log cannot be forged by what a request sends."""
import re
import socket
import unittest

from harness import TestCase, parse_response, read_all


def ask(srv, source, path, headers=()):
    """One request from `source` (a loopback address); returns (status, body, client port)."""
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect((srv.host, srv.port))
    port = s.getsockname()[1]
    lines = ["GET %s HTTP/1.1" % path, "Host: test.example", "Connection: close"]
    if not any(name == "User-Agent" for name, _ in headers):
        lines.append("User-Agent: curl/8.4.0")
    lines += ["%s: %s" % h for h in headers]
    with s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        status, _, body = parse_response(read_all(s))
    return status, body.decode("latin-1"), port


class Proxies(TestCase):
    def test_headers_count_only_from_trusted_proxies(self):
        srv = self.server(["-trusted-header", "x-real-ip", "-trusted-port-header", "X-Real-Port",
                           "-trusted-proxies", "10.0.0.0/8, 127.0.0.2"])
        real = [("X-Real-IP", "81.2.69.160"), ("X-Real-Port", "40001")]
        # source, path, headers, body wanted ("{port}" is the connection's own port)
        rows = [
            ("127.0.0.2", "/", real, "81.2.69.160"),
            ("127.0.0.2", "/client-port", real, "40001\n"),
            ("127.0.0.1", "/", real, "127.0.0.1"),  # straight to korvel: the header is ignored
            ("127.0.0.1", "/client-port", real, "{port}\n"),
            ("127.0.0.2", "/", [("X-Real-IP", "")], "127.0.0.2"),
            ("127.0.0.2", "/client-port", [("X-Real-Port", "99999")], "{port}\n"),
        ]
        for source, path, headers, want in rows:
            status, body, port = ask(srv, source, path, headers)
            self.assertEqual((status, body), (200, want.format(port=port)), (source, path, headers))
        status, body, port = ask(srv, "127.0.0.2", "/all", real)
        self.assertTrue(body.startswith("IP: 81.2.69.160\nClient Port: 40001\n"), body)

    def test_forwarded_chains_are_walked_from_the_right(self):
        for header in ("X-Forwarded-For", "Forwarded"):
            srv = self.server(["-trusted-header", header, "-trusted-proxies", "127.0.0.0/8,2001:db8::/32"])
            xff = header == "X-Forwarded-For"
            rows = [
                # a client's own left-most entry is never reached
                ([(header, "6.6.6.6, 81.2.69.160, 127.0.0.9" if xff else
                   'for=6.6.6.6, for=81.2.69.160;proto=https, for="[2001:db8::7]:4711"')], "81.2.69.160"),
                ([(header, "6.6.6.6"), (header, "81.2.69.160:5000" if xff else 'for="81.2.69.160:5000"')],
                 "81.2.69.160"),
                ([(header, "not-an-address" if xff else "for=unknown")], "127.0.0.2"),
                ([(header, "127.0.0.5, 127.0.0.9" if xff else "for=127.0.0.5, for=127.0.0.9")], "127.0.0.5"),
                ([(header, "1.2.3.4, 2001:DB8::1" if xff else 'for="[2001:db8::1]"')],
                 "1.2.3.4" if xff else "2001:db8::1"),  # all trusted: the left-most
            ]
            for headers, want in rows:
                self.assertEqual(ask(srv, "127.0.0.2", "/", headers)[:2], (200, want), headers)
            status, body, _ = ask(srv, "127.0.0.2", "/json", rows[0][0])
            self.assertIn('"ip":"81.2.69.160"', body)
            srv.stop()

    def test_access_log_fields_cannot_be_forged(self):
        srv = self.server(["-trusted-header", "X-Real-IP"])
        ask(srv, "127.0.0.1", "/a%22%20200%2099",
            [("User-Agent", 'curl/8" "-" "forged-xff'), ("Referer", "http://x.example/ a b"),
             ("X-Real-IP", "1.2.3.4 - [x]")])
        m = srv.wait_for(rb"(?m)^.*forged-xff.*$", stream="stdout")
        line = m.group(0).decode()
        self.assertRegex(line, r'^1\.2\.3\.4\\x20-\\x20\[x\] - \[[^]]+\] "GET /a\\x22 200 99 HTTP/1\.1" 404 9 \d+ '
                               r'http://x\.example/\\x20a\\x20b "curl/8\\x22 \\x22-\\x22 \\x22forged-xff" "-" "-"$')
        # Split at blanks outside quotes and brackets, the line has its eleven parts.
        self.assertEqual(len(re.findall(r'"[^"]*"|\[[^]]*\]|\S+', line)), 11, line)


if __name__ == "__main__":
    unittest.main()
