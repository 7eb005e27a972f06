"""korvel behind Debian's nginx, configured from contrib/nginx/korvel.conf.

The test's nginx runs from a temporary prefix of its own (configuration, pid file,
logs, temporary folders) on a free loopback port, in front of korvel with the flags the
recipe names (-trusted-header X-Real-IP -trusted-port-header X-Real-Port); clients
connect from a second loopback address, 127.0.0.2.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import REPO, TestCase, free_port, parse_response, read_all

CONF = os.path.join(REPO, "contrib", "nginx", "korvel.conf")
CLIENT = "127.0.0.2"


def need(tool):
    for folder in ("", "/usr/sbin/", "/sbin/"):
        path = shutil.which(folder + tool) if folder else shutil.which(tool)
        if path:
            return path
    raise AssertionError("%s is not installed (scripts/setup test installs it)" % tool)


def site_conf(text, listen_port, korvel_port):
    """contrib/nginx/korvel.conf with the test's addresses: one loopback listener and
    the korvel under test as the upstream. Everything else is used as committed."""
    listens = re.findall(r"(?m)^\s*listen\s+[^;]+;\n", text)
    assert listens, "no listen line"
    text = text.replace(listens[0], "    listen 127.0.0.1:%d;\n" % listen_port)
    for extra in listens[1:]:
        text = text.replace(extra, "")
    upstream, n = re.subn(r"(?m)^(\s*server\s+)127\.0\.0\.1:8080;", r"\g<1>127.0.0.1:%d;" % korvel_port, text)
    assert n == 1, "no upstream server line"
    return upstream


class Nginx:
    """nginx in the foreground, one process, everything under `prefix`."""

    def __init__(self, prefix, site):
        self.prefix = prefix
        for d in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(prefix, "temp", d))
        with open(os.path.join(prefix, "korvel.conf"), "w") as f:
            f.write(site)
        p = lambda *a: os.path.join(prefix, *a)
        main = """daemon off;
master_process off;
worker_processes 1;
pid %s;
error_log %s info;
events { worker_connections 64; }
http {
    access_log %s;
    client_body_temp_path %s;
    proxy_temp_path %s;
    fastcgi_temp_path %s;
    uwsgi_temp_path %s;
    scgi_temp_path %s;
    include %s;
}
""" % (p("nginx.pid"), p("error.log"), p("access.log"), p("temp", "client_body"), p("temp", "proxy"),
       p("temp", "fastcgi"), p("temp", "uwsgi"), p("temp", "scgi"), p("korvel.conf"))
        self.conf = p("nginx.conf")
        with open(self.conf, "w") as f:
            f.write(main)
        binary = need("nginx")
        args = [binary, "-p", prefix, "-c", self.conf, "-e", p("error.log")]
        check = subprocess.run(args + ["-t"], capture_output=True, timeout=60)
        assert check.returncode == 0, check.stderr.decode()
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def error_log(self):
        with open(os.path.join(self.prefix, "error.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)


def wait_accepting(port, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def exchange(sock, requests):
    """Sends HTTP/1.1 requests one after another on `sock`; returns the parsed
    responses (status, headers, body), reading each by its Content-Length."""
    out = []
    buf = b""
    for method, path, headers in requests:
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: ip.example.org:8888"]
        lines += ["%s: %s" % h for h in headers]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed after %d responses" % len(out))
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        status, fields, _ = parse_response(head + b"\r\n\r\n")
        length = 0 if method == "HEAD" else int(fields.get("content-length", "0"))
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("body cut short")
            rest += chunk
        out.append((status, fields, rest[:length]))
        buf = rest[length:]
    return out


class BehindNginx(TestCase):
    @classmethod
    def setUpClass(cls):
        need("nginx")
        try:  # all of 127.0.0.0/8 is loopback on Linux
            with socket.socket() as s:
                s.bind((CLIENT, 0))
        except OSError as e:
            raise AssertionError("cannot bind %s: %s" % (CLIENT, e))

    def setUp(self):
        self.admin = free_port()
        self.korvel = self.server(["-trusted-header", "X-Real-IP", "-trusted-port-header", "X-Real-Port",
                                   "-admin-bind", "127.0.0.1:%d" % self.admin])
        self.tmp = tempfile.mkdtemp(prefix="korvel-nginx-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.port = free_port()
        with open(CONF) as f:
            site = site_conf(f.read(), self.port, self.korvel.port)
        self.nginx = Nginx(self.tmp, site)
        self.addCleanup(self.nginx.stop)
        wait_accepting(self.port)

    def test_recipe_names_the_flags_it_needs(self):
        with open(CONF) as f:
            text = f.read()
        command = re.search(r"(?m)^#\s+korvel \.\.\. (.*)$", text).group(1).split()
        self.assertEqual(command, ["-bind", "127.0.0.1:8080", "-trusted-header", "X-Real-IP",
                                   "-trusted-port-header", "X-Real-Port"])

    def test_client_port_reaches_korvel(self):
        # Each client connection's own port, on every route that shows it.
        for _ in range(2):
            s = self.connect()
            port = s.getsockname()[1]
            (report, plain, page) = exchange(s, [
                ("GET", "/json", [("User-Agent", "curl/8.0")]),
                ("GET", "/client-port", [("User-Agent", "curl/8.0")]),
                ("GET", "/", [("User-Agent", "Mozilla/5.0 (X11; Linux x86_64)")]),
            ])
            self.assertEqual(json.loads(report[2])["client_port"], str(port))
            self.assertEqual(plain[2], b"%d\n" % port)
            self.assertIn(b"%d" % port, page[2])
        # A port a client sends is replaced.
        s = self.connect()
        (report,) = exchange(s, [("GET", "/json", [("User-Agent", "curl/8.0"), ("X-Real-Port", "1")])])
        self.assertEqual(json.loads(report[2])["client_port"], str(s.getsockname()[1]))

    def connections_accepted(self):
        """korvel's count of accepted public connections (its admin listener)."""
        with socket.create_connection(("127.0.0.1", self.admin), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n")
            _, _, body = parse_response(read_all(s))
        return int(re.search(rb'(?m)^korvel_connections_accepted_total\{listener="tcp"\} (\d+)$', body).group(1))

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=15, source_address=(CLIENT, 0))
        self.addCleanup(s.close)
        return s

    def get(self, path, headers=(), method="GET"):
        return exchange(self.connect(), [(method, path, list(headers))])[0]

    def access_lines(self, count):
        self.korvel.wait_count(b"\n", count, stream="stdout")
        return bytes(self.korvel.stdout).decode().splitlines()

    def test_client_address_reaches_korvel(self):
        status, _, body = self.get("/json", [("User-Agent", "curl/8.0")])
        self.assertEqual(status, 200)
        report = json.loads(body)
        self.assertEqual(report["ip"], CLIENT)
        self.assertEqual(report["host"], "ip.example.org:8888")  # the client's Host, port included
        self.assertEqual(report["headers"]["X-Real-Ip"], [CLIENT])
        status, _, body = self.get("/", [("User-Agent", "Mozilla/5.0 (X11; Linux x86_64)")])
        self.assertEqual(status, 200)
        self.assertIn(b"Your IPv4 address is: " + CLIENT.encode(), body)
        status, _, body = self.get("/", [("User-Agent", "curl/8.0")])
        self.assertEqual(body, CLIENT.encode())
        lines = self.access_lines(3)
        self.assertEqual(len(lines), 3)
        for line in lines:
            self.assertTrue(line.startswith(CLIENT + " - ["), line)

    def test_client_sent_address_is_overwritten(self):
        cases = [
            [("X-Real-IP", "81.2.69.160")],
            [("x-real-ip", "81.2.69.160")],
            [("X-Real-IP", "81.2.69.160"), ("X-Real-IP", "8.8.8.8")],
            [("X-Real-IP", "")],
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                status, _, body = self.get("/json", headers + [("User-Agent", "curl/8.0")])
                self.assertEqual(status, 200)
                report = json.loads(body)
                self.assertEqual(report["ip"], CLIENT)
                self.assertEqual(report["headers"]["X-Real-Ip"], [CLIENT])
        for line in self.access_lines(len(cases)):
            self.assertTrue(line.startswith(CLIENT + " - ["), line)

    def test_keep_alive_from_the_client_and_to_korvel(self):
        before = self.connections_accepted()  # the harness's own probe
        # One client connection, several requests.
        responses = exchange(self.connect(), [("GET", "/json", [("User-Agent", "curl/8.0")])] * 3 +
                             [("GET", "/client-port", [("User-Agent", "curl/8.0")])])
        self.assertEqual([r[0] for r in responses], [200] * 4)
        # nginx's own connection to korvel is kept alive: korvel accepts one connection
        # for every request, over this client connection and over new ones.
        for _ in range(3):
            self.assertEqual(self.get("/json", [("User-Agent", "curl/8.0")])[0], 200)
        self.assertEqual(self.connections_accepted() - before, 1)

    def test_head_passes_through(self):
        s = self.connect()
        get, head = exchange(s, [("GET", "/json", [("User-Agent", "curl/8.0")]),
                                 ("HEAD", "/json", [("User-Agent", "curl/8.0")])])
        self.assertEqual((get[0], head[0]), (200, 200))
        self.assertEqual(head[1]["content-length"], str(len(get[2])))
        self.assertEqual(head[1]["content-type"], get[1]["content-type"])
        self.assertEqual(head[2], b"")
        # Nothing follows the HEAD answer on the connection: the next answer is whole.
        (after,) = exchange(s, [("GET", "/client-port", [("User-Agent", "curl/8.0")])])
        self.assertEqual(after[0], 200)
        lines = self.access_lines(3)
        self.assertRegex(lines[1], r'^127\.0\.0\.2 - \[[^]]+\] "HEAD /json HTTP/1\.1" 200 ')


if __name__ == "__main__":
    unittest.main()
