"""Frames on closed HTTP/2 streams, answered as RFC 9113 section 5.1 asks (the cases
of h2spec http2/5.1/8, 5.1/9, 5.1/11 and 5.1/12): DATA or HEADERS after the peer's
RST_STREAM is a stream error, after both sides ended the stream a connection error,
both STREAM_CLOSED; after korvel's own RST_STREAM they are ignored."""
import unittest

from h2peer import CANCEL, PROTOCOL_ERROR, H2ServerTest, DataFrame, HeadersFrame, Peer, RstStreamFrame, curl_h2, raw

STREAM_CLOSED = 5


def late_frame(peer, kind, stream):
    if kind == "DATA":
        frame = DataFrame(stream, b"late")
    else:
        frame = HeadersFrame(stream, peer.header_block("/late"))
        frame.flags.add("END_HEADERS")
    frame.flags.add("END_STREAM")
    return raw(frame)


class H2ClosedStreams(H2ServerTest):
    def test_frames_on_closed_streams(self):
        cases = [  # (how the stream closes, the late frame, the answer: "rst", "goaway" or None)
            ("peer reset", "DATA", "rst"),  # h2spec http2/5.1/8
            ("peer reset", "HEADERS", "rst"),  # 5.1/9
            ("both ended", "DATA", "goaway"),  # 5.1/11
            ("both ended", "HEADERS", "goaway"),  # 5.1/12
            ("korvel reset", "DATA", None),
        ]
        for closing, kind, answer in cases:
            with self.subTest(closing=closing, frame=kind):
                peer = Peer(self.srv.tls_port)
                self.addCleanup(peer.close)
                if closing == "peer reset":
                    stream = peer.request("/upload", end=False, method="POST")
                    peer.send(raw(RstStreamFrame(stream, CANCEL)))
                elif closing == "both ended":
                    stream = peer.request("/json")
                    self.assertTrue(peer.wait(lambda p: stream in p.ended, 10), "no answer")
                else:  # a path that does not decode: korvel resets the stream
                    stream = peer.request("/%zz")
                    self.assertTrue(peer.wait(lambda p: stream in p.resets, 10), "no reset")
                    self.assertEqual(peer.resets[stream], PROTOCOL_ERROR)
                peer.send(late_frame(peer, kind, stream))
                after = peer.request("/client-port")  # answered unless the connection ends
                if answer == "goaway":
                    self.assertTrue(peer.wait(lambda p: p.goaway is not None, 10), "no GOAWAY")
                    self.assertEqual(peer.goaway, (stream, STREAM_CLOSED))
                    self.assertIsNotNone(peer.wait_closed(10))
                    self.assertNotIn(after, peer.statuses)
                    continue
                self.assertTrue(peer.wait(lambda p: after in p.ended, 10), "the connection did not go on")
                self.assertEqual(peer.statuses[after], 200)
                self.assertEqual(peer.resets.get(stream), STREAM_CLOSED if answer == "rst" else
                                 (PROTOCOL_ERROR if closing == "korvel reset" else None))
                self.assertIsNone(peer.goaway)
        self.assertEqual(curl_h2(self.srv.tls_port), "2 200")


if __name__ == "__main__":
    unittest.main()
