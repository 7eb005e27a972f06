"""HTTP/2 rapid reset (CVE-2023-44487): a peer that opens streams and resets each at
once. korvel ends the connection with GOAWAY ENHANCE_YOUR_CALM after 1000 resets
(33 more a second), serves no stream above the one that GOAWAY names, and logs one
line for each such close with the peer and the reason."""
import re
import time
import unittest

from h2peer import CANCEL, ENHANCE_YOUR_CALM, H2ServerTest, Peer, RstStreamFrame, curl_h2, raw
from h2peer import HeadersFrame

PAIRS = 1200
CLOSE_LINE = rb"http2: closing connection from 127\.0\.0\.1:(\d+) with GOAWAY ENHANCE_YOUR_CALM: stream resets beyond"


def rapid_reset(peer, pairs):
    """HEADERS (a whole request) and RST_STREAM for `pairs` streams in one write."""
    burst = b""
    for i in range(pairs):
        stream = 2 * i + 1
        frame = HeadersFrame(stream, peer.header_block("/client-port"))
        frame.flags.add("END_HEADERS")
        frame.flags.add("END_STREAM")
        burst += raw(frame) + raw(RstStreamFrame(stream, CANCEL))
    peer.send(burst)


class H2RapidReset(H2ServerTest):
    def test_rapid_reset_ends_at_the_goaway_it_sends(self):
        served_before = 0
        ports = []
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                peer = Peer(self.srv.tls_port)
                self.addCleanup(peer.close)
                ports.append(peer.sock.getsockname()[1])
                rapid_reset(peer, PAIRS)
                self.assertTrue(peer.wait(lambda p: p.goaway is not None, 10), "no GOAWAY")
                last, code = peer.goaway
                self.assertEqual(code, ENHANCE_YOUR_CALM)
                # 1000 resets at once and 33 a second: stream 2001 unless the
                # write took seconds.
                self.assertGreaterEqual(last, 2001)
                self.assertLess(last, 2001 + 2 * 33 * 5)
                self.assertIsNotNone(peer.wait_closed(10))
                # Each stream up to the last one named is served and logged, none after.
                served = served_before + (last + 1) // 2
                self.srv.wait_count(b"GET /client-port HTTP/2.0", served, stream="stdout")
                time.sleep(0.3)  # a line for a stream beyond the GOAWAY would come by now
                self.assertEqual(bytes(self.srv.stdout).count(b"GET /client-port HTTP/2.0"), served)
                served_before = served
        self.srv.wait_count(b"with GOAWAY ENHANCE_YOUR_CALM", 3)
        closes = [int(port) for port in re.findall(CLOSE_LINE, bytes(self.srv.stderr))]
        self.assertEqual(closes, ports)
        self.assertEqual(curl_h2(self.srv.tls_port), "2 200")


if __name__ == "__main__":
    unittest.main()
