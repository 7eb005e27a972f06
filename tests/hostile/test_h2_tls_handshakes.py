"""Pending TLS handshakes on the HTTP/2 port: thousands of connections that send
nothing, or a ClientHello and then nothing, must hold little memory each while they
wait, and what they held must go back to the system once they are gone."""
import socket
import ssl
import tempfile
import time
import unittest

from h2peer import H2Server, curl_h2, h2load, tls_context
from steady import SteadyClient, cpu_seconds, rss_kib, scaled
from tls import make_pair


def client_hello():
    """The first flight of a TLS client offering h2."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_context().wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def open_pending(port, count, hello):
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if hello:
            s.sendall(hello)
        sockets.append(s)
    return sockets


class H2TlsHandshakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.crt, cls.key = make_pair(tempfile.mkdtemp(prefix="korvel-hostile-"))

    def test_pending_handshakes_hold_little_and_give_it_back(self):
        srv = H2Server(self.crt, self.key)
        self.addCleanup(srv.stop)
        count = scaled(1000, 2000)
        h2load(srv.tls_port, requests=400)  # warm the workers up first
        # (shape, first bytes, most KiB a waiting connection may hold)
        shapes = [("silent", b"", 24), ("ClientHello, then silent", client_hello(), 128)]
        for name, hello, most in shapes:
            with self.subTest(name):
                before, cpu_before = rss_kib(srv.pid), cpu_seconds(srv.pid)
                with SteadyClient("127.0.0.1", srv.port) as steady:
                    sockets = open_pending(srv.tls_port, count, hello)
                    time.sleep(1)
                    during = rss_kib(srv.pid)
                    self.assertEqual(curl_h2(srv.tls_port), "2 200")
                    for s in sockets:
                        s.close()
                    time.sleep(2.5)  # the close, then the trim a second after the last one
                    steady.stop()
                after = rss_kib(srv.pid)
                print("\n%d pending TLS handshakes (%s): RSS %d KiB before, %d KiB during (%.1f KiB each), "
                      "%d KiB after; CPU %.2f s; %s" % (
                          count, name, before, during, (during - before) / count, after,
                          cpu_seconds(srv.pid) - cpu_before, steady.summary()))
                self.assertLess((during - before) / count, most)
                self.assertLess(after - before, 8 * 1024, "memory was not given back")
                self.assertEqual(steady.failures, 0)
                self.assertLess(steady.percentile(99), 0.5)


if __name__ == "__main__":
    unittest.main()
