"""HTTP/2 memory held by peers that read nothing: each connection sets its window
to 0, opens 70 streams of /headers with 64 KB of request headers (so 64 KB of
answer each, about the 4 MiB budget of a connection) and PINGs, which korvel
answers. With the process-wide bound on held memory low, korvel's RSS stays under
the bound and a fixed allowance, the connections holding the most are closed long
before the 10 s deadline of no write progress, the closes are counted on /metrics
and logged, and a steady client and h2load are served throughout. HOSTILE_LONG=1
runs the issue's 600 connections."""
import os
import re
import socket
import tempfile
import time
import unittest

from h2peer import INITIAL_WINDOW_SIZE, PingFrame, Attackers, H2Server, Peer, h2load, raw, warm_up
from harness import free_port
from steady import STARVED, SteadyClient, rss_kib, scaled
from test_h2_memory import Sampler
from tls import make_pair

MIB = 1024
BOUND_MIB = 8
STREAMS = 40
CLOSED_WITHIN = 5  # the bound closes holders within this; no progress closes them at 10 s
HOLD_SECONDS = 7  # an attacker gives up after this: a holder the bound leaves is not waited for
CLOSED = re.compile(rb"http2: closing connection from 127\.0\.0\.1:\d+ with GOAWAY ENHANCE_YOUR_CALM: "
                    rb"unsent responses held past the bound of all connections\n")


def holder(port):
    """One connection of the attack, reading nothing and PINGing until a send fails
    (korvel closed it) or HOLD_SECONDS; returns how long it held after its last
    stream, and whether korvel closed it."""
    peer = Peer(port, settings={INITIAL_WINDOW_SIZE: 0}, read=False, rcvbuf=4096)
    indexed = [("x-hold", "h" * 4000)] * 15
    for _ in range(STREAMS):
        peer.request("/headers", indexed + [("x-own", os.urandom(2000).hex())])
    sent = time.monotonic()
    ping = raw(PingFrame(0, b"p" * 8))
    # The PINGs keep the connection busy, as the attack does (every 5 s there); their
    # pace here is how soon a closed connection is seen (its reset fails a send).
    while time.monotonic() - sent < HOLD_SECONDS:
        if not peer.send(ping):
            return {"held": time.monotonic() - sent, "closed": True}
        time.sleep(0.25)
    peer.close()
    return {"held": HOLD_SECONDS, "closed": False}


def metric(port, name):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        page = b""
        while chunk := s.recv(65536):
            page += chunk
    m = re.search(rb"\n" + re.escape(name.encode()) + rb" (\d+)\n", page)
    return int(m.group(1)) if m else None


class H2HeldMemory(unittest.TestCase):
    def test_holders_past_the_bound_are_closed_while_others_are_served(self):
        crt, key = make_pair(tempfile.mkdtemp(prefix="korvel-hostile-"))
        admin = free_port()
        srv = H2Server(crt, key, ["-h2-held-memory-limit", "%dm" % BOUND_MIB, "-admin-bind", "127.0.0.1:%d" % admin])
        self.addCleanup(srv.stop)
        srv.wait_for(rb"Starting admin server listening on ")
        warm_up(srv.tls_port)
        connections = scaled(24, 600)
        before = rss_kib(srv.pid)
        sampler = Sampler(srv.pid)
        attackers = Attackers(connections, holder, srv.tls_port)
        with SteadyClient("127.0.0.1", srv.port) as steady:
            ok, failed, errored = h2load(srv.tls_port, requests=400)
            holders = attackers.result(HOLD_SECONDS + 60)
            steady.stop()
        peak = sampler.stop()
        closed = [h for h in holders if h["closed"] and h["held"] < CLOSED_WITHIN]
        counted = metric(admin, 'korvel_http2_connections_closed_total{reason="held_memory"}')
        print("\n%d holders, bound %d MiB: RSS %d KiB before, %d KiB peak; %d closed within %d s (longest held "
              "%.1f s), %s counted\n  steady client %s" % (
                  connections, BOUND_MIB, before, peak, len(closed), CLOSED_WITHIN,
                  max(h["held"] for h in holders), counted, steady.summary()))
        # Those left hold less than the bound's three quarters, 4.5 MB each.
        self.assertGreaterEqual(len(closed), connections - 2, holders)
        self.assertIsNotNone(counted, "no count of held-memory closes on /metrics")
        self.assertGreaterEqual(counted, len(closed))
        self.assertGreaterEqual(len(CLOSED.findall(bytes(srv.stderr))), len(closed))
        # The bound; each connection's own TLS and HTTP/2 state and the request it is
        # reading, below the step that the bound counts in; what libnghttp2 and the
        # allocator hold beside. Without the bound 24 holders took 104 MiB more,
        # with it 20-24 MiB (600 holders: 66 MiB).
        self.assertLess(peak - before, BOUND_MIB * MIB + 48 * MIB + connections * 64)
        self.assertEqual((ok, failed, errored), (400, 0, 0))
        self.assertEqual(steady.failures, 0)
        self.assertLess(steady.longest(), STARVED, steady.summary())


if __name__ == "__main__":
    unittest.main()
