"""Clients that try to hold a reload: a half-open HTTP/2 stream on the TLS port and a
slow HTTP/1 client on the plain port, each on the old instance while SIGHUP restarts
the listeners. No connection attempt to either port may be refused meanwhile, the
steady client goes on being answered, and a SIGTERM while the old instance still
drains ends the process within the connection deadline, with the shutdown's lines.
"""
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import unittest

from steady import SteadyClient, scaled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import ConnectLoop, TestCase, free_port  # noqa: E402
from tls import make_pair  # noqa: E402

try:
    import h2.config
    import h2.connection
except ImportError:  # Debian's python3-h2, through /usr/bin/python3
    h2 = None

# The longest connection deadline (read and write timeouts are 10 s), which bounds a
# shutdown, plus room for a loaded machine.
SHUTDOWN_BOUND = 10 + 4
LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def lines(proc):
    return [LINE.sub("", l) for l in bytes(proc.stderr).decode().splitlines()]


def half_open_h2_stream(port):
    """A TLS connection speaking HTTP/2 with one stream whose request never ends: its
    headers are sent without END_STREAM and no body follows."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    assert sock.selected_alpn_protocol() == "h2"
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":scheme", "https"), (":authority", "127.0.0.1"),
                          (":path", "/json"), ("content-length", "100")])
    conn.send_data(1, b"x" * 10)
    sock.sendall(conn.data_to_send())
    sock.recv(65536)  # the server's SETTINGS: the connection is up
    return sock


class ReloadHold(TestCase):
    def reload_while_held(self, srv, port, probe_request):
        """Sends SIGHUP with the hold in place and probes `port` until the fresh
        instance has served for a while; returns the probes' counts."""
        with ConnectLoop(port, request=probe_request, pause=0.02) as probes, \
                SteadyClient("127.0.0.1", srv.port, max_seconds=60) as steady:
            time.sleep(0.3)
            srv.signal(signal.SIGHUP)
            srv.wait_count(b"Starting T", 3, timeout=10)  # both fresh instances started
            time.sleep(scaled(2, 8))
        print("\n%s; probes of port %d: %s" % (steady.summary(), port, probes.counts))
        self.assertEqual(probes.counts["refused"], 0, probes.counts)
        self.assertEqual(probes.counts["unanswered"], 0, probes.counts)
        self.assertGreater(sum(probes.counts.values()), 20, probes.counts)
        self.assertEqual(steady.failures, 0, steady.summary())
        return probes.counts

    def start(self):
        crt, key = make_pair()
        tls_port = free_port()
        srv = self.server(["-tls-bind", "127.0.0.1:%d" % tls_port, "-tls-crt", crt, "-tls-key", key])
        srv.wait_for(rb"Starting TLS server listening on ")
        return srv, tls_port

    def sigterm(self, srv):
        """SIGTERM while the old instance drains: the seconds until the process ended."""
        start = time.monotonic()
        srv.signal(signal.SIGTERM)
        code = srv.wait(timeout=SHUTDOWN_BOUND + 20)
        took = time.monotonic() - start
        print("SIGTERM during the drain ended the process in %.2f s" % took)
        self.assertEqual(code, 0)
        self.assertLess(took, SHUTDOWN_BOUND)
        return took

    @unittest.skipIf(h2 is None, "needs python3-h2")
    def test_half_open_http2_stream(self):
        srv, tls_port = self.start()
        held = half_open_h2_stream(tls_port)
        self.addCleanup(held.close)
        self.reload_while_held(srv, tls_port, None)
        self.sigterm(srv)
        after = lines(srv)[lines(srv).index("Shutting down..."):]
        self.assertEqual(after[:3], ["Shutting down...", "Stopping TCP server...", "Stopping TLS server..."])
        self.assertEqual(after[-1], "Closing dbs...")
        self.assertTrue(set(after[3:-1]) <= {"TLS server forced to shutdown: context deadline exceeded"}, after)

    def test_slow_http1_client(self):
        srv, _ = self.start()
        slow = srv.connect(timeout=30)
        self.addCleanup(slow.close)
        # A request head that comes a few bytes every half second: the old instance
        # waits for it up to the read deadline.
        slow.sendall(b"GET /json HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.5):
                try:
                    slow.sendall(b"aaaa")
                except OSError:
                    return
        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        try:
            self.reload_while_held(srv, srv.port, b"GET /client-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        finally:
            stop.set()
            t.join(5)
        self.sigterm(srv)
        self.assertIn("Closing dbs...", lines(srv))


if __name__ == "__main__":
    unittest.main()
