"""What peers see of their connections on the real binary: raw answers and deadlines."""
import re
import select
import socket
import struct
import threading
import time
import unittest

from harness import Server, TestCase, read_all

BLOCK = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


def bad(cause):
    return b"HTTP/1.1 400 Bad Request: " + cause + BLOCK + b"400 Bad Request: " + cause


class RawAnswers(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.v4 = Server()
        cls.v6 = Server(host="::1")

    @classmethod
    def tearDownClass(cls):
        cls.v4.stop()
        cls.v6.stop()

    def test_answers_written_by_the_server(self):
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", bad(b"missing required Host header")),
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad(b"too many Host headers")),
            (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad(b"malformed Host header")),
            (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", bad(b"invalid header name")),
            (b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", bad(b"invalid header value")),
            (b"GARBAGE\r\n\r\n", b"HTTP/1.1 400 Bad Request" + BLOCK + b"400 Bad Request"),
            (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
             b"HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + BLOCK +
             b"505 HTTP Version Not Supported: unsupported protocol version"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented" + BLOCK + b"Unsupported transfer encoding"),
        ]
        for srv in (self.v4, self.v6):
            for request, answer in cases:
                with self.subTest(host=srv.host, request=request):
                    self.assertEqual(srv.raw(request), answer)
        self.assertEqual(bytes(self.v4.stdout) + bytes(self.v6.stdout), b"")  # none reached the engine

    def test_framing_a_front_end_could_read_otherwise_is_refused(self):
        # Each request carries a second one that a front-end framing it differently
        # would not see: korvel answers 400 and closes, so that one is never served.
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"
        chunked = b"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            b"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
            b"POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"
            b"0\r\n\r\n",
            chunked + b"00000000000000005\r\nhello\r\n0\r\n\r\n",
            chunked + b"-5\r\nhello\r\n0\r\n\r\n",
            chunked + b"zz\r\n",
            chunked + b"5;a\rb\r\nhello\r\n0\r\n\r\n",
            chunked + b"5\r\nhelloXX\r\n0\r\n\r\n",
        ]
        for request in cases:
            with self.subTest(request=request):
                self.assertEqual(self.v4.raw(request + smuggled), b"HTTP/1.1 400 Bad Request" + BLOCK +
                                 b"400 Bad Request")
        self.assertNotIn(b"/smuggled", bytes(self.v4.stdout))

    def test_an_empty_line_before_the_request_line_is_ignored(self):
        data = self.server().raw(b"\r\nGET /x-a HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\r\n\r\n"
                           b"GET /x-a HTTP/1.1\r\nHost: a\r\nX-A: 2\r\nConnection: close\r\n\r\n")
        self.assertEqual([part[-1:] for part in data.split(b"HTTP/1.1 200 OK")[1:]], [b"1", b"2"])

    def test_header_over_one_mebibyte(self):
        with self.v4.connect(timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"x" * (1 << 20) + b"\r\n\r\n")
            self.assertEqual(read_all(s), b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                          b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                                          b"431 Request Header Fields Too Large")

    def test_pipelined_requests_are_answered_in_order(self):
        data = self.v4.raw(b"GET /x-a HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\r\nGET /x-a HTTP/1.1\r\nHost: a\r\nX-A: 2\r\n\r\n"
                           b"GET /x-a HTTP/1.1\r\nHost: a\r\nX-A: 3\r\nConnection: close\r\n\r\n")
        self.assertEqual([part[-1:] for part in data.split(b"HTTP/1.1 200 OK")[1:]], [b"1", b"2", b"3"])


class Deadlines(TestCase):
    def test_silent_connections_are_closed_after_ten_seconds(self):
        srv = self.server()
        results = {}

        def kept_alive():
            with srv.connect(timeout=20) as s:
                s.sendall(b"GET /client-port HTTP/1.1\r\nHost: a\r\n\r\n")
                s.recv(4096)
                start = time.monotonic()
                results["idle"] = (s.recv(4096), time.monotonic() - start)

        def half_header():
            with srv.connect(timeout=20) as s:
                start = time.monotonic()
                s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nX-Half")
                results["half"] = (read_all(s), time.monotonic() - start)

        threads = [threading.Thread(target=f) for f in (kept_alive, half_header)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for name in ("idle", "half"):
            data, waited = results[name]
            self.assertEqual(data, b"", name)
            self.assertTrue(9.5 <= waited <= 12, (name, waited))


# A /headers request whose head is about 1 MB, so that its answer is too.
BIG_HEAD = b"GET /headers HTTP/1.1\r\nHost: x\r\nX-Big: " + b"x" * 1000000 + b"\r\n\r\n"
BIG_LINE = re.compile(rb'"GET /headers HTTP/1.1" (\d+) (-?\d+) \d+ - "-" "-" "(-|Error #01: ([^\n]*)\n)"\n')
BROKEN = rb"write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: write: (broken pipe|connection reset by peer)"


class BrokenReplies(TestCase):
    """The access-log line and the broken-connection report tell what was written."""

    def send_unread(self, srv, count):
        """A connection that sends `count` big heads, as far as korvel takes them within
        3 s (it reads no further while a write waits), and never reads."""
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a few kilobytes leave the machine
        s.connect((srv.host, srv.port))
        s.setblocking(False)
        data, deadline = memoryview(BIG_HEAD * count), time.monotonic() + 3
        while data and time.monotonic() < deadline:
            select.select([], [s], [], 0.1)
            try:
                data = data[s.send(data):]
            except BlockingIOError:
                pass
        return s

    def lines(self, srv):
        return [(int(m[1]), int(m[2]), m[4]) for m in BIG_LINE.finditer(bytes(srv.stdout))]

    def full_size(self, srv):
        with srv.connect(timeout=10) as s:
            s.sendall(BIG_HEAD)
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            size = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", data)[1])
            while len(data.partition(b"\r\n\r\n")[2]) < size:
                data += s.recv(1 << 20)
        srv.wait_count(b'"GET /headers HTTP/1.1" 200 %d ' % size, 1, stream="stdout")
        del srv.stdout[:]
        return size

    def assert_reported(self, srv, failures):
        """Each failure has its broken-connection report, and nothing else is reported."""
        for failure in failures:
            srv.wait_count(failure + b"\nGET /headers HTTP/1.1\r\nHost: x\r\nX-Big: x", 1)
        self.assertEqual(bytes(srv.stderr).count(b"\x1b[31m"), len(failures), bytes(srv.stderr)[-300:])

    def test_a_client_that_goes_away_at_once(self):
        # The kernel takes a whole answer into the send buffer unless the reset comes
        # first, so the close is tried until a write meets it, after a pause that
        # sweeps the window (a slower build reads the head for longer).
        srv = self.server()
        full = self.full_size(srv)
        pauses = [0, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05]
        for attempt in range(80):
            with srv.connect(timeout=10) as s:
                s.sendall(BIG_HEAD)
                time.sleep(pauses[attempt % len(pauses)])
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset, at once
            time.sleep(0.2)
            broken = [l for l in self.lines(srv) if l[2] is not None]
            if broken:
                break
        self.assertTrue(broken, "no write met the closed connection in %d attempts" % (attempt + 1))
        time.sleep(0.5)  # a late line of the last attempt
        for status, size, error in self.lines(srv):
            self.assertEqual(status, 200)
            if error is None:
                self.assertEqual(size, full)
            else:
                self.assertLess(size, full)
                self.assertRegex(error, BROKEN)
        self.assert_reported(srv, [l[2] for l in self.lines(srv) if l[2] is not None])

    def test_a_client_that_never_reads_then_goes_away(self):
        srv = self.server()
        full = self.full_size(srv)
        s = self.send_unread(srv, 8)
        time.sleep(1.5)  # the answers that fit in the send buffer are written, the next one waits
        s.close()  # unread bytes: a reset
        srv.wait_count(b"Error #01: ", 1, stream="stdout")
        time.sleep(0.5)
        lines = self.lines(srv)
        self.assertEqual(lines[:-1], [(200, full, None)] * (len(lines) - 1))
        self.assertLess(len(lines), 8)
        status, size, error = lines[-1]
        self.assertEqual(status, 200)
        self.assertLess(size, full)
        self.assertRegex(error, BROKEN)
        self.assert_reported(srv, [error])

    def test_a_client_that_never_reads_meets_the_write_deadline(self):
        srv = self.server()
        full = self.full_size(srv)
        self.send_unread(srv, 8)
        srv.wait_count(b"Error #01: ", 1, stream="stdout", timeout=25)
        lines = self.lines(srv)
        self.assertEqual(lines[:-1], [(200, full, None)] * (len(lines) - 1))
        status, size, error = lines[-1]
        self.assertLess(size, full)
        self.assertRegex(error, rb"write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout")
        self.assertNotIn(b"\x1b[31m", bytes(srv.stderr))  # a slow peer is no fault of the program


if __name__ == "__main__":
    unittest.main()
