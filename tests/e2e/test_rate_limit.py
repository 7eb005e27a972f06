"""-rate-limit on the real binary: a client over its rate gets 429 with Retry-After and
the RateLimit fields, over HTTP/1.1 and HTTP/2 (each stream a request), logged like any
answer and counted on /metrics; exempt clients and the admin listener are never held;
a client at twice its rate on many connections (so on many workers) sees half its
requests refused, whatever the worker count; behind nginx with -trusted-proxies the
buckets are the real clients', not the proxy's."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from harness import KORVEL, Process, TestCase, fixture, free_port, parse_response, read_all
from test_admin import admin_get, metric
from test_nginx import CONF, Nginx, exchange, need, site_conf, wait_accepting
from test_tls import TlsServer
from tls import make_pair


def get_from(source, port, path, headers=()):
    """One HTTP/1.1 request from loopback address `source`: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)) as s:
        lines = ["GET %s HTTP/1.1" % path, "Host: t", "User-Agent: curl/8", "Connection: close"]
        lines += ["%s: %s" % h for h in headers]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return parse_response(read_all(s))


def check_refusal(test, status, fields, body, json=False):
    test.assertEqual(status, 429)
    wait = int(fields["retry-after"])
    test.assertTrue(1 <= wait <= 60, wait)
    test.assertEqual(fields["ratelimit-policy"], "client;q=3;w=60")
    test.assertEqual(fields["ratelimit"], "client;a=0;w=%d" % wait)
    if json:
        test.assertEqual((fields["content-type"], body), ("application/json; charset=utf-8",
                                                         b'{"error":"too many requests"}'))
    else:
        test.assertEqual((fields["content-type"], body), ("text/plain; charset=utf-8", b"429 too many requests"))


class RateLimit(TestCase):
    def test_refusals_over_http1_and_http2(self):
        crt, key = make_pair()
        admin = free_port()
        srv = TlsServer(crt, key, ["-rate-limit", "3/m", "-rate-limit-exempt", "127.0.0.9",
                                   "-admin-bind", "127.0.0.1:%d" % admin])
        self.addCleanup(srv.stop)
        srv.wait_ready()
        # HTTP/1.1: three admitted, then refused on every route, in text or JSON.
        for path in ("/", "/geo", "/json"):
            self.assertEqual(get_from("127.0.0.3", srv.port, path)[0], 200)
        check_refusal(self, *get_from("127.0.0.3", srv.port, "/geo"))
        check_refusal(self, *get_from("127.0.0.3", srv.port, "/json"), json=True)
        srv.wait_for(rb'(?m)^127\.0\.0\.3 - \[[^]]+\] "GET /json HTTP/1\.1" 429 29 ', stream="stdout")
        # HTTP/2: five streams of one connection; the fourth and fifth are refused.
        out = subprocess.run(["curl", "-sk", "--http2", "--interface", "127.0.0.4", "-A", "curl/8",
                              "-w", "%{http_version} %{http_code} %{num_connects}\n"] +
                             ["-o", "/dev/null", "https://127.0.0.1:%d/client-port" % srv.tls_port] * 5,
                             capture_output=True, timeout=30, check=True).stdout.decode()
        self.assertEqual(out.split("\n"), ["2 200 1"] + ["2 200 0"] * 2 + ["2 429 0"] * 2 + [""])  # one connection
        p = subprocess.run(["curl", "-sk", "--http2", "--interface", "127.0.0.4", "-D", "-", "-A", "curl/8",
                            "https://127.0.0.1:%d/json" % srv.tls_port], capture_output=True, timeout=30, check=True)
        head, _, body = p.stdout.partition(b"\r\n\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in
                  (line.partition(":") for line in head.decode().split("\r\n")[1:])}
        check_refusal(self, int(head.split(b" ")[1]), fields, body, json=True)
        srv.wait_for(rb'(?m)^127\.0\.0\.4 - \[[^]]+\] "GET /json HTTP/2\.0" 429 29 ', stream="stdout")
        # An exempt client and the admin listener are never held.
        for _ in range(10):
            self.assertEqual(get_from("127.0.0.9", srv.port, "/client-port")[0], 200)
            self.assertEqual(admin_get(admin, "/healthz")[0], 200)
        page = admin_get(admin, "/metrics")[2].decode()
        self.assertEqual(metric(page, "korvel_rate_limited_total"), 5)
        self.assertEqual(metric(page, "korvel_rate_limit_clients"), 3)  # 127.0.0.1 (the start-up check), .3, .4
        self.assertEqual(metric(page, "korvel_rate_limit_table_size"), 100000)

    def run_at_twice_the_rate(self, cpus, seconds=2.5, rate=40, burst=5, connections=8):
        """Requests at twice `rate` a second from one client (its X-Real-IP) over
        `connections` kept-alive connections, korvel on `cpus` (one worker each):
        (answers, refused, elapsed seconds)."""
        port = free_port()
        proc = Process(["-c", cpus, KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                        "-bind", "127.0.0.1:%d" % port, "-trusted-header", "X-Real-IP",
                        "-rate-limit", "%d/s" % rate, "-rate-limit-burst", str(burst)], binary="taskset")
        self.addCleanup(proc.stop)
        proc.wait_for(rb"Starting TCP server listening on ")
        wait_accepting(port)
        socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(connections)]
        for s in socks:
            self.addCleanup(s.close)
        total = int(seconds * 2 * rate)
        refused, late = 0, 0.0
        start = time.monotonic()
        for i in range(total):
            delay = start + i / (2 * rate) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            late = max(late, -delay)
            status, _, _ = exchange(socks[i % connections], [("GET", "/client-port", [("X-Real-IP", "198.51.100.7")])])[0]
            self.assertIn(status, (200, 429))
            refused += status == 429
        return total, refused, time.monotonic() - start, late

    def test_twice_the_rate_sees_half_refused_whatever_the_workers(self):
        available = sorted(os.sched_getaffinity(0))
        for n in sorted({1, min(4, len(available))}):
            with self.subTest(workers=n):
                cpus = ",".join(map(str, available[:n]))
                total, refused, elapsed, late = self.run_at_twice_the_rate(cpus)
                # The bucket admits at most the rate times the time the requests
                # took, plus the burst: a count lost between workers would admit
                # more. Half of them when the client kept to its pace; a client held
                # up (a loaded machine, a sanitizer build) sends what it owes in a
                # bunch, and the tokens of the pause beyond the burst are gone, so
                # fewer are admitted then.
                admitted = total - refused
                self.assertLessEqual(admitted, 40 * elapsed + 5 + 0.05 * total)
                if late < 1 / 40:
                    self.assertAlmostEqual(admitted, 40 * elapsed + 5, delta=0.05 * total)
                    self.assertAlmostEqual(refused / total, 0.5, delta=0.05)


class RateLimitBehindNginx(TestCase):
    def test_limits_are_keyed_by_the_real_client(self):
        need("nginx")
        korvel = self.server(["-trusted-header", "X-Real-IP", "-trusted-proxies", "127.0.0.1", "-rate-limit", "3/m"])
        tmp = tempfile.mkdtemp(prefix="korvel-nginx-")
        self.addCleanup(shutil.rmtree, tmp, True)
        port = free_port()
        with open(CONF) as f:
            nginx = Nginx(tmp, site_conf(f.read(), port, korvel.port))
        self.addCleanup(nginx.stop)
        wait_accepting(port)

        def ask(client):
            with socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(client, 0)) as s:
                return exchange(s, [("GET", "/json", [("User-Agent", "curl/8.0")])])[0]

        for _ in range(3):
            self.assertEqual(ask("127.0.0.2")[0], 200)
        check_refusal(self, *ask("127.0.0.2"), json=True)  # the proxy passes the fields on
        for _ in range(3):  # another client behind the same proxy has its own bucket
            self.assertEqual(ask("127.0.0.5")[0], 200)
        korvel.wait_for(rb'(?m)^127\.0\.0\.2 - \[[^]]+\] "GET /json HTTP/1\.[01]" 429 29 ', stream="stdout")
        self.assertNotIn(b"127.0.0.1 - [", bytes(korvel.stdout))


if __name__ == "__main__":
    import unittest
    unittest.main()
