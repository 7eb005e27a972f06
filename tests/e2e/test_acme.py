"""Automatic HTTPS against a real ACME CA: Debian's pebble, with pebble-challtestsrv as
its DNS answering every name with 127.0.0.1, its validation pointed at korvel's
loopback ports. Challenges are really validated (no PEBBLE_VA_ALWAYS_VALID), and every
order anew (PEBBLE_AUTHZREUSE=0); Pebble's default rejection of 5 % of nonces stays on.
"""
import http.server
import json
import os
import random
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Process, TestCase, fixture, free_port, read_all
from test_reverse_dns import RECORDS, NameServer
from tls import make_pair

try:
    import h2.config
    import h2.connection
    import h2.events
except ImportError:  # Debian's python3-h2, through /usr/bin/python3
    h2 = None

NAMES = ["a.korvel.test", "b.korvel.test"]
HAVE_PEBBLE = shutil.which("pebble") and shutil.which("pebble-challtestsrv")


def fixed_port():
    """A free port below the ephemeral range, for a port another process is told of
    before it binds it (Pebble's validation ports, certbot's): no outgoing connection
    of a test running meanwhile can take it, as one can an ephemeral port."""
    rng = random.Random()
    while True:
        port = rng.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def wait_port(port, deadline=10):
    end = time.monotonic() + deadline
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > end:
                raise AssertionError("nothing listens on %d" % port)
            time.sleep(0.02)


class Background:
    """A helper process (pebble, its DNS) with its output in a file, ended by its PID."""

    def __init__(self, args, env=None, log=None):
        self.log = log or tempfile.mktemp(prefix="korvel-acme-", suffix=".log")
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=full_env)

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


class Pebble:
    """pebble-challtestsrv (DNS only) and pebble, validating on `http_port` and `tls_port`."""

    def __init__(self, folder, http_port, tls_port, env=None):
        self.crt, self.key = make_pair(folder, "pebble")
        self.dns_port, self.port = fixed_port(), fixed_port()
        self.dns = Background(["pebble-challtestsrv", "-dns01", "127.0.0.1:%d" % self.dns_port, "-http01", "",
                               "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:%d" % free_port(),
                               "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""])
        config = os.path.join(folder, "pebble-%d.json" % self.port)
        with open(config, "w") as f:
            json.dump({"pebble": {"listenAddress": "127.0.0.1:%d" % self.port,
                                  "managementListenAddress": "127.0.0.1:%d" % free_port(),
                                  "certificate": self.crt, "privateKey": self.key, "httpPort": http_port,
                                  "tlsPort": tls_port, "ocspResponderURL": "",
                                  "externalAccountBindingRequired": False}}, f)
        self.ca = Background(["pebble", "-config", config, "-dnsserver", "127.0.0.1:%d" % self.dns_port],
                             env=dict({"PEBBLE_VA_NOSLEEP": "1", "PEBBLE_AUTHZREUSE": "0"}, **(env or {})))
        wait_port(self.port)
        self.directory = "https://127.0.0.1:%d/dir" % self.port

    def orders(self):
        return self.ca.text().count("Added order ")  # a newOrder retried after badNonce counts once

    def stop(self):
        self.ca.stop()
        self.dns.stop()


def h2_open(port):
    """An HTTP/2 connection over TLS; returns (socket, connection)."""
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname=NAMES[0])
    assert sock.selected_alpn_protocol() == "h2"
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def h2_get(sock, conn, path="/json"):
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "GET"), (":path", path), (":scheme", "https"),
                               (":authority", NAMES[0])], end_stream=True)
    sock.sendall(conn.data_to_send())
    status = None
    while True:
        data = sock.recv(65536)
        if not data:
            raise AssertionError("connection closed")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                status = dict(event.headers)[b":status"]
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            if isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                sock.sendall(conn.data_to_send())
                return status
        sock.sendall(conn.data_to_send())


def served(port, name=NAMES[0]):
    """What `openssl s_client` is shown: (issuer, names, serial, ALPN protocol)."""
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", name,
                          "-alpn", "h2,http/1.1"], input=b"", capture_output=True, timeout=30).stdout.decode(errors="replace")
    pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out, re.S)
    assert pem, out
    facts = subprocess.run(["openssl", "x509", "-noout", "-issuer", "-serial", "-ext", "subjectAltName"],
                           input=pem.group(0).encode(), capture_output=True, timeout=30, check=True).stdout.decode()
    alpn = re.search(r"ALPN protocol: (\S+)", out)
    return (re.search(r"issuer=(.*)", facts).group(1), sorted(re.findall(r"DNS:([^,\s]+)", facts)),
            re.search(r"serial=(\S+)", facts).group(1), alpn.group(1) if alpn else None)


@unittest.skipUnless(HAVE_PEBBLE, "pebble is not installed")
class AutomaticHTTPS(TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="korvel-acme-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.http_port, self.tls_port = fixed_port(), fixed_port()

    def pebble(self, env=None):
        p = Pebble(self.folder, self.http_port, self.tls_port, env)
        self.addCleanup(p.stop)
        return p

    def korvel(self, ca, acme_dir, extra=(), env=None, ports=None, wait=True):
        http_port, tls_port = ports or (self.http_port, self.tls_port)
        directory = ca.directory if isinstance(ca, Pebble) else ca
        p = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                     "-bind", "127.0.0.1:%d" % http_port, "-tls-bind", "127.0.0.1:%d" % tls_port,
                     "-acme-domains", ",".join(NAMES), "-acme-directory", directory, "-acme-dir", acme_dir,
                     "-acme-ca-roots", os.path.join(self.folder, "pebble.crt"), "-acme-agree-tos",
                     "-acme-email", "ops@korvel.test"] + list(extra), env=env)
        self.addCleanup(p.stop)
        if wait:
            p.wait_for(rb"acme: serving the certificate for a.korvel.test, b.korvel.test issued by Pebble", timeout=60)
        return p

    def test_tls_alpn_01_restart_and_a_renewal_under_load(self):
        ca = self.pebble()
        acme_dir = os.path.join(self.folder, "acme")
        k = self.korvel(ca, acme_dir)
        self.assertIn(b"(tls-alpn-01)", bytes(k.stderr))
        issuer, names, serial, alpn = served(self.tls_port)
        self.assertIn("Pebble Intermediate CA", issuer)
        self.assertEqual(names, NAMES)
        self.assertEqual(alpn, "h2")
        self.assertEqual(served(self.tls_port, NAMES[1])[2], serial)
        self.assertEqual(stat.S_IMODE(os.stat(acme_dir).st_mode), 0o700)
        for name in ("account.key", "certificate.pem"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(acme_dir, name)).st_mode), 0o600)
        self.assertEqual(ca.orders(), 1)
        k.stop()

        # A restart serves the stored certificate and orders nothing.
        k = self.korvel(ca, acme_dir)
        k.wait_for(rb"acme: the certificate is renewed from ")
        self.assertEqual(ca.orders(), 1)
        self.assertEqual(served(self.tls_port)[2], serial)
        k.stop()

        # A renewal forced 2 s after the start swaps the certificate for new handshakes;
        # an HTTP/2 connection opened before keeps working, and no request under load fails.
        k = self.korvel(ca, acme_dir, env={"KORVEL_ACME_RENEW_AFTER": "2"})
        load = subprocess.Popen(["h2load", "-D", "5", "-c", "4", "-m", "8", "https://127.0.0.1:%d/json" % self.tls_port],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: load.poll() is None and load.kill())
        sock, conn = h2_open(self.tls_port)
        self.addCleanup(sock.close)
        old = sock.getpeercert(binary_form=True)
        self.assertEqual(h2_get(sock, conn), b"200")
        k.wait_count(b"acme: serving the certificate for", 2, timeout=60)
        self.assertEqual(ca.orders(), 2)
        new_serial = served(self.tls_port)[2]
        self.assertNotEqual(new_serial, serial)
        self.assertEqual(h2_get(sock, conn), b"200")  # the old connection, its old certificate
        self.assertEqual(sock.getpeercert(binary_form=True), old)
        out = load.communicate(timeout=60)[0].decode()
        self.assertRegex(out, r"requests: \d+ total, \d+ started, (\d+) done, \1 succeeded, 0 failed, 0 errored")
        self.assertIn(served(self.tls_port)[2], new_serial)

    def test_http_01_on_the_plain_listener(self):
        ca = self.pebble()
        names = NameServer(RECORDS)
        self.addCleanup(names.stop)
        k = self.korvel(ca, os.path.join(self.folder, "acme"),
                        ["-acme-challenge", "http-01", "-reverse-dns", "-dns-server", "127.0.0.1:%d" % names.port,
                         "-trusted-header", "X-Real-IP"])
        self.assertIn(b"(http-01)", bytes(k.stderr))
        issuer, names, _, alpn = served(self.tls_port)
        self.assertIn("Pebble Intermediate CA", issuer)
        self.assertEqual((names, alpn), (NAMES, "h2"))
        # No order pending: the path is the engine's again, with its access-log line.
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=10) as s:
            s.sendall(b"GET /.well-known/acme-challenge/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 404 Not Found"))
        k.wait_for(rb'"GET /.well-known/acme-challenge/x HTTP/1.1" 404', stream="stdout")
        # The challenges' handler in front of the engine lets it look host names up.
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=10) as s:
            s.sendall(b"GET /hostname HTTP/1.1\r\nHost: a\r\nX-Real-IP: 192.0.2.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(read_all(s).endswith(b"\r\n\r\ngood.example"))

    def test_two_korvels_sharing_a_folder_order_once(self):
        ca = self.pebble()
        acme_dir = os.path.join(self.folder, "acme")
        first = self.korvel(ca, acme_dir, wait=False)
        first.wait_for(rb"acme: ordering a certificate", timeout=30)  # it holds the lock now
        other = (free_port(), free_port())
        second = self.korvel(ca, acme_dir, ports=other, wait=False)
        first.wait_for(rb"acme: serving the certificate for", timeout=60)
        second.wait_for(rb"acme: serving the certificate for", timeout=60)
        self.assertEqual(ca.orders(), 1, (bytes(first.stderr), bytes(second.stderr), ca.ca.text()[-3000:]))
        self.assertNotIn(b"acme: ordering", bytes(second.stderr))
        self.assertEqual(served(other[1])[2], served(self.tls_port)[2])

    def test_a_refusing_or_absent_ca_leaves_the_certificate_serving(self):
        ca = self.pebble()
        acme_dir = os.path.join(self.folder, "acme")
        k = self.korvel(ca, acme_dir)
        serial = served(self.tls_port)[2]
        k.stop()
        ca.stop()
        refusing = self.pebble({"PEBBLE_WFE_NONCEREJECT": "100"})
        retry = {"KORVEL_ACME_RENEW_AFTER": "0", "KORVEL_ACME_RETRY_SECONDS": "1"}
        for directory, problem in ((refusing.directory, rb"badNonce"),
                                   ("https://127.0.0.1:%d/dir" % free_port(), rb"Failed to connect|Connection refused")):
            k = self.korvel(directory, acme_dir, env=retry)
            self.assertEqual(served(self.tls_port)[2], serial)
            line = k.wait_for(rb"\n[^\n]*acme: [^\n]*(" + problem + rb")[^\n]*; retrying in 1 s\n", timeout=30)
            self.assertIn(b"acme: https://127.0.0.1:", line.group(0))
            k.wait_for(rb"; retrying in 2 s\n", timeout=30)  # backing off, still serving
            self.assertEqual(served(self.tls_port)[2], serial)
            k.stop()


@unittest.skipUnless(HAVE_PEBBLE and shutil.which("certbot"), "pebble or certbot is not installed")
class Certbot(TestCase):
    """The README's certbot recipe: standalone HTTP-01, contrib/certbot/korvel-deploy-hook."""

    def test_a_renewal_reaches_korvel_through_the_deploy_hook(self):
        folder = tempfile.mkdtemp(prefix="korvel-certbot-")
        self.addCleanup(shutil.rmtree, folder, True)
        http_port, tls_port = fixed_port(), free_port()
        # certbot 2.1 does not retry a badNonce refusal: no nonce is refused here.
        ca = Pebble(folder, http_port, fixed_port(), {"PEBBLE_WFE_NONCEREJECT": "0"})
        self.addCleanup(ca.stop)
        tls_dir, pid_file = os.path.join(folder, "tls"), os.path.join(folder, "korvel.pid")
        hook = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "contrib", "certbot", "korvel-deploy-hook")
        env = dict(os.environ, REQUESTS_CA_BUNDLE=ca.crt, KORVEL_TLS_DIR=tls_dir,
                   KORVEL_RELOAD="test ! -f %s || kill -HUP $(cat %s)" % (pid_file, pid_file))
        common = ["--non-interactive", "--config-dir", os.path.join(folder, "etc"), "--work-dir",
                  os.path.join(folder, "work"), "--logs-dir", os.path.join(folder, "logs")]

        def certbot(*args):
            done = subprocess.run(["certbot"] + list(args) + common, env=env, capture_output=True, timeout=120)
            if done.returncode != 0:
                with open(os.path.join(folder, "logs", "letsencrypt.log"), errors="replace") as f:
                    self.fail(done.stderr.decode()[-1000:] + f.read()[-3000:])

        certbot("certonly", "--standalone", "--http-01-address", "127.0.0.1", "--http-01-port", str(http_port),
                "--server", ca.directory, "--agree-tos", "--register-unsafely-without-email", "-d", NAMES[0],
                "--deploy-hook", hook)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(tls_dir, "privkey.pem")).st_mode), 0o600)
        k = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", "",
                     "-tls-bind", "127.0.0.1:%d" % tls_port, "-tls-crt", os.path.join(tls_dir, "fullchain.pem"),
                     "-tls-key", os.path.join(tls_dir, "privkey.pem")])
        self.addCleanup(k.stop)
        k.wait_for(rb"Starting TLS server listening on ")
        wait_port(tls_port)
        issuer, names, serial, _ = served(tls_port)
        self.assertIn("Pebble Intermediate CA", issuer)
        self.assertEqual(names, NAMES[:1])
        with open(pid_file, "w") as f:
            f.write(str(k.pid))
        certbot("renew", "--force-renewal", "--no-random-sleep-on-renew")  # the hook: new files, then SIGHUP
        k.wait_count(b"Starting TLS server listening on ", 2, timeout=30)
        deadline = time.monotonic() + 10  # the new instance reads the pair after it listens
        while served(tls_port)[2] == serial and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertNotEqual(served(tls_port)[2], serial)


class FakeCA(http.server.BaseHTTPRequestHandler):
    """Answers every request with a page that is no JSON, as a captive proxy would."""

    def do_GET(self):
        body = b"<html>not the CA</html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class BadInputs(TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="korvel-acme-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def args(self, directory, acme_dir, roots):
        self.tls_port = free_port()
        return ["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", "127.0.0.1:%d" % free_port(),
                "-tls-bind", "127.0.0.1:%d" % self.tls_port, "-acme-domains", ",".join(NAMES), "-acme-directory",
                directory, "-acme-dir", acme_dir, "-acme-ca-roots", roots, "-acme-agree-tos"]

    def test_an_answer_that_is_no_json_is_logged_and_retried(self):
        crt, key = make_pair(self.folder, "fake")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeCA)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(crt, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        directory = "https://127.0.0.1:%d/dir" % server.server_address[1]
        k = Process(self.args(directory, os.path.join(self.folder, "acme"), crt),
                    env={"KORVEL_ACME_RETRY_SECONDS": "1"})
        self.addCleanup(k.stop)
        k.wait_for(re.escape(("acme: %s: the answer is not a JSON object; retrying in 1 s\n" % directory).encode()))
        k.wait_for(rb"the answer is not a JSON object; retrying in 2 s\n")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "acme", "certificate.pem")))
        # Until a certificate arrives, a client's handshake fails and the log says why.
        subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-servername", NAMES[0]],
                       input=b"", capture_output=True, timeout=30)
        k.wait_for(rb"http: TLS handshake error from 127.0.0.1:\d+: tls: no certificate yet\n")

    def test_a_folder_korvel_cannot_write_ends_the_start(self):
        crt, _ = make_pair(self.folder, "fake")
        blocker = os.path.join(self.folder, "file")
        open(blocker, "w").close()
        k = Process(self.args("https://127.0.0.1:1/dir", os.path.join(blocker, "acme"), crt))
        self.addCleanup(k.stop)
        self.assertEqual(k.proc.wait(timeout=30), 1)
        k.wait_for(re.escape(("acme: cannot keep korvel's files in -acme-dir: %s/acme: Not a directory\n"
                              % blocker).encode()))
        self.assertNotIn(b"Starting TLS server", bytes(k.stderr))


class CertificateExpiry(TestCase):
    def test_the_metric_counts_down_to_the_files_certificate(self):
        folder = tempfile.mkdtemp(prefix="korvel-acme-")
        self.addCleanup(shutil.rmtree, folder, True)
        crt, key = make_pair(folder)  # valid for 2 days from now
        admin = free_port()
        base = ["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", "127.0.0.1:%d" % free_port(),
                "-admin-bind", "127.0.0.1:%d" % admin]
        for extra, want in ((["-tls-bind", "127.0.0.1:%d" % free_port(), "-tls-crt", crt, "-tls-key", key], True),
                            ([], False)):
            k = Process(base + extra)
            self.addCleanup(k.stop)
            k.wait_for(rb"Starting admin server")
            wait_port(admin)
            deadline = time.monotonic() + 10  # the TLS listener reads its files after it listens
            while True:
                with socket.create_connection(("127.0.0.1", admin), timeout=10) as s:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                    page = b""
                    while chunk := s.recv(65536):
                        page += chunk
                found = re.search(rb"\nkorvel_tls_certificate_expiry_seconds (\d+)\n", page)
                if found or not want or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(found is not None, want, page[-500:])
            if found:
                self.assertTrue(2 * 86400 - 600 < int(found.group(1)) <= 2 * 86400, found.group(0))
            k.stop()


if __name__ == "__main__":
    unittest.main()
