"""HTTP/2 memory amplification: peers that keep their window at 0 and open 250
streams of /headers must not make korvel hold more than a small budget per
connection, and the memory must go back when they leave. Two shapes: header lists
of 1 MB that HPACK carries in about 300 bytes each (a bomb, ended at its first
stream), and lists of 64 KB carried in 4 KB each, which are honest enough to be
served until the budget refuses more."""
import os
import subprocess
import tempfile
import threading
import time
import unittest

from h2peer import (ENHANCE_YOUR_CALM, INITIAL_WINDOW_SIZE, REFUSED_STREAM, Attackers, H2Server, Peer, curl_h2, h2load,
                    summary, warm_up)
from steady import STARVED, SteadyClient, cpu_seconds, rss_kib, rss_settled, scaled
from tls import make_pair

MIB = 1024
# What an idle HTTP/2 connection may hold, KiB.
IDLE_H2_KIB = 31


def amplifier(port, shape):
    """A peer with a zero window whose 250 requests of /headers each carry
    references to one indexed 4 KB field: 250 of them ("indexed"), or 15 and a
    4 KB literal of their own ("mixed")."""
    peer = Peer(port, settings={INITIAL_WINDOW_SIZE: 0})
    indexed = [("x-amplify", "a" * 4000)] * (250 if shape == "indexed" else 15)
    for _ in range(250):
        own = [] if shape == "indexed" else [("x-own", os.urandom(2000).hex())]
        peer.request("/headers", indexed + own)
    return peer


def amplify(port, shape):
    """One amplifying connection until korvel closes it."""
    start = time.monotonic()
    peer = amplifier(port, shape)
    peer.wait(lambda p: p.goaway is not None, 20)
    peer.wait_closed(15)
    result = summary(peer)
    result["seconds"] = time.monotonic() - start
    return result


def baseline(port, requests=150):
    """The steady client's figures with no attack, over `requests` answers."""
    with SteadyClient("127.0.0.1", port) as steady:
        steady.wait_for(requests)
    return steady


class Sampler:
    """The peak RSS of a process, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.peak


class H2Memory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.crt, cls.key = make_pair(tempfile.mkdtemp(prefix="korvel-hostile-"))

    def test_zero_window_amplification_is_bounded_and_given_back(self):
        srv = H2Server(self.crt, self.key)
        self.addCleanup(srv.stop)
        connections = scaled(4, 16)
        h2load(srv.tls_port, requests=400)  # warm the workers up first
        calm = baseline(srv.port)
        for shape, most_served in (("indexed", 0), ("mixed", 80)):
            with self.subTest(shape):
                before, cpu_before = rss_kib(srv.pid), cpu_seconds(srv.pid)
                sampler = Sampler(srv.pid)
                attackers = Attackers(connections, amplify, srv.tls_port, shape)
                with SteadyClient("127.0.0.1", srv.port) as steady:
                    self.assertEqual(curl_h2(srv.tls_port), "2 200")
                    ok, failed, errored = h2load(srv.tls_port)
                    peers = attackers.result()
                    steady.stop()
                peak = sampler.stop()
                cpu = cpu_seconds(srv.pid) - cpu_before
                # The memory goes back about a second after the last connection ends.
                after = rss_settled(srv.pid, before + 24 * MIB)
                print("\n%d connections of %s amplification: RSS %d KiB before, %d KiB peak, %d KiB after; "
                      "CPU %.2f s; closed after %.1f s at most;\n  without attack %s\n  during attack  %s" % (
                          connections, shape, before, peak, after, cpu, max(p["seconds"] for p in peers),
                          calm.summary(), steady.summary()))
                self.assertEqual((ok, failed, errored), (200, 0, 0))
                for peer in peers:
                    self.assertTrue(peer["closed"], "korvel kept the connection: %r" % peer)
                    self.assertLess(peer["seconds"], 15)
                    self.assertEqual(peer["goaway"][1], ENHANCE_YOUR_CALM)
                    self.assertLessEqual(len(peer["statuses"]), most_served, "streams admitted beyond the budget")
                    if shape == "mixed":
                        self.assertIn(REFUSED_STREAM, peer["resets"].values())
                # 4 MiB of budget and one header list in flight per connection,
                # with room for the allocator; without the budget each connection
                # held 490 MB.
                self.assertLess(peak - before, connections * 16 * MIB + 32 * MIB)
                self.assertLess(after - before, 24 * MIB, "memory was not given back")
                self.assertEqual(steady.failures, 0)
                self.assertLess(steady.longest(), STARVED, steady.summary())

    def test_idle_connections_hold_little(self):
        """Connections that were answered and now wait hold their TLS and HTTP/2
        state only: no buffers sized for what might come (a TLS stream with memory
        buffers of its own held 108 KiB for each), and a second or two after their
        last answer not the pages of libnghttp2's frame buffer and stream table."""
        srv = H2Server(self.crt, self.key)
        self.addCleanup(srv.stop)
        warm_up(srv.tls_port)  # the workers' own memory first
        before, peers = rss_kib(srv.pid), []
        self.addCleanup(lambda: [peer.close() for peer in peers])
        # Opened within 6 s, well inside the 10 s idle timeout that would close them.
        deadline = time.monotonic() + 6
        while len(peers) < 200 and time.monotonic() < deadline:
            peer = Peer(srv.tls_port)
            peers.append(peer)
            stream = peer.request("/json")
            self.assertTrue(peer.wait(lambda p: stream in p.ended, 10), "no answer on an idle-to-be connection")
        # Every connection has read its answer: each is idle now, and parks within
        # two ticks of its watch.
        busy = (rss_kib(srv.pid) - before) / len(peers)
        held = (rss_settled(srv.pid, before + IDLE_H2_KIB * len(peers), 4) - before) / len(peers)
        print("\n%d idle HTTP/2 connections: %.1f KiB each, %.1f KiB just after their answers" % (
            len(peers), held, busy))
        self.assertGreaterEqual(len(peers), 50, "too few connections opened to measure")
        self.assertTrue(all(peer.goaway is None for peer in peers), "a connection was closed before the measure")
        # 29.5 KiB now; 33.5 KiB before they gave back libnghttp2's pages, 43 KiB with
        # the frame buffer resident in full and room for output kept in each session.
        self.assertLess(held, IDLE_H2_KIB)

    def test_busy_connections_hold_little(self):
        """Connections that keep 10 streams in flight hold their TLS and HTTP/2 state
        and the streams being answered: no room for output that has gone out, no
        closed streams, and a small table of response fields."""
        srv = H2Server(self.crt, self.key)
        self.addCleanup(srv.stop)
        warm_up(srv.tls_port)
        connections = 200
        before = rss_kib(srv.pid)
        sampler = Sampler(srv.pid)
        p = subprocess.run(["h2load", "-n", str(connections * 100), "-c", str(connections), "-m", "10",
                            "https://127.0.0.1:%d/json" % srv.tls_port], capture_output=True, text=True, timeout=120)
        peak = sampler.stop()
        held = (peak - before) / connections
        print("\n%d busy HTTP/2 connections (10 streams each): %.1f KiB each at the peak" % (connections, held))
        self.assertIn("%d succeeded, 0 failed" % (connections * 100), p.stdout)
        # 42-45 KiB now; 55-59 KiB with the frame buffer resident and room for output
        # kept in each session; over 140 KiB with closed streams kept.
        self.assertLess(held, 64)


if __name__ == "__main__":
    unittest.main()
