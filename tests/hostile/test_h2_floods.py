"""HTTP/2 floods and protocol errors: frames that move no request forward (empty
DATA, PRIORITY, WINDOW_UPDATE of 0, PING, SETTINGS, unknown types) end the
connection with GOAWAY ENHANCE_YOUR_CALM after a bounded number, and every
protocol error is answered with a GOAWAY of its code before the close."""
import time
import unittest

from h2peer import (H2ServerTest, COMPRESSION_ERROR, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, PROTOCOL_ERROR,
                    Attackers, Peer, curl_h2, frame_bytes, h2load)
from steady import STARVED, SteadyClient, cpu_seconds, rss_kib, scaled

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9

# (name, one frame of the flood, the GOAWAY's code); stream 1 is open, its request
# not ended. A WINDOW_UPDATE of 0 is a protocol error (RFC 9113 section 6.9), which
# ends the flood at its second frame, on the stream the first one reset.
FLOODS = [
    ("empty DATA", frame_bytes(DATA, 0, 1), ENHANCE_YOUR_CALM),
    ("PRIORITY", frame_bytes(PRIORITY, 0, 3, b"\0\0\0\1\x10"), ENHANCE_YOUR_CALM),
    ("WINDOW_UPDATE of 0", frame_bytes(WINDOW_UPDATE, 0, 1, b"\0\0\0\0"), PROTOCOL_ERROR),
    ("WINDOW_UPDATE of 1", frame_bytes(WINDOW_UPDATE, 0, 0, b"\0\0\0\1"), ENHANCE_YOUR_CALM),
    ("PING", frame_bytes(PING, 0, 0, b"p" * 8), ENHANCE_YOUR_CALM),
    ("SETTINGS", frame_bytes(SETTINGS, 0, 0), ENHANCE_YOUR_CALM),
    ("unknown type", frame_bytes(0xFA, 0, 0, b"x"), ENHANCE_YOUR_CALM),
]
# What one flooding connection sends at most: korvel reads and drops what comes
# after its GOAWAY, so a peer may send many frames before it reads that GOAWAY.
MOST_FRAMES = 400000


def flood(port, frame, batch=500):
    """Floods one connection until korvel ends it; returns (frames sent, GOAWAY,
    seconds from the first frame to the close)."""
    peer = Peer(port)
    peer.request("/upload", end=False, method="POST")
    sent, start = 0, time.monotonic()
    while peer.goaway is None and peer.closed_at is None and sent < MOST_FRAMES:
        if not peer.send(frame * batch):
            break
        sent += batch
    peer.wait_closed(15)
    end = peer.closed_at or time.monotonic()
    peer.close()
    return sent, peer.goaway, end - start


def flood_loop(port, frame, seconds):
    """Floods connection after connection for `seconds`."""
    results, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        results.append(flood(port, frame))
    return results


class H2Floods(H2ServerTest):
    def test_floods_without_progress_are_ended(self):
        seconds = scaled(1.5, 10)
        for name, frame, code in FLOODS:
            with self.subTest(name):
                before = cpu_seconds(self.srv.pid)
                attackers = Attackers(2, flood_loop, self.srv.tls_port, frame, seconds)
                with SteadyClient("127.0.0.1", self.srv.port) as steady:
                    self.assertEqual(curl_h2(self.srv.tls_port), "2 200")
                    self.assertEqual(h2load(self.srv.tls_port, requests=100, clients=2), (100, 0, 0))
                    runs = [r for child in attackers.result(seconds + 60) for r in child]
                    steady.stop()
                cpu = cpu_seconds(self.srv.pid) - before
                frames = sum(sent for sent, _, _ in runs)
                print("\n%s flood: %d connections, %d frames, each ended (GOAWAY read) after %d frames and %.2f s at most; "
                      "korvel CPU %.2f s, RSS %d KiB; %s" % (
                          name, len(runs), frames, max(sent for sent, _, _ in runs),
                          max(took for _, _, took in runs), cpu, rss_kib(self.srv.pid), steady.summary()))
                for sent, goaway, took in runs:
                    self.assertIsNotNone(goaway, "no GOAWAY after %d frames" % sent)
                    self.assertEqual(goaway[1], code)
                    self.assertLess(took, 5)
                self.assertEqual(steady.failures, 0)
                self.assertLess(steady.longest(), STARVED, steady.summary())

    def test_protocol_errors_get_a_goaway_with_their_code(self):
        cases = [  # (name, bytes after the preface and SETTINGS, or the bytes that replace them; code)
            ("no client preface", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", PROTOCOL_ERROR),
            ("WINDOW_UPDATE of 0 on the connection", frame_bytes(WINDOW_UPDATE, 0, 0, b"\0\0\0\0"), PROTOCOL_ERROR),
            ("DATA on stream 0", frame_bytes(DATA, 0, 0, b"x"), PROTOCOL_ERROR),
            ("HEADERS on a server stream", frame_bytes(HEADERS, 0x5, 2, b"\x82\x87\x84\x01\x01a"), PROTOCOL_ERROR),
            ("CONTINUATION without HEADERS", frame_bytes(CONTINUATION, 0x4, 1, b"\x82"), PROTOCOL_ERROR),
            ("frame over the advertised size", frame_bytes(PING, 0, 0, b"p" * 9), FRAME_SIZE_ERROR),
            ("DATA over 1 MiB", frame_bytes(DATA, 0, 1, b"d" * (1048576 + 1)), FRAME_SIZE_ERROR),
            ("SETTINGS of 5 bytes", frame_bytes(SETTINGS, 0, 0, b"\0\0\0\0\0"), FRAME_SIZE_ERROR),
            ("index 0 in a header block", frame_bytes(HEADERS, 0x5, 1, b"\x80"), COMPRESSION_ERROR),
            ("connection window past 2^31 - 1", frame_bytes(WINDOW_UPDATE, 0, 0, b"\x7f\xff\xff\xff"),
             FLOW_CONTROL_ERROR),
        ]
        for name, data, code in cases:
            with self.subTest(name):
                preface = not data.startswith(b"GET ")
                peer = Peer(self.srv.tls_port, preface=preface)
                self.addCleanup(peer.close)
                if preface:  # the server's SETTINGS first, as a client would wait for them
                    self.assertTrue(peer.wait(lambda p: p.settings_seen, 10), "no SETTINGS from korvel")
                peer.send(data)
                self.assertIsNotNone(peer.wait_closed(10), "korvel kept the connection")
                self.assertIsNotNone(peer.goaway, "closed without a GOAWAY")
                self.assertEqual(peer.goaway[1], code)
        self.assertEqual(curl_h2(self.srv.tls_port), "2 200")


if __name__ == "__main__":
    unittest.main()
