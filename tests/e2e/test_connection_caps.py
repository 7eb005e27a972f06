"""-max-connections and -max-connections-per-client on the real binary: a plain
connection past a cap gets a fixed 503 with Connection: close and is closed, a TLS one
(HTTP/2 or HTTP/1.1) is closed without a handshake; another client address is served;
a slot given back admits again; a reload's draining connections still count; behind
-proxy-protocol the PROXY header's source is the client; the admin listener answers
while capped; refusals are counted on /metrics and logged once a second."""
import re
import signal
import socket
import ssl
import subprocess
import time

from harness import Process, TestCase, fixture, free_port, read_all
from test_admin import admin_get, metric
from test_tls import TlsServer
from tls import make_pair

REFUSAL = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"Connection: close\r\nContent-Length: 24\r\n\r\n503 too many connections")
REQUEST = b"GET / HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\n\r\n"


def metrics(admin):
    return admin_get(admin, "/metrics")[2].decode()


def open_connections(admin):
    page = metrics(admin)
    return sum(metric(page, "korvel_open_connections", '{listener="%s",protocol="%s"}' % lp) or 0
               for lp in (("tcp", "http1"), ("tls", "http1_tls"), ("tls", "h2")))


def wait_open(admin, count):
    """Waits until the public listeners hold `count` connections: those a test closed
    have gone, and their slots with them."""
    deadline = time.monotonic() + 10
    while True:
        if open_connections(admin) == count:
            return
        if time.monotonic() > deadline:
            raise AssertionError("open connections never reached %d" % count)
        time.sleep(0.02)


def held(port, source="127.0.0.1", prefix=b""):
    """A connection from `source` that has been answered 200 and stays open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    s.sendall(prefix + REQUEST)
    answer = s.recv(4096)
    if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
        s.close()
        raise AssertionError("not served: %r" % answer)
    return s


def refused(port, source="127.0.0.1", prefix=b""):
    """What a connection from `source` gets without sending a request, to its close."""
    with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)) as s:
        if prefix:
            s.sendall(prefix)
        return read_all(s)


def wait_refusals_logged(srv, cap, count):
    """Waits until the report lines of `cap` ("-max-connections 3") sum to `count`
    refusals: one line a second at most, so a slow run may split them."""
    line = re.compile(rb"http: Refused (\d+) connections? over %s in the last second\n" % re.escape(cap.encode()))
    deadline = time.monotonic() + 10
    while True:
        logged = sum(int(n) for n in line.findall(bytes(srv.stderr)))
        if logged >= count or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if logged != count:
        raise AssertionError("%d refusals over %s logged, not %d: %r" % (logged, cap, count, bytes(srv.stderr)))


def proxy_v1(source):
    return ("PROXY TCP4 %s 127.0.0.1 40000 80\r\n" % source).encode()


def ready(srv, admin):
    """Waits until every listener accepts, asking the admin listener alone: a probe of a
    public listener would hold a slot for a moment."""
    srv.wait_for(rb"Starting admin server")
    deadline = time.monotonic() + 10
    while True:
        try:
            if admin_get(admin, "/readyz")[0] == 200:
                return
        except ConnectionRefusedError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("korvel never got ready")
        time.sleep(0.02)


class ConnectionCaps(TestCase):
    def capped(self, *flags):
        admin, port = free_port(), free_port()
        srv = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", "127.0.0.1:%d" % port,
                       "-admin-bind", "127.0.0.1:%d" % admin] + list(flags))
        self.addCleanup(srv.stop)
        srv.port = port
        ready(srv, admin)
        return srv, admin

    def test_http1_past_each_cap_gets_503_until_a_slot_is_free(self):
        srv, admin = self.capped("-max-connections", "3", "-max-connections-per-client", "2")
        a = [held(srv.port, "127.0.0.2"), held(srv.port, "127.0.0.2")]
        self.assertEqual(refused(srv.port, "127.0.0.2"), REFUSAL)  # its own cap
        b = held(srv.port, "127.0.0.3")  # another address is served
        self.assertEqual(refused(srv.port, "127.0.0.3"), REFUSAL)  # the total cap
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.4",
                              "http://127.0.0.1:%d/" % srv.port], capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"503")
        self.assertEqual(admin_get(admin, "/healthz")[:3:2], (200, b"ok"))
        wait_refusals_logged(srv, "-max-connections 3", 2)
        wait_refusals_logged(srv, "-max-connections-per-client 2", 1)
        page = metrics(admin)
        self.assertEqual(metric(page, "korvel_connections_over_cap_total", '{cap="max_connections"}'), 2)
        self.assertEqual(metric(page, "korvel_connections_over_cap_total", '{cap="max_connections_per_client"}'), 1)
        # A connection that ends gives its slot back to its address and to the total.
        a.pop().close()
        wait_open(admin, 2)
        a.append(held(srv.port, "127.0.0.2"))
        self.assertEqual(refused(srv.port, "127.0.0.2"), REFUSAL)
        for s in a + [b]:
            s.close()

    def test_draining_connections_of_a_reload_still_count(self):
        srv, admin = self.capped("-max-connections", "1")
        page = metrics(admin)
        self.assertEqual(metric(page, "korvel_connections_over_cap_total", '{cap="max_connections"}'), 0)
        self.assertIsNone(metric(page, "korvel_connections_over_cap_total", '{cap="max_connections_per_client"}'))
        busy = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        self.addCleanup(busy.close)
        busy.sendall(REQUEST[:16])  # a request begun: the reload lets it finish
        wait_open(admin, 1)
        srv.signal(signal.SIGHUP)
        srv.wait_for(rb"(?s)Closing dbs.*Starting admin server")
        self.assertEqual(refused(srv.port), REFUSAL)
        busy.sendall(REQUEST[16:])
        self.assertIn(b"\r\nConnection: close\r\n", read_all(busy))
        wait_open(admin, 0)
        held(srv.port).close()

    def test_tls_and_http2_past_the_cap_are_closed_without_a_handshake(self):
        crt, key = make_pair()
        admin = free_port()
        srv = TlsServer(crt, key, ["-max-connections", "1", "-admin-bind", "127.0.0.1:%d" % admin])
        self.addCleanup(srv.stop)
        ready(srv, admin)
        context = ssl.create_default_context(cafile=crt)
        context.check_hostname = False
        context.set_alpn_protocols(["h2", "http/1.1"])

        def handshake():
            raw = socket.create_connection(("127.0.0.1", srv.tls_port), timeout=5)
            return context.wrap_socket(raw, server_hostname="localhost")

        h2 = handshake()
        self.assertEqual(h2.selected_alpn_protocol(), "h2")
        wait_open(admin, 1)
        for protocols in (["h2"], ["http/1.1"]):
            context.set_alpn_protocols(protocols)
            with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
                handshake().close()
        self.assertEqual(refused(srv.port), REFUSAL)  # the plain listener shares the cap
        out = subprocess.run(["curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_code}",
                              "https://127.0.0.1:%d/" % srv.tls_port], capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"000")
        wait_refusals_logged(srv, "-max-connections 1", 4)
        page = metrics(admin)
        self.assertEqual(metric(page, "korvel_tls_handshake_failures_total", '{listener="tls"}'), 0)
        self.assertNotIn(b"TLS handshake error", bytes(srv.stderr))
        h2.close()
        wait_open(admin, 0)
        out = subprocess.run(["curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                              "https://127.0.0.1:%d/" % srv.tls_port], capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"2 200")

    def test_behind_proxy_protocol_the_header_source_is_the_client(self):
        srv, admin = self.capped("-proxy-protocol", "-trusted-proxies", "127.0.0.1",
                                 "-max-connections-per-client", "1")
        # Every connection comes from the proxy; each PROXY source has a slot of its own.
        first = held(srv.port, prefix=proxy_v1("198.51.100.7"))
        second = held(srv.port, prefix=proxy_v1("198.51.100.8"))
        self.assertEqual(refused(srv.port, prefix=proxy_v1("198.51.100.7")), REFUSAL)
        srv.wait_for(rb"http: Refused 1 connection over -max-connections-per-client 1 in the last second\n")
        self.assertIsNone(metric(metrics(admin), "korvel_connections_over_cap_total", '{cap="max_connections"}'))
        first.close()
        second.close()

