"""What the access log says of HTTP/2 responses that never reached the client: the
line is made when the stream closes, with the DATA bytes that went out and, where
the response was cut short, the failure in the error field, as HTTP/1 reports a
broken write."""
import re
import socket
import unittest

from h2peer import CANCEL, INITIAL_WINDOW_SIZE, H2ServerTest, HeadersFrame, Peer, RstStreamFrame, curl_h2, raw

LINE = re.compile(rb'"GET (/\S*) HTTP/2.0" (\d+) (-?\d+) \d+ - "-" "-" "(-|Error #01: ([^\n]*)\n)"\n')


def lines(srv, path):
    return [m for m in LINE.finditer(bytes(srv.stdout)) if m.group(1) == path.encode()]


class H2AccessLog(H2ServerTest):
    def test_reset_streams_are_logged_with_what_was_sent(self):
        """Streams opened and reset at once (fewer than the reset limit)."""
        peer = Peer(self.srv.tls_port)
        self.addCleanup(peer.close)
        burst = b""
        for i in range(200):
            frame = HeadersFrame(2 * i + 1, peer.header_block("/client-port"))
            frame.flags.add("END_HEADERS")
            frame.flags.add("END_STREAM")
            burst += raw(frame) + raw(RstStreamFrame(2 * i + 1, CANCEL))
        peer.send(burst)
        self.srv.wait_count(b"GET /client-port HTTP/2.0", 200, stream="stdout")
        found = lines(self.srv, "/client-port")
        self.assertEqual(len(found), 200)
        reset = [m for m in found if m.group(4) != b"-"]
        # Each line tells the truth: sent in full before its reset came, or not at all.
        for m in found:
            if m.group(4) == b"-":
                self.assertGreater(int(m.group(3)), 0)
            else:
                self.assertEqual(int(m.group(3)), 0, m.group(0))
                self.assertRegex(m.group(5), rb"^http2: stream \d+ reset by peer: CANCEL$")
        self.assertGreater(len(reset), 100)
        self.assertEqual(curl_h2(self.srv.tls_port), "2 200")

    def test_responses_a_shut_window_held_are_logged_unsent(self):
        """A peer with a zero window reads the heads of its answers, then leaves."""
        peer = Peer(self.srv.tls_port, settings={INITIAL_WINDOW_SIZE: 0})
        streams = [peer.request("/json") for _ in range(3)]
        self.assertTrue(peer.wait(lambda p: all(s in p.statuses for s in streams), 10), "no answers")
        self.assertEqual(lines(self.srv, "/json"), [], "logged before the stream closed")
        local = peer.sock.getsockname()[1]
        peer.sock.shutdown(socket.SHUT_RDWR)  # a FIN now, though the reader thread waits in recv
        peer.close()
        self.srv.wait_count(b"GET /json HTTP/2.0", 3, stream="stdout", timeout=5)
        for m in lines(self.srv, "/json"):
            self.assertEqual((m.group(2), m.group(3)), (b"200", b"0"), m.group(0))
            self.assertRegex(m.group(5), rb"^write tcp 127\.0\.0\.1:%d->127\.0\.0\.1:%d: use of closed network connection$"
                             % (self.srv.tls_port, local))


if __name__ == "__main__":
    unittest.main()
