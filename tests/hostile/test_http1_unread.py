"""HTTP/1 clients that never read: each sends pipelined requests whose answers are
about 1 MB (a /headers request with a 1 MB head) and reads nothing. What korvel holds
for such a connection is bounded, the steady client stays answered meanwhile, and the
memory goes back to the system once the clients are gone.
"""
import os
import select
import socket
import sys
import time
import unittest

from steady import SteadyClient, rss_kib, cpu_seconds, scaled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import TestCase  # noqa: E402

BIG_HEAD = b"GET /headers HTTP/1.1\r\nHost: x\r\nX-Big: " + b"x" * 1000000 + b"\r\n\r\n"
CLIENTS = 100
PIPELINED = 6
# Each connection pins the request being answered and its answer (about 1 MB each):
# the request is logged, and dumped on a broken connection, once the answer has gone.
# With the allocator's slack that is up to about 2.7 MB; four copies (the fault this
# guards against) made it 4.1 MB.
MAX_KIB_PER_CLIENT = 3000
# What may stay after the clients left, beyond the figure before the attack.
MAX_KEPT_KIB = 40 * 1024


def unread_clients(srv, count, pipelined, seconds=10):
    """`count` connections that each send `pipelined` big heads, as far as korvel
    takes them within `seconds`, and never read (a 4 KiB receive buffer each)."""
    socks, pending = [], {}
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((srv.host, srv.port))
        s.setblocking(False)
        socks.append(s)
        pending[s] = memoryview(BIG_HEAD * pipelined)
    deadline = time.monotonic() + seconds
    while pending and time.monotonic() < deadline:
        _, writable, _ = select.select([], list(pending), [], 0.2)
        for s in writable:
            try:
                pending[s] = pending[s][s.send(pending[s]):]
            except BlockingIOError:
                continue
            if not pending[s]:
                del pending[s]
    return socks


def settled_rss(pid, seconds=3.0):
    """RSS once it stops changing by more than 1 MiB a quarter second, within `seconds`."""
    last, deadline = rss_kib(pid), time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = rss_kib(pid)
        if abs(now - last) < 1024:
            return now
        last = now
    return last


def given_back_rss(pid, goal_kib, seconds=15.0):
    """RSS once it is below `goal_kib`, or the settled figure after `seconds`: the
    connections end and memory goes back to the system a little later, later still
    on a loaded machine."""
    deadline = time.monotonic() + seconds
    now = settled_rss(pid)
    while now >= goal_kib and time.monotonic() < deadline:
        time.sleep(0.5)
        now = settled_rss(pid)
    return now


class UnreadPipelines(TestCase):
    def test_memory_is_bounded_and_given_back(self):
        srv = self.server()
        rounds = scaled(1, 3)
        with SteadyClient(srv.host, srv.port) as steady:
            time.sleep(0.5)
            before = settled_rss(srv.pid)
            figures = []
            for _ in range(rounds):
                cpu = cpu_seconds(srv.pid)
                socks = unread_clients(srv, CLIENTS, PIPELINED)
                during = settled_rss(srv.pid)
                for s in socks:
                    s.close()  # unread bytes: each close is a reset
                after = given_back_rss(srv.pid, before + MAX_KEPT_KIB)
                figures.append((during, after, cpu_seconds(srv.pid) - cpu))
        report = "RSS before %d MiB; %s; %s" % (before // 1024, "; ".join(
            "during %d MiB, after %d MiB, CPU %.2f s" % (d // 1024, a // 1024, c) for d, a, c in figures),
            steady.summary())
        print(report, file=sys.stderr)
        self.assertIsNone(srv.proc.poll())
        for during, after, _ in figures:
            self.assertLess(during - before, CLIENTS * MAX_KIB_PER_CLIENT, report)
            self.assertLess(after - before, MAX_KEPT_KIB, report)
        self.assertEqual(steady.failures, 0, report)
        self.assertLess(steady.percentile(99), 1.0, report)  # generous: a loaded 2-core machine


if __name__ == "__main__":
    unittest.main()
