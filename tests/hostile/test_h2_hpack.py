"""HPACK bombs: header blocks of one-byte references to an indexed 4 KB field decode
to header lists thousands of times their size. korvel stops decoding a list once it
is past its limit and resets the stream, so a rejected stream costs about what its
bytes cost to read."""
import time
import unittest

from h2peer import H2ServerTest, ENHANCE_YOUR_CALM, Attackers, Peer, curl_h2, frame_bytes, h2load
from steady import SteadyClient, cpu_seconds, rss_kib, scaled

# :method GET, :scheme https and :path / from the static table, and :authority "a"
# as a literal that is not indexed.
PSEUDO = b"\x82\x87\x84\x01\x01a"
NEWEST = b"\xbe"
HEADERS, END_STREAM, END_HEADERS = 1, 0x1, 0x4  # index 62: the newest entry of the dynamic table


def armed_peer(port):
    """A peer whose dynamic table holds one 4 KB field, indexed by a first request."""
    peer = Peer(port)
    block = peer.encoder.encode([(":method", "GET"), (":scheme", "https"), (":path", "/"), (":authority", "a"),
                                  ("x-bomb", "b" * 4000)])
    stream = peer.request("/", block=block)
    assert peer.wait(lambda p: stream in p.ended), "the arming request was not answered"
    return peer


def bomb_frame(stream, size):
    return frame_bytes(HEADERS, END_HEADERS | END_STREAM, stream, PSEUDO + NEWEST * (size - len(PSEUDO)))


def stream_of_bombs(port, seconds, frame_size=16384):
    """Sends bomb frames of `frame_size` bytes for `seconds`, 16 at a time on a
    connection, and connects again whenever korvel ends one."""
    sent, connections, goaways, end = 0, 0, set(), time.monotonic() + seconds
    while time.monotonic() < end:
        peer = armed_peer(port)
        connections += 1
        before = sent
        while time.monotonic() < end and peer.goaway is None:
            batch = b"".join(bomb_frame(peer.next_stream + 2 * i, frame_size) for i in range(16))
            peer.next_stream += 32
            if not peer.send(batch):
                break
            sent += 16
        if sent > before:
            peer.wait(lambda p: p.goaway is not None, 10)
            goaways.add(peer.goaway and peer.goaway[1])
        peer.close()
    return {"sent": sent, "connections": connections, "goaways": goaways}


class H2Hpack(H2ServerTest):
    def test_one_headers_frame_of_a_million_references(self):
        peer = armed_peer(self.srv.tls_port)
        self.addCleanup(peer.close)
        before = cpu_seconds(self.srv.pid)
        start = time.monotonic()
        stream = peer.next_stream
        peer.next_stream += 2
        peer.send(bomb_frame(stream, 1000004))
        self.assertTrue(peer.wait(lambda p: stream in p.resets, 30), "no reset")
        took, cpu = time.monotonic() - start, cpu_seconds(self.srv.pid) - before
        after = peer.request("/client-port")
        self.assertTrue(peer.wait(lambda p: after in p.ended, 10), "the connection stopped serving")
        print("\none 1,000,004-byte HEADERS frame: reset after %.3f s, %.3f s of CPU, RSS %d KiB" % (
            took, cpu, rss_kib(self.srv.pid)))
        self.assertEqual(peer.resets[stream], ENHANCE_YOUR_CALM)
        self.assertEqual(peer.statuses[after], 200)
        self.assertIsNone(peer.goaway)
        self.assertLess(cpu, 0.5)  # 2.55 s when every reference was decoded

    def test_a_stream_of_16_kb_bombs_leaves_other_clients_alone(self):
        seconds = scaled(5, 30)
        with SteadyClient("127.0.0.1", self.srv.port) as calm:
            time.sleep(2)
        before = cpu_seconds(self.srv.pid)
        attackers = Attackers(1, stream_of_bombs, self.srv.tls_port, seconds)
        with SteadyClient("127.0.0.1", self.srv.port) as steady:
            time.sleep(1)
            self.assertEqual(curl_h2(self.srv.tls_port), "2 200")
            self.assertEqual(h2load(self.srv.tls_port), (200, 0, 0))
            [result] = attackers.result(seconds + 60)
            steady.stop()
        cpu = cpu_seconds(self.srv.pid) - before
        print("\n%d bomb frames of 16 KB on %d connections in %d s: korvel used %.2f s of CPU (%.0f us a frame),"
              " RSS %d KiB;\n  without attack %s\n  during attack  %s" % (
                  result["sent"], result["connections"], seconds, cpu, cpu / max(result["sent"], 1) * 1e6,
                  rss_kib(self.srv.pid), calm.summary(), steady.summary()))
        self.assertGreater(result["connections"], 20)
        self.assertEqual(result["goaways"], {ENHANCE_YOUR_CALM}, "a bomb did not end its connection")
        self.assertEqual(steady.failures, 0)
        self.assertLess(steady.percentile(50), 0.005)  # 99 ms when every reference was decoded
        # Reading 16 KB through TLS costs tens of microseconds; decoding every
        # reference of a frame cost 2 ms.
        self.assertLess(cpu / result["sent"], 0.0002)


if __name__ == "__main__":
    unittest.main()
