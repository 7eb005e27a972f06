"""Monitoring for real: Debian's Prometheus scrapes korvel's admin listener on loopback,
and the request counts it ingests match what was sent; promtool accepts the exposition."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from harness import TestCase, free_port

PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
REQUESTS = {"/json": 120, "/": 50, "/geo/city": 20, "/x/y/z": 10}  # a fixed load, 200 requests


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def wait_until(what, check, timeout):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except OSError as e:
            last = e
        time.sleep(0.25)
    raise AssertionError("%s: not within %ds (last: %r)" % (what, timeout, last))


class Prometheus(TestCase):
    def setUp(self):
        if not PROMETHEUS or not PROMTOOL:
            self.skipTest("prometheus is not installed (scripts/setup installs it)")

    def start_prometheus(self, admin_port):
        folder = tempfile.mkdtemp(prefix="korvel-prometheus-")
        self.addCleanup(shutil.rmtree, folder, True)
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: korvel\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % admin_port)
        # The port is chosen before prometheus binds it, so another test can take it
        # first: a prometheus that ends before it is ready is started again.
        for attempt in range(3):
            port = free_port()
            log_path = os.path.join(folder, "prometheus-%d.log" % attempt)
            proc = self.start_process(config, folder, port, log_path)
            try:
                wait_until("prometheus ready", lambda: proc.poll() is None and
                           http_get("http://127.0.0.1:%d/-/ready" % port)[0] == 200 or
                           (proc.poll() is not None and "exited"), 90)
            except AssertionError:
                with open(log_path, "rb") as f:
                    raise AssertionError("prometheus not ready within 90 s; its log: %r" % f.read()[-2000:])
            if proc.poll() is None:
                return port
        with open(log_path, "rb") as f:
            raise AssertionError("prometheus ended three times before it was ready; its log: %r" % f.read()[-2000:])

    def start_process(self, config, folder, port, log_path):
        log = open(log_path, "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([PROMETHEUS, "--config.file=" + config,
                                 "--storage.tsdb.path=" + os.path.join(folder, "data-%d" % port),
                                 "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
                                stdout=log, stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.addCleanup(stop)
        return proc

    def query(self, port, expr):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr}))
        doc = json.loads(http_get(url)[1])
        self.assertEqual(doc["status"], "success")
        return {json.dumps(r["metric"], sort_keys=True): float(r["value"][1]) for r in doc["data"]["result"]}

    def test_scraped_counts_match_what_was_sent(self):
        admin = free_port()
        srv = self.server(["-admin-bind", "127.0.0.1:%d" % admin])
        srv.wait_for(rb"Starting admin server listening on ")
        wait_until("admin listener", lambda: http_get("http://127.0.0.1:%d/healthz" % admin)[1] == b"ok", 10)
        prom = self.start_prometheus(admin)
        wait_until("first scrape", lambda: self.query(prom, 'up{job="korvel"} == 1'), 60)

        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
            for path, n in REQUESTS.items():
                for _ in range(n):
                    s.sendall(b"GET %s HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8\r\n\r\n" % path.encode())
                    self.read_one(s)
        sent = sum(REQUESTS.values())

        total = wait_until("ingested total", lambda: (lambda v: v if v and list(v.values())[0] == sent else None)(
            self.query(prom, 'sum(korvel_http_requests_total{job="korvel"})')), 60)
        self.assertEqual(list(total.values()), [sent])
        by_route = self.query(prom, 'sum by (route) (korvel_http_requests_total{job="korvel"})')
        self.assertEqual(by_route, {'{"route": "/"}': 50, '{"route": "/json"}': 120,
                                    '{"route": "/geo/:field"}': 20, '{"route": "none"}': 10})
        self.assertEqual(list(self.query(prom, 'korvel_http_request_duration_seconds_count{job="korvel"}').values()),
                         [sent])
        self.assertEqual(self.query(prom, 'korvel_db_lookups_total{job="korvel",database="city"}').popitem()[1], 140)

        page = http_get("http://127.0.0.1:%d/metrics" % admin)[1]
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=page, capture_output=True, timeout=30)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))

    @staticmethod
    def read_one(sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("closed")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        while len(body) < length:
            body += sock.recv(65536)
