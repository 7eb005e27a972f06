"""The admin listener on the real binary: liveness, readiness and metrics on an address
of their own, no access-log line for them, restarted on SIGHUP, the public listeners'
deadlines, and nothing of it without -admin-bind."""
import os
import re
import signal
import socket
import time

from harness import Process, TestCase, fixture, free_port, parse_response, read_all, run


def admin_get(port, path, method="GET"):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n" % (method, path)).encode())
        return parse_response(read_all(s))


def metric(page, name, labels=""):
    """The value of one sample of the exposition, or None."""
    m = re.search(r"(?m)^%s%s (\S+)$" % (re.escape(name), re.escape(labels)), page)
    return float(m.group(1)) if m else None


class Admin(TestCase):
    def admin_server(self, extra=()):
        return self.admin_server_of(extra)

    def admin_server_of(self, extra=(), **kwargs):
        port = free_port()
        srv = self.server(["-admin-bind", "127.0.0.1:%d" % port] + list(extra), **kwargs)
        self.version = re.search(rb"korvel version (\S+)", run(["-version"])[1]).group(1)
        srv.wait_for(rb"Starting admin server listening on 127.0.0.1:%d \(korvel %s\)\n" % (port, re.escape(self.version)))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        return srv, port

    def test_answers(self):
        srv, port = self.admin_server()
        cases = [  # method, path, status, content type, body
            ("GET", "/healthz", 200, "text/plain; charset=utf-8", b"ok"),
            ("HEAD", "/healthz", 200, "text/plain; charset=utf-8", b""),
            ("GET", "/readyz", 200, "text/plain; charset=utf-8", b"ok"),
            ("GET", "/json", 404, "text/plain", b"404 page not found"),
            ("POST", "/healthz", 404, "text/plain", b"404 page not found"),
        ]
        for method, path, status, ctype, body in cases:
            with self.subTest(method=method, path=path):
                got = admin_get(port, path, method)
                self.assertEqual((got[0], got[1]["content-type"], got[2]), (status, ctype, body))
        status, headers, page = admin_get(port, "/metrics")
        self.assertEqual((status, headers["content-type"]), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertIn(b"# TYPE korvel_http_requests_total counter\n", page)
        self.assertIn(b'\nkorvel_build_info{version="%s"} 1\n' % self.version, page)
        self.assertNotIn(b"korvel_connections_over_cap_total", page)  # only with a connection cap
        # -h2-held-memory-limit auto: a quarter of the memory korvel may use, which is
        # at most the machine's.
        bound = metric(page.decode(), "korvel_http2_held_memory_limit_bytes")
        self.assertTrue(bound and bound <= os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 4, bound)
        # The public routes are untouched, and the admin requests left no access-log line.
        got = srv.get("/healthz")  # the header route, for a header that is not there
        self.assertEqual((got[0], got[2]), (404, b"Not Found"))
        srv.wait_for(rb'"GET /healthz HTTP/1.1" 404 9 ', stream="stdout")
        self.assertEqual(bytes(srv.stdout).count(b"\n"), 1)

    def test_counts_requests_and_reloads(self):
        srv, port = self.admin_server()
        for path in ["/json"] * 5 + ["/geo/city", "/x/y/z", "/json/"]:
            srv.get(path)
        srv.get("/json", method="HEAD")
        page = admin_get(port, "/metrics")[2].decode()
        req = "korvel_http_requests_total"
        self.assertEqual(metric(page, req, '{route="/json",status_class="2xx",protocol="HTTP/1.1"}'), 6)
        self.assertEqual(metric(page, req, '{route="/geo/:field",status_class="2xx",protocol="HTTP/1.1"}'), 1)
        self.assertEqual(metric(page, req, '{route="none",status_class="4xx",protocol="HTTP/1.1"}'), 1)
        self.assertEqual(metric(page, req, '{route="redirect",status_class="3xx",protocol="HTTP/1.1"}'), 1)
        self.assertEqual(metric(page, "korvel_http_request_duration_seconds_count"), 9)
        self.assertEqual(metric(page, "korvel_db_lookups_total", '{database="city"}'), 7)
        self.assertEqual(metric(page, "korvel_db_nodes", '{database="city"}') > 0, True)
        self.assertGreaterEqual(metric(page, "korvel_connections_accepted_total", '{listener="tcp"}'), 9)
        self.assertGreater(metric(page, "process_resident_memory_bytes"), 0)

        srv.signal(signal.SIGHUP)
        srv.wait_for(rb"Stopping admin server...")
        srv.wait_count(b"Starting admin server listening on ", 2)
        deadline = time.monotonic() + 15
        while True:  # the fresh admin instance may still be opening its socket
            try:
                page = admin_get(port, "/metrics")[2].decode()
                if metric(page, "korvel_reloads_total", '{outcome="success"}') == 1:
                    break
            except ConnectionRefusedError:
                pass
            if time.monotonic() > deadline:
                self.fail("no reload counted: %s" % page[-500:])
            time.sleep(0.05)
        # Counts survive the restart of the listeners.
        self.assertEqual(metric(page, req, '{route="/json",status_class="2xx",protocol="HTTP/1.1"}'), 6)

    def test_idle_connection_closed_by_the_read_deadline(self):
        _, port = self.admin_server()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            start = time.monotonic()
            self.assertEqual(s.recv(1), b"")  # closed, never answered
            self.assertGreater(time.monotonic() - start, 8)

    def test_misconfiguration_that_serves_nothing_or_empty_answers(self):
        # No public listener: alive, but not ready, with the reason.
        port = free_port()
        proc = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind=",
                        "-admin-bind", "127.0.0.1:%d" % port])
        self.addCleanup(proc.stop)
        proc.wait_for(rb"Starting admin server listening on ")
        deadline = time.monotonic() + 10
        while True:
            try:
                ready = admin_get(port, "/readyz")
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
        self.assertEqual(ready[::2], (503, b"no public listener is configured (-bind and -tls-bind are empty)"))
        self.assertEqual(admin_get(port, "/healthz")[::2], (200, b"ok"))
        # The databases given under each other's flags: served as before, with a
        # warning for each at start-up and at each reload, and ready all the same.
        srv, port = self.admin_server_of(city=fixture("asn"), asn=fixture("city"))
        warnings = [rb'Warning: the city database \S+asn\.mmdb is of type "GeoLite2-ASN", which holds no City '
                    rb'records: its answers will be empty',
                    rb'Warning: the ASN database \S+city\.mmdb is of type "GeoLite2-City", which holds no ASN '
                    rb'records: its answers will be empty']
        for w in warnings:
            srv.wait_for(w)
        self.assertEqual(srv.get("/geo/city", headers=[("X-Real-IP", "198.51.100.7")])[0], 200)
        self.assertEqual(admin_get(port, "/readyz")[::2], (200, b"ok"))
        srv.signal(signal.SIGHUP)
        srv.wait_count(b"Starting admin server listening on ", 2)
        for w in warnings:
            self.assertEqual(len(re.findall(w, bytes(srv.stderr))), 2)
        # Files of their kind: no warning.
        good, _ = self.admin_server()
        self.assertNotIn(b"Warning", bytes(good.stderr))

    def test_none_without_the_flag(self):
        srv = self.server()
        self.assertNotIn(b"admin", bytes(srv.stderr))
        got = srv.get("/metrics")
        self.assertEqual((got[0], got[2]), (404, b"Not Found"))


class AdminTls(TestCase):
    def test_http2_requests_and_failed_handshakes_are_counted(self):
        import subprocess
        import tempfile
        from test_tls import TlsServer
        from tls import make_pair
        crt, key = make_pair(tempfile.mkdtemp(prefix="korvel-admin-tls-"))
        port = free_port()
        srv = TlsServer(crt, key, ["-admin-bind", "127.0.0.1:%d" % port])
        self.addCleanup(srv.stop)
        srv.wait_ready()
        srv.wait_for(rb"Starting admin server listening on ")
        self.assertEqual(admin_get(port, "/readyz")[:3:2], (200, b"ok"))
        for _ in range(3):
            subprocess.run(["curl", "-sSk", "--http2", "--max-time", "10", "-o", "/dev/null",
                            "https://127.0.0.1:%d/json" % srv.tls_port], check=True, timeout=15)
        with socket.create_connection(("127.0.0.1", srv.tls_port), timeout=5) as s:
            s.sendall(b"\x16\x0f\x00\x00\x00garbage")  # no TLS handshake
            read_all(s)
        srv.wait_for(rb"http: TLS handshake error from ")
        page = admin_get(port, "/metrics")[2].decode()
        self.assertEqual(metric(page, "korvel_http_requests_total",
                                '{route="/json",status_class="2xx",protocol="HTTP/2.0"}'), 3)
        self.assertEqual(metric(page, "korvel_tls_handshake_failures_total", '{listener="tls"}'), 1)
        self.assertGreaterEqual(metric(page, "korvel_connections_accepted_total", '{listener="tls"}'), 4)
        deadline = time.monotonic() + 10  # curl has gone; its connection closes soon after
        while metric(page, "korvel_open_connections", '{listener="tls",protocol="h2"}') != 0:
            self.assertLess(time.monotonic(), deadline, page)
            time.sleep(0.05)
            page = admin_get(port, "/metrics")[2].decode()
