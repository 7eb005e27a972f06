"""-reverse-dns on the real binary against a real name server (dnsmasq, started here
on loopback with the records each case needs): a confirmed name, a forged PTR whose
name's own records lack the address, NXDOMAIN, a server that never answers (the
answer comes at the timeout, without the name), a cached answer that sends no query
(counted in dnsmasq's query log), over HTTP/1 and HTTP/2. The client addresses come
through X-Real-IP from the trusted loopback peer."""
import ipaddress
import json
import os
import re
import socket
import subprocess
import time

import jsonschema

from harness import REPO, Process, TestCase, parse_response
from test_rate_limit import check_refusal
from test_tls import TlsServer, curl
from tls import make_pair

UA = [("User-Agent", "curl/8.0")]


def free_dns_port():
    """A loopback port free for both UDP and TCP, as dnsmasq listens on both."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp, socket.socket() as tcp:
            udp.bind(("127.0.0.1", 0))
            try:
                tcp.bind(("127.0.0.1", udp.getsockname()[1]))
            except OSError:
                continue
            return udp.getsockname()[1]


class NameServer(Process):
    """dnsmasq answering only from the records given, logging every query on stderr."""

    def __init__(self, records):
        self.port = free_dns_port()
        args = ["--no-daemon", "--port=%d" % self.port, "--listen-address=127.0.0.1", "--bind-interfaces",
                "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--log-queries", "--log-facility=-",
                "--pid-file=", "--user=root", "--local-ttl=600", "--local=/example/",
                "--local=/2.0.192.in-addr.arpa/", "--local=/8.b.d.0.1.0.0.2.ip6.arpa/"] + records
        super().__init__(args, binary="/usr/sbin/dnsmasq")
        self.wait_for(rb"cleared cache")

    def queries(self, name):
        return len(re.findall(rb"query\[\w+\] " + re.escape(name.encode()) + rb" from", bytes(self.stderr)))

    def wait_query(self, name):
        self.wait_for(rb"query\[\w+\] " + re.escape(name.encode()) + rb" from")


RECORDS = [
    "--host-record=good.example,192.0.2.1",  # its A record and PTR record
    "--host-record=good6.example,2001:db8::1",
    "--ptr-record=2.2.0.192.in-addr.arpa,forged.example",  # a name that is someone else's
    "--host-record=forged.example,192.0.2.99",
]


class ReverseDNS(TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(REPO, "docs", "report.schema.json")) as f:
            cls.schema = jsonschema.Draft202012Validator(json.load(f))

    def setUp(self):
        self.dns = NameServer(RECORDS)
        self.addCleanup(self.dns.stop)

    def korvel(self, *more, server=None):
        return self.server(["-reverse-dns", "-dns-server", "127.0.0.1:%d" % (server or self.dns.port),
                            "-trusted-header", "X-Real-IP", "-trusted-proxies", "127.0.0.1", "-workers", "1"] +
                           list(more))

    def ask(self, s, path, ip, agent="curl/8.0"):
        status, _, body = s.get(path, [("X-Real-IP", ip), ("User-Agent", agent)])
        return status, body.decode()

    def test_names_their_confirmation_and_the_page(self):
        s = self.korvel()
        # client address, hostname, hostname_confirmed, GET /hostname
        rows = [
            ("192.0.2.1", "good.example", True, (200, "good.example")),
            ("2001:db8::1", "good6.example", True, (200, "good6.example")),
            ("192.0.2.2", "forged.example", False, (404, "Not Found")),  # forged.example's A lacks 192.0.2.2
            ("192.0.2.3", "", False, (404, "Not Found")),  # NXDOMAIN
        ]
        for ip, name, confirmed, plain in rows:
            status, body = self.ask(s, "/json", ip)
            self.assertEqual(status, 200, ip)
            doc = json.loads(body)
            self.schema.validate(doc)
            self.assertEqual(list(doc)[-3:], ["headers", "hostname", "hostname_confirmed"], ip)
            self.assertEqual((doc["hostname"], doc["hostname_confirmed"]), (name, confirmed), ip)
            self.assertEqual(self.ask(s, "/hostname", ip), plain, ip)
        page = self.ask(s, "/", "192.0.2.1", agent="Mozilla/5.0")[1]
        self.assertIn("<tr><td>Host Name</td><td>good.example</td></tr>", page)
        self.assertIn("<td>forged.example (not confirmed)</td>", self.ask(s, "/", "192.0.2.2", agent="Mozilla/5.0")[1])
        self.assertNotIn("Host Name", self.ask(s, "/", "192.0.2.3", agent="Mozilla/5.0")[1])
        # Routes that do not show the name never look it up: /geo and curl's / for .7,
        # then /json for .8, whose query dnsmasq logs after any of .7's.
        self.assertEqual(self.ask(s, "/geo/country_code", "192.0.2.7")[0], 200)
        self.assertEqual(self.ask(s, "/", "192.0.2.7"), (200, "192.0.2.7"))
        self.ask(s, "/json", "192.0.2.8")
        self.dns.wait_query("8.2.0.192.in-addr.arpa")
        self.assertEqual(self.dns.queries("7.2.0.192.in-addr.arpa"), 0)

    def test_a_cached_answer_sends_no_query(self):
        s = self.korvel()
        for path in ("/json", "/hostname", "/json"):
            self.ask(s, path, "192.0.2.1")
        self.ask(s, "/json", "192.0.2.3")  # its query comes after any the cached ones sent
        self.dns.wait_query("3.2.0.192.in-addr.arpa")
        self.assertEqual((self.dns.queries("1.2.0.192.in-addr.arpa"), self.dns.queries("good.example")), (1, 1))
        # NXDOMAIN is kept too.
        self.ask(s, "/json", "192.0.2.3")
        self.ask(s, "/json", "192.0.2.9")
        self.dns.wait_query("9.2.0.192.in-addr.arpa")
        self.assertEqual(self.dns.queries("3.2.0.192.in-addr.arpa"), 1)

    def test_a_client_over_its_rate_limit_starts_no_lookup(self):
        # One client: the addresses of one IPv6 /64, each a name of its own to look up.
        s = self.korvel("-rate-limit", "3/m")
        ips = ["2001:db8::5:%d" % i for i in range(1, 7)]
        for ip in ips[:3]:  # each takes one token, and looks its name up
            self.assertEqual(self.ask(s, "/json", ip)[0], 200, ip)
        for ip, path, agent, is_json in ((ips[3], "/json", "curl/8.0", True), (ips[4], "/hostname", "curl/8.0", False),
                                         (ips[5], "/", "Mozilla/5.0", False)):
            head = "GET %s HTTP/1.1\r\nHost: t\r\nX-Real-IP: %s\r\nUser-Agent: %s\r\nConnection: close\r\n\r\n"
            check_refusal(self, *parse_response(s.raw((head % (path, ip, agent)).encode())), json=is_json)
        self.ask(s, "/json", "192.0.2.9")  # another client, whose query comes after any of the refused ones
        self.dns.wait_query("9.2.0.192.in-addr.arpa")
        asked = [self.dns.queries(ipaddress.ip_address(ip).reverse_pointer) for ip in ips]
        self.assertEqual(asked, [1, 1, 1, 0, 0, 0])

    def test_a_silent_server_answers_at_the_timeout(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:  # takes queries, never reads them
            silent.bind(("127.0.0.1", 0))
            s = self.korvel("-reverse-dns-timeout", "200ms", server=silent.getsockname()[1])
            for ip in ("192.0.2.1", "192.0.2.2"):
                start = time.monotonic()
                status, body = self.ask(s, "/json", ip)
                took = time.monotonic() - start
                self.assertEqual(status, 200)
                self.assertEqual((json.loads(body)["hostname"], json.loads(body)["hostname_confirmed"]), ("", False))
                self.assertGreaterEqual(took, 0.2)
                self.assertLess(took, 0.2 + 0.5)
            self.assertEqual(self.ask(s, "/hostname", "192.0.2.1"), (404, "Not Found"))
            # A client that leaves while its request waits: the next is served as ever.
            with s.connect() as c:
                c.sendall(b"GET /json HTTP/1.1\r\nHost: a\r\nX-Real-IP: 192.0.2.5\r\n\r\n")
            self.assertEqual(self.ask(s, "/json", "192.0.2.6")[0], 200)
            self.assertIsNone(s.proc.poll())

    def test_http2(self):
        crt, key = make_pair()
        srv = TlsServer(crt, key, ["-reverse-dns", "-dns-server", "127.0.0.1:%d" % self.dns.port, "-trusted-header",
                                   "X-Real-IP", "-trusted-proxies", "127.0.0.1"])
        self.addCleanup(srv.stop)
        srv.wait_ready()
        url = "https://127.0.0.1:%d" % srv.tls_port
        for ip, name, confirmed in (("192.0.2.1", "good.example", True), ("192.0.2.2", "forged.example", False)):
            body, info = curl(url + "/json", "--http2", "-H", "X-Real-IP: " + ip)
            self.assertEqual(info[0], "2")
            doc = json.loads(body)
            self.assertEqual((doc["hostname"], doc["hostname_confirmed"]), (name, confirmed), ip)
        self.assertEqual(curl(url + "/hostname", "--http2", "-H", "X-Real-IP: 192.0.2.1")[0], b"good.example")
        # Streams of one connection, a looked-up name among them, all answered.
        p = subprocess.run(["curl", "-sSk", "--http2", "--max-time", "10", "-H", "X-Real-IP: 2001:db8::1",
                            url + "/hostname", url + "/client-port", url + "/json"], capture_output=True, timeout=15,
                           check=True)
        self.assertTrue(p.stdout.startswith(b"good6.example"), p.stdout)
        self.assertIn(b'"hostname":"good6.example","hostname_confirmed":true}', p.stdout)


    def test_http2_streams_gone_while_waiting(self):
        crt, key = make_pair()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.1", 0))
            srv = TlsServer(crt, key, ["-reverse-dns", "-dns-server", "127.0.0.1:%d" % silent.getsockname()[1],
                                       "-reverse-dns-timeout", "500ms", "-trusted-header", "X-Real-IP"])
            self.addCleanup(srv.stop)
            srv.wait_ready()
            url = "https://127.0.0.1:%d" % srv.tls_port
            # curl gives up while the stream waits: the connection closes under it.
            p = subprocess.run(["curl", "-sSk", "--http2", "--max-time", "0.2", "-H", "X-Real-IP: 192.0.2.5",
                                url + "/json"], capture_output=True, timeout=15)
            self.assertEqual(p.returncode, 28, p.stderr)  # timed out
            start = time.monotonic()
            body, info = curl(url + "/json", "--http2", "-H", "X-Real-IP: 192.0.2.6")
            self.assertEqual((info[0], json.loads(body)["hostname"]), ("2", ""))
            took = time.monotonic() - start  # a TLS handshake, then the timeout
            self.assertGreaterEqual(took, 0.5)
            self.assertLess(took, 0.5 + 1.0)
            self.assertIsNone(srv.proc.poll())


class WithoutTheFlag(TestCase):
    def test_hostname_is_a_header_and_json_has_no_name(self):
        s = self.server()
        self.assertEqual(s.get("/hostname", [("Hostname", "x.example")])[::2], (200, b"x.example"))
        self.assertEqual(s.get("/hostname")[::2], (404, b"Not Found"))
        self.assertNotIn(b"hostname", s.get("/json")[2])
