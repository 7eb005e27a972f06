"""Idle connections beyond the open-files limit: korvel raises its soft limit to the
hard one, stops accepting on the public listeners before the descriptors it keeps in
reserve are reached, answers on the admin listener throughout, reloads on SIGHUP
(both databases and the key pair opened anew) and serves the clients waiting in the
backlog once descriptors free up, without spinning on accept meanwhile.
"""
import os
import resource
import signal
import socket
import sys
import time
import unittest

from steady import cpu_seconds, scaled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import TestCase, free_port, parse_response, read_all  # noqa: E402
from tls import make_pair  # noqa: E402

SOFT, HARD = 128, 256
# Beyond the hard limit: korvel cannot take them all whatever it does.
FLOOD = scaled(400, 2000)


def limited():
    resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT, HARD))


def soft_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        return int(next(l for l in f if l.startswith("Max open files")).split()[3])


class DescriptorExhaustion(TestCase):
    def ask(self, port, path):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
            return parse_response(read_all(s))

    def test_idle_flood_beyond_the_limit_then_reload(self):
        crt, key = make_pair()
        admin = free_port()
        srv = self.server(["-admin-bind", "127.0.0.1:%d" % admin, "-tls-bind", "127.0.0.1:%d" % free_port(),
                           "-tls-crt", crt, "-tls-key", key], preexec_fn=limited)
        srv.wait_for(rb"Starting admin server listening on ")
        self.assertEqual(soft_limit(srv.pid), HARD)

        flood = []
        self.addCleanup(lambda: [s.close() for s in flood])
        for _ in range(FLOOD):
            s = socket.socket()
            s.settimeout(5)
            s.connect((srv.host, srv.port))  # the kernel's backlog takes what korvel does not
            flood.append(s)
        srv.wait_for(rb"http: Accept paused on 127\.0\.0\.1:%d: " % srv.port)
        open_fds = len(os.listdir("/proc/%d/fd" % srv.pid))
        self.assertLess(open_fds, HARD - 40, "korvel went into its reserve")

        # Paused, korvel does not spin on the connections waiting in the backlog.
        before = cpu_seconds(srv.pid)
        for _ in range(20):
            self.assertEqual(self.ask(admin, "/healthz")[0], 200)
            time.sleep(0.025)
        spent = cpu_seconds(srv.pid) - before
        self.assertLess(spent, 0.3, "%.2f s of CPU while paused" % spent)

        srv.signal(signal.SIGHUP)
        srv.wait_count(b"Starting admin server listening on ", 2)
        srv.wait_count(b"has been loaded", 4)
        self.assertIsNone(srv.proc.poll(), bytes(srv.stderr)[-2000:])
        self.assertNotIn(b"too many open files", bytes(srv.stderr))
        self.assertEqual(self.ask(admin, "/healthz")[0], 200)
        # The reload closed the idle connections of the old instance; the fresh one
        # took those waiting in the backlog until it paused in turn.
        srv.wait_count(b"http: Accept paused on 127.0.0.1:%d: " % srv.port, 2)

        # As the clients go, the fresh instance wakes, serves the rest of the backlog,
        # and then a new client.
        for s in flood:
            s.close()
        flood.clear()
        self.assertEqual(self.ask(srv.port, "/client-port")[0], 200)
        self.assertEqual(self.ask(admin, "/readyz")[0], 200)


if __name__ == "__main__":
    unittest.main()
