"""The graceful exit on the real binary: prompt on an idle server (an HTTP/2 client
that has just left included), every held access-log line written, nothing left for a
leak check (run in the sanitizer builds too), and no hang when a handler holds a
worker past the shutdown bound.
"""
import os
import re
import signal
import socket
import ssl
import tempfile
import time
import unittest

from harness import Process, TestCase, fixture, free_port
from tls import make_pair

try:
    import h2.config
    import h2.connection
    import h2.events
except ImportError:  # Debian's python3-h2, through /usr/bin/python3
    h2 = None

SANITIZED = bool(os.environ.get("KORVEL_SANITIZED"))
# From SIGTERM to the end of an idle process. The exit itself takes a few
# milliseconds; the rest is room for a loaded machine.
IDLE_EXIT_BOUND = 0.8
# The longest connection deadline (read and write timeouts are 10 s), which bounds a
# shutdown, plus room for a loaded machine.
SHUTDOWN_BOUND = 10 + 4
# What a sanitizer writes when it finds a fault, a leak among them.
SANITIZER_REPORT = re.compile(rb"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|WARNING: ThreadSanitizer")


def ask(port, path, agent="curl/8.0"):
    """One request on its own connection; returns the status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUser-Agent: %s\r\nConnection: close\r\n\r\n"
                   % (path, agent)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data.split(b"\r\n", 1)[0]
            data += chunk


class Shutdown(TestCase):
    def start(self, extra=(), env=None):
        port = free_port()
        p = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                     "-bind", "127.0.0.1:%d" % port] + list(extra), env=env)
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting TCP server listening on ")
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "korvel is not listening")
                time.sleep(0.02)
        return p, port

    def sigterm(self, p, timeout):
        """SIGTERM; the exit status and the seconds until the process had ended."""
        start = time.monotonic()
        p.signal(signal.SIGTERM)
        code = p.proc.wait(timeout=timeout)
        took = time.monotonic() - start
        p.wait()
        return code, took

    def assert_clean_end(self, p):
        self.assertIsNone(SANITIZER_REPORT.search(bytes(p.stderr)), bytes(p.stderr)[-3000:])
        self.assertTrue(bytes(p.stderr).endswith(b" Closing dbs...\n"), bytes(p.stderr)[-500:])

    def test_an_idle_server_ends_promptly(self):
        # Every thread that runs in the background: the workers holding lines, the
        # database watch, the admin listener, the memory trim a closed connection asks for.
        p, port = self.start(["-access-log-buffer", "64k", "-watch-databases",
                              "-admin-bind", "127.0.0.1:%d" % free_port()])
        self.assertEqual(ask(port, "/json"), b"HTTP/1.1 200 OK")
        time.sleep(0.3)  # idle: the connection has closed, the trim is waiting
        code, took = self.sigterm(p, timeout=30)
        print("\nSIGTERM on an idle server: exit after %.3f s" % took)
        self.assertEqual(code, 0)
        self.assert_clean_end(p)
        if not SANITIZED:  # a sanitizer's own exit work takes longer by design
            self.assertLess(took, IDLE_EXIT_BOUND)

    @unittest.skipIf(h2 is None, "needs python3-h2")
    def test_an_http2_client_that_has_just_left_does_not_hold_the_exit(self):
        # After the last GOAWAY the server pauses before it closes, so that the peer
        # reads it; a peer that has closed its side has read it, and ends the pause.
        crt, key = make_pair()
        tls_port = free_port()
        p, _ = self.start(["-tls-bind", "127.0.0.1:%d" % tls_port, "-tls-crt", crt, "-tls-key", key])
        p.wait_for(rb"Starting TLS server listening on ")
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        sock = context.wrap_socket(socket.create_connection(("127.0.0.1", tls_port), timeout=10))
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "x"), (":path", "/json")],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        ended = False
        while not ended:
            data = sock.recv(65536)
            self.assertTrue(data, "the server closed before its answer")
            ended = any(isinstance(e, h2.events.StreamEnded) for e in conn.receive_data(data))
        conn.close_connection()
        sock.sendall(conn.data_to_send())
        time.sleep(0.05)  # the server has its GOAWAY and pauses
        sock.close()
        time.sleep(0.05)
        code, took = self.sigterm(p, timeout=30)
        print("\nSIGTERM just after an HTTP/2 client left: exit after %.3f s" % took)
        self.assertEqual(code, 0)
        self.assert_clean_end(p)
        if not SANITIZED:
            self.assertLess(took, IDLE_EXIT_BOUND)

    def test_a_graceful_exit_writes_every_held_line_and_leaves_nothing(self):
        p, port = self.start(["-access-log-buffer", "64k"])
        for i in range(20):
            self.assertEqual(ask(port, "/json?n=%d" % i), b"HTTP/1.1 200 OK")
        code, _ = self.sigterm(p, timeout=60)
        self.assertEqual(code, 0)  # a leak report would end it with the sanitizer's status
        self.assert_clean_end(p)
        logged = [l for l in bytes(p.stdout).splitlines() if b'"GET /json?n=' in l]
        self.assertEqual(len(logged), 20, bytes(p.stdout)[-2000:])

    def test_a_handler_holding_a_worker_does_not_hold_the_exit(self):
        # In debug mode the page is read for every request: from a FIFO whose writer
        # never writes, the read holds its worker until the process ends.
        fifo = os.path.join(tempfile.mkdtemp(), "page.html")
        os.mkfifo(fifo)
        p, port = self.start(["-template", fifo, "-access-log-buffer", "64k"], env={"KORVEL_MODE": "debug"})
        self.assertEqual(ask(port, "/json"), b"HTTP/1.1 200 OK")
        held = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.addCleanup(held.close)
        held.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\n\r\n")
        # The worker is in the handler once it has the FIFO open: only then does a
        # writer's non-blocking open succeed. The writer stays open and silent.
        deadline = time.monotonic() + 10
        while True:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the handler never opened the page")
                time.sleep(0.01)
        self.addCleanup(os.close, writer)
        code, took = self.sigterm(p, timeout=SHUTDOWN_BOUND + 20)
        print("\nSIGTERM with a worker held: exit after %.2f s" % took)
        self.assertEqual(code, 0)
        self.assertLess(took, SHUTDOWN_BOUND)
        lines = [re.sub(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", b"", l) for l in bytes(p.stderr).splitlines()]
        self.assertEqual(lines[-3:], [b"Stopping TCP server...", b"TCP server forced to shutdown: context deadline exceeded",
                                      b"Closing dbs..."])
        # The free workers still write what they held.
        self.assertIn(b'"GET /json ', bytes(p.stdout))


if __name__ == "__main__":
    unittest.main()
