"""Malformed PROXY headers: each closes only its own connection, with one log line,
while a connection with a good header (v1 and v2) and a steady client are served."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import TestCase, parse_response, read_all  # noqa: E402

SIG = b"\r\n\r\n\x00\r\nQUIT\n"
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.4.0\r\nConnection: close\r\n\r\n"


def v2(command=0x21, family=0x11, body=None, length=None):
    body = body if body is not None else bytes([81, 2, 69, 160, 127, 0, 0, 1]) + struct.pack("!HH", 40001, 8080)
    return SIG + bytes([command, family]) + struct.pack("!H", len(body) if length is None else length) + body


# name, bytes sent (then the peer waits for the close), the reason korvel logs
MALFORMED = [
    ("wrong signature", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "wrong signature"),
    ("v2 wrong signature", SIG[:8] + b"QUIX" + v2()[12:], "wrong signature"),
    ("v1 lower case", b"proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "wrong signature"),
    ("v1 bad family", b"PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "bad family"),
    ("v1 family and address differ", b"PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", "bad address"),
    ("v1 bad address", b"PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", "bad address"),
    ("v1 bad port", b"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "bad port"),
    ("v1 missing field", b"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "five fields"),
    ("v1 double blank", b"PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "five fields"),
    ("v1 longer than 107 bytes", b"PROXY UNKNOWN " + b"x" * 100 + b"\r\n", "longer than 107"),
    ("v1 no CRLF at all", b"PROXY TCP4 " + b"1" * 200, "longer than 107"),
    ("v2 bad version", SIG + bytes([0x11, 0x11]) + v2()[14:], "bad version"),
    ("v2 bad command", v2(command=0x23), "bad command"),
    ("v2 bad family", v2(family=0x41), "bad family"),
    ("v2 datagram family", v2(family=0x12), "bad family"),
    ("v2 length shorter than IPv4 addresses", v2(length=8, body=b"\x00" * 8), "shorter than its addresses"),
    ("v2 length shorter than IPv6 addresses", v2(family=0x21, body=b"\x00" * 12), "shorter than its addresses"),
    ("v2 truncated: length longer than sent", v2(length=200), "no whole header"),
    ("v1 truncated", b"PROXY TCP4 1.2.3.4", "no whole header"),
    ("nothing sent", b"", "no whole header"),
]


def answer(port, data, timeout=15):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_all(s)


class ProxyProtocol(TestCase):
    def test_each_malformed_header_closes_only_its_connection(self):
        srv = self.server(["-proxy-protocol", "-trusted-proxies", "127.0.0.1"])
        socks = []
        for name, data, _ in MALFORMED:
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=15)
            s.sendall(data)
            socks.append((name, s))
        # A connection with a good header, opened among them, is answered.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=15) as held:
            held.sendall(b"PROXY TCP4 81.2.69.160 127.0.0.1 40001 8080\r\n" + REQUEST)
            self.assertEqual(parse_response(read_all(held))[2], b"81.2.69.160", "the good connection")
        # Each is closed without an answer: at once for what cannot be a header, at the
        # read timeout (10 s) for one that stops short.
        started = time.monotonic()
        for name, s in socks:
            with s:
                self.assertEqual(read_all(s), b"", name)
        self.assertLess(time.monotonic() - started, 14)
        # A line may follow its close by a moment: each reason is waited for as often as
        # the table names it.
        reasons = [reason for _, _, reason in MALFORMED]
        for reason in set(reasons):
            srv.wait_count(reason.encode(), reasons.count(reason))
        log = bytes(srv.stderr).decode()
        # The harness's readiness probe connected and closed before any of them.
        probes = log.count("connection closed before the header")
        for line in log.splitlines():
            if "PROXY header error" in line:
                self.assertRegex(line, r"^\S+ \S+ http: PROXY header error from 127\.0\.0\.1:\d+: ")
        self.assertEqual(log.count("PROXY header error") - probes, len(MALFORMED), log)
        # v2 for IPv4 and IPv6 (with a TLV after the addresses), LOCAL and v1 UNKNOWN.
        six = socket.inet_pton(socket.AF_INET6, "2001:db8::7") + socket.inet_pton(socket.AF_INET6, "::1")
        rows = [
            (v2() + REQUEST, b"81.2.69.160"),
            (v2(family=0x21, body=six + struct.pack("!HH", 40002, 8080) + b"\x04\x00\x01x") + REQUEST, b"2001:db8::7"),
            (v2(command=0x20, family=0x00, body=b"") + REQUEST, b"127.0.0.1"),
            (b"PROXY UNKNOWN ffff::1 ::1 1 2\r\n" + REQUEST, b"127.0.0.1"),
            (b"PROXY TCP6 ::ffff:81.2.69.160 ::1 40003 8080\r\n" + REQUEST, b"81.2.69.160"),
        ]
        for data, want in rows:
            self.assertEqual(parse_response(answer(srv.port, data))[2], want, data)

    def test_a_header_that_comes_in_pieces_is_waited_for(self):
        # The reader looks at what has come without taking it: each piece must wake it
        # again, and the request sent with the header's last bytes must stay for HTTP.
        srv = self.server(["-proxy-protocol", "-trusted-proxies", "127.0.0.1"])
        v1 = b"PROXY TCP4 81.2.69.160 127.0.0.1 40001 8080\r\n"
        rows = [
            ("v1 a byte at a time", v1 + REQUEST, [1] * (len(v1) - 1)),
            ("v1 cut before its CRLF", v1 + REQUEST, [len(v1) - 2, 1]),
            ("v2 signature, then the rest", v2() + REQUEST, [12, 4, 3]),
            ("v2 a byte at a time", v2() + REQUEST, [1] * (len(v2()) - 1)),
        ]
        for name, data, pieces in rows:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=15) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                at = 0
                for size in pieces:
                    s.sendall(data[at:at + size])
                    at += size
                    time.sleep(0.005)
                s.sendall(data[at:])
                self.assertEqual(parse_response(read_all(s))[2], b"81.2.69.160", name)

    def test_a_header_from_an_untrusted_peer_closes_the_connection(self):
        srv = self.server(["-proxy-protocol", "-trusted-proxies", "10.0.0.0/8"])
        self.assertEqual(answer(srv.port, b"PROXY TCP4 81.2.69.160 127.0.0.1 40001 8080\r\n" + REQUEST), b"")
        srv.wait_for(rb"http: PROXY header error from 127\.0\.0\.1:\d+: not a trusted proxy")

    def test_the_flag_needs_trusted_proxies(self):
        import subprocess
        from harness import KORVEL, fixture
        p = subprocess.run([KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-proxy-protocol"],
                           capture_output=True, timeout=15)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"-proxy-protocol and -tls-proxy-protocol need -trusted-proxies\n\n")


if __name__ == "__main__":
    unittest.main()
