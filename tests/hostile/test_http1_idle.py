"""Idle HTTP/1 keep-alive connections, as a public instance holds most of the time
and as an attacker opens by the thousand: each answered connection that waits for
its next request holds about its socket's worth of memory, wakes when the client
sends again, and leaves nothing behind once closed.
"""
import os
import resource
import socket
import sys
import time
import unittest

from steady import answered, rss_kib, scaled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import TestCase  # noqa: E402

REQUEST = b"GET /json HTTP/1.1\r\nHost: x\r\n\r\n"
# Per connection, once it waits: its state, its timer's and its socket's (about 0.7 KiB),
# the socket's reactor entry (0.2 KiB); with its buffers and coroutine held it was 8.3 KiB.
MAX_KIB_PER_CONNECTION = 1.25
# Per worker: what each malloc arena keeps at its top and in its caches.
MAX_KIB_PER_WORKER = 256
# What may stay once the connections are closed, beyond the figure before them.
MAX_KEPT_KIB = 5 * 1024


def rss_below(pid, goal_kib, seconds):
    """RSS as soon as it is below `goal_kib`, or the last figure after `seconds`."""
    deadline = time.monotonic() + seconds
    now = rss_kib(pid)
    while now >= goal_kib and time.monotonic() < deadline:
        time.sleep(0.1)
        now = rss_kib(pid)
    return now


class IdleConnections(TestCase):
    def test_idle_connections_hold_little_and_wake(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        count = min(scaled(2000, 15000), hard - 200)
        self.assertGreater(count, 500, "too few descriptors to measure")
        srv = self.server()
        for _ in range(200):  # the workers' own memory first
            with srv.connect() as s:
                s.sendall(REQUEST)
                self.assertTrue(answered(s))
        time.sleep(1)
        before = rss_kib(srv.pid)
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(count):
            s = srv.connect(timeout=10)
            s.sendall(REQUEST)
            socks.append(s)
        self.assertTrue(all(answered(s) for s in socks), "a connection was not answered")
        workers = len(os.sched_getaffinity(0))
        bound = before + count * MAX_KIB_PER_CONNECTION + workers * MAX_KIB_PER_WORKER
        # Parked within a second or two of their answers, their memory back a second
        # later; measured, and woken, well within the 10 s after which korvel closes
        # an idle connection.
        held = rss_below(srv.pid, bound, 5)
        report = "%d idle connections: %.2f KiB each above %d KiB (%d workers)" % (
            count, (held - before) / count, before, workers)
        print("\n" + report, file=sys.stderr)
        self.assertLess(held, bound, report)
        for s in socks:
            s.sendall(REQUEST)
        self.assertTrue(all(answered(s) for s in socks), "a waiting connection did not wake")
        for s in socks:
            s.close()
        after = rss_below(srv.pid, before + MAX_KEPT_KIB, 10)
        print("after they closed: %+d KiB" % (after - before), file=sys.stderr)
        self.assertLess(after - before, MAX_KEPT_KIB, "memory was not given back")
        self.assertIsNone(srv.proc.poll())


if __name__ == "__main__":
    unittest.main()
