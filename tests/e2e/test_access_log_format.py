"""-access-log-format json and -access-log-anonymize on the real binary: every line is
one valid JSON object whatever the request held (control bytes, bytes that are no
UTF-8, quotes, 8 KB headers), and the shortened addresses appear in the log only."""
import json
import re
import socket
import unittest

from harness import TestCase, parse_response, read_all

FIELDS = ["time", "client", "method", "uri", "protocol", "status", "body_bytes", "duration_seconds", "referer",
          "user_agent", "x_forwarded_for", "error"]


def raw_get(srv, target, headers=b"", host="127.0.0.1", family=socket.AF_INET):
    with socket.socket(family) as s:
        s.settimeout(10)
        s.connect((host, srv.port))
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: t\r\n" + headers + b"Connection: close\r\n\r\n")
        return parse_response(read_all(s))


class JSONLines(TestCase):
    def test_every_line_is_json_whatever_the_request_held(self):
        srv = self.server(["-access-log-format", "json"])
        big = b"b" * 8192
        cases = [  # target, extra header lines, the user_agent and uri the line must show
            (b"/json", b"User-Agent: curl/8.4.0\r\n", "curl/8.4.0", "/json"),
            (b"/%01%0A%22%5C%7F?q=%22", b'User-Agent: a "quoted" \\ agent\r\n', 'a "quoted" \\ agent', '/\x01\n"\\\x7f?q=%22'),
            (b"/%FF%C3x", b"User-Agent: caf\xc3\xa9 \xff\xfe\r\n", "caf\u00e9 \ufffd\ufffd", "/\ufffd\ufffdx"),
            (b"/headers", b"User-Agent: " + big + b"\r\nReferer: " + big + b"\r\nX-Forwarded-For: 198.51.100.1\r\n",
             big.decode(), "/headers"),
            (b"/x/y/z", b"User-Agent: <script>&\t</script>\r\n", "<script>&\t</script>", "/x/y/z"),
        ]
        for target, headers, _, _ in cases:
            raw_get(srv, target, headers)
        srv.wait_count(b"\n", len(cases), stream="stdout")
        lines = bytes(srv.stdout).split(b"\n")[:-1]
        self.assertEqual(len(lines), len(cases))
        seen = {}
        for line in lines:
            record = json.loads(line.decode("utf-8"))  # strict: valid UTF-8 and JSON
            self.assertEqual(list(record), FIELDS)
            self.assertRegex(record["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
            self.assertEqual((record["client"], record["method"], record["protocol"]),
                             ("127.0.0.1", "GET", "HTTP/1.1"))
            self.assertIsInstance(record["status"], int)
            self.assertIsInstance(record["duration_seconds"], float)
            seen[record["uri"]] = record
        for _, _, agent, uri in cases:
            self.assertEqual(seen[uri]["user_agent"], agent, uri)
        self.assertEqual(seen["/headers"]["x_forwarded_for"], "198.51.100.1")
        self.assertEqual(seen["/headers"]["referer"], "b" * 8192)
        self.assertEqual((seen["/x/y/z"]["status"], seen["/x/y/z"]["body_bytes"]), (404, -1))
        self.assertEqual(seen["/json"]["referer"], "")


class Anonymized(TestCase):
    def test_the_log_shortens_addresses_the_answers_keep_them(self):
        for fmt in ("text", "json"):
            with self.subTest(format=fmt):
                srv = self.server(["-access-log-format", fmt, "-access-log-anonymize", "-trusted-header",
                                   "X-Real-IP"])
                status, _, body = raw_get(srv, b"/", b"User-Agent: curl/8\r\nX-Real-IP: 203.0.113.77\r\n"
                                          b"X-Forwarded-For: 198.51.100.9, 2001:db8:7:8::9\r\n")
                self.assertEqual((status, body.strip()), (200, b"203.0.113.77"))
                status, _, body = raw_get(srv, b"/", b"User-Agent: curl/8\r\nX-Real-IP: 2001:db8:1:2::7\r\n")
                self.assertEqual((status, body.strip()), (200, b"2001:db8:1:2::7"))
                srv.wait_count(b"\n", 2, stream="stdout")
                log = bytes(srv.stdout)
                for whole in (b"203.0.113.77", b"198.51.100.9", b"2001:db8:7:8::9", b"2001:db8:1:2::7"):
                    self.assertNotIn(whole, log)
                first, second = log.split(b"\n")[:2]
                if fmt == "json":
                    one, two = json.loads(first), json.loads(second)
                    self.assertEqual((one["client"], one["x_forwarded_for"]),
                                     ("203.0.113.0", "198.51.100.0, 2001:db8:7::"))
                    self.assertEqual(two["client"], "2001:db8:1::")
                else:
                    self.assertTrue(first.startswith(b"203.0.113.0 - ["), first)
                    self.assertIn(b'"198.51.100.0, 2001:db8:7::"', first)
                    self.assertTrue(second.startswith(b"2001:db8:1:: - ["), second)


if __name__ == "__main__":
    unittest.main()
