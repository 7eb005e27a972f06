"""HTTP/2 deadlines: a peer that keeps its window at 0, one that stops reading, one
that floods PINGs and reads nothing, one whose window stays at 0 while it sends a PING
every second, one whose window stays at 0 while it asks for an answer every second
(one that waits for a host-name lookup, or not), and one that leaves a request half
sent cannot hold a connection or a stream past the 10-second deadlines; after a
graceful GOAWAY the connection is closed at most 10 s later even while its stream
still sends."""
import signal
import socket
import tempfile
import threading
import time
import unittest

from h2peer import (CANCEL, INITIAL_WINDOW_SIZE, H2Server, Peer, curl_h2, frame_bytes, h2load)
from steady import SteadyClient, rss_kib
from tls import make_pair

DEADLINE = 10  # the read and write timeouts of the listeners
SLACK = 3  # the deadline checks run once a second; a loaded machine adds more
PING, WINDOW_UPDATE = 6, 8
BIG_HEADERS = [("x-big-%d" % i, "v" * 4000) for i in range(15)]  # a 60 KB answer from /headers


def zero_window(port):
    peer = Peer(port, settings={INITIAL_WINDOW_SIZE: 0})
    peer.request("/json")
    return peer


def stops_reading(port):
    peer = Peer(port, read=False, rcvbuf=4096)
    for _ in range(100):  # 6 MB of answers, more than the socket buffers hold
        peer.request("/headers", BIG_HEADERS)
    return peer


def ping_flood_unread(port):
    peer = Peer(port, read=False, rcvbuf=4096)
    peer.send(frame_bytes(PING, 0, 0, b"p" * 8) * 5000)
    return peer


def zero_window_pinging(port):
    """A zero window, and a PING every second for as long as the connection lasts:
    the PING's answers are written, but no answer moves."""
    peer = Peer(port, settings={INITIAL_WINDOW_SIZE: 0})
    peer.request("/headers", BIG_HEADERS)

    def ping():
        while peer.closed_at is None and peer.send(frame_bytes(PING, 0, 0, b"p" * 8)):
            time.sleep(1)
    threading.Thread(target=ping, daemon=True).start()
    return peer


def zero_window_asking(port, path, new_client):
    """A zero window, and a request for `path` every second (with `new_client` from
    a new client each time, so that its answer waits for a new host-name lookup):
    each answer's HEADERS frame goes out, but no answer's body moves."""
    peer = Peer(port, settings={INITIAL_WINDOW_SIZE: 0})
    peer.request("/headers", BIG_HEADERS)

    def ask():
        for n in range(1, 30):
            if peer.closed_at is not None:
                break
            peer.request(path, [("x-real-ip", "192.0.2.%d" % n)] if new_client else [])
            time.sleep(1)
    threading.Thread(target=ask, daemon=True).start()
    return peer


def half_open(port):
    peer = Peer(port)
    peer.request("/upload", end=False, method="POST")
    return peer


def closed_by_korvel(peer):
    """True when korvel has closed the connection: a peer that never read sees the
    close (or the reset of its unread bytes) as soon as it reads."""
    if peer.closed_at is None and not hasattr(peer, "_reading"):
        peer._reading = True
        threading.Thread(target=peer._read_loop, daemon=True).start()
    return peer.wait_closed(SLACK) is not None


class H2Deadlines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.crt, cls.key = make_pair(tempfile.mkdtemp(prefix="korvel-hostile-"))

    def test_peers_cannot_hold_connections_or_streams(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # a name server that never answers
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        srv = H2Server(self.crt, self.key, ["-reverse-dns", "-dns-server", "127.0.0.1:%d" % silent.getsockname()[1],
                                            "-reverse-dns-timeout", "100ms", "-trusted-header", "X-Real-IP"])
        self.addCleanup(srv.stop)
        before = rss_kib(srv.pid)
        with SteadyClient("127.0.0.1", srv.port) as steady:
            half = half_open(srv.tls_port)
            start = time.monotonic()
            peers = {name: make(srv.tls_port) for name, make in (
                ("zero window", zero_window), ("stops reading", stops_reading),
                ("PING flood, never reads", ping_flood_unread),
                ("zero window, a PING each second", zero_window_pinging),
                ("zero window, a request each second", lambda p: zero_window_asking(p, "/client-port", False)),
                ("zero window, an answer after a lookup each second", lambda p: zero_window_asking(p, "/json", True)))}
            sent = time.monotonic()
            self.assertTrue(half.wait(lambda p: 1 in p.resets, DEADLINE + SLACK), "the stream was not reset")
            reset_after = time.monotonic() - start
            self.assertEqual(half.resets[1], CANCEL)
            during = rss_kib(srv.pid)
            self.assertEqual(curl_h2(srv.tls_port), "2 200")
            self.assertEqual(h2load(srv.tls_port, requests=100, clients=2), (100, 0, 0))
            time.sleep(max(0, sent + DEADLINE - time.monotonic()))
            closed = {name: closed_by_korvel(peer) for name, peer in peers.items()}
            closed_after = time.monotonic() - sent
            steady.stop()
        print("\nhalf-open stream reset after %.1f s; zero window, unread answers and an unread PING flood closed "
              "by %.1f s after their last request: %s; RSS %d KiB before, %d KiB during; %s" % (
                  reset_after, closed_after, closed, before, during, steady.summary()))
        self.assertGreaterEqual(reset_after, DEADLINE - 0.5)
        self.assertLess(reset_after, DEADLINE + SLACK)
        self.assertEqual(closed, {name: True for name in closed})
        self.assertEqual(steady.failures, 0)
        self.assertLess(steady.percentile(99), 0.5)
        for peer in list(peers.values()) + [half]:
            peer.close()

    def test_a_graceful_goaway_closes_the_connection_within_10_s(self):
        srv = H2Server(self.crt, self.key)
        self.addCleanup(srv.stop)
        # A window of 100 bytes, topped up every half second: the answer of 60 KB
        # keeps making progress, so only the drain deadline can end it.
        peer = Peer(srv.tls_port, settings={INITIAL_WINDOW_SIZE: 100})
        self.addCleanup(peer.close)
        stream = peer.request("/headers", BIG_HEADERS)
        self.assertTrue(peer.wait(lambda p: stream in p.statuses, 10))
        srv.signal(signal.SIGTERM)
        self.assertTrue(peer.wait(lambda p: p.goaway is not None, 10), "no GOAWAY")
        goaway_at = time.monotonic()
        while peer.closed_at is None and time.monotonic() < goaway_at + DEADLINE + SLACK:
            peer.send(frame_bytes(WINDOW_UPDATE, 0, stream, (100).to_bytes(4, "big")))
            time.sleep(0.5)
        self.assertIsNotNone(peer.closed_at, "the connection outlived the drain")
        drained = peer.closed_at - goaway_at
        print("\nGOAWAY, then the connection closed %.1f s later with %d of its answer's bytes sent" % (
            drained, len(peer.data.get(stream, b""))))
        self.assertEqual(peer.goaway, (stream, 0))
        self.assertNotIn(stream, peer.ended)
        self.assertGreater(drained, DEADLINE - 1)
        self.assertLess(drained, DEADLINE + 0.5)
        self.assertEqual(srv.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
