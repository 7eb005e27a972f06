"""The reports (/json, /geo, /asn, /headers, /:header, /client-port, /all) on fixture databases."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from harness import KORVEL, Server, TestCase, fixture, read_all

EXAMPLE = (b'{"ip":"198.51.100.7","ip_version":4,"client_port":"51234","country":"Germany","country_code":"DE",'
           b'"city":"Berlin","latitude":52.5,"longitude":13.4,"postal_code":"10115","time_zone":"Europe/Berlin",'
           b'"asn":64500,"asn_organization":"Example \\u0026 Co","host":"192.0.2.10:8080",'
           b'"headers":{"Accept":["*/*"],"User-Agent":["curl/8.0.1"]}}')

# Runs inside a fresh network namespace where 198.51.100.7 is a local address, so the
# peer address of the example is real rather than carried by a header.
NETNS_CLIENT = r'''
import socket, subprocess, sys, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", "198.51.100.7/32", "dev", "lo"], check=True)
korvel, city, asn = sys.argv[1:4]
p = subprocess.Popen([korvel, "-geoip2-city", city, "-geoip2-asn", asn, "-bind", "198.51.100.7:8080"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(200):
        try:
            s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("198.51.100.7", 51234)); s.connect(("198.51.100.7", 8080)); break
        except OSError:
            s.close(); time.sleep(0.05)
    s.sendall(b"GET /json HTTP/1.1\r\nHost: 192.0.2.10:8080\r\nUser-Agent: curl/8.0.1\r\nAccept: */*\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < int(
            data.split(b"Content-Length: ")[1].split(b"\r\n")[0]):
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    sys.stdout.buffer.write(data)
finally:
    p.kill(); p.wait()
'''


def body(srv, path, ip=None, headers=()):
    hs = list(headers) + ([("X-Real-IP", ip)] if ip else [])
    return srv.get(path, hs)


class Reports(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(["-trusted-header", "X-Real-IP"])

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
                         "needs root, unshare and ip for a network namespace")
    def test_json_example_document_from_a_real_peer(self):
        out = subprocess.run(["unshare", "--net", sys.executable, "-c", NETNS_CLIENT, KORVEL, fixture("city"),
                              fixture("asn")], capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        head, _, payload = out.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Type: application/json; charset=utf-8", head)
        self.assertEqual(payload, EXAMPLE)

    def test_json_documents(self):
        doc = lambda ip, headers=(): json.loads(body(self.srv, "/json", ip, headers)[2])
        d = doc("::ffff:198.51.100.7")
        self.assertEqual((d["ip"], d["ip_version"], d["city"], d["asn"]), ("::ffff:198.51.100.7", 4, "Berlin", 64500))
        d = doc("2001:db8::1")
        self.assertEqual((d["ip_version"], d["country"], d["latitude"], d["asn_organization"]),
                         (6, "Japan", 35.6895, 'Example <IPv6> "Net"'))
        d = doc("192.0.2.1")
        self.assertEqual((d["country"], d["city"], d["country_code"]), ("", "", "FR"))
        self.assertEqual(list(d), ["ip", "ip_version", "client_port", "country", "country_code", "city", "latitude",
                                   "longitude", "postal_code", "time_zone", "asn", "asn_organization", "host",
                                   "headers"])
        raw = body(self.srv, "/json", "192.0.2.1")[2]
        self.assertIn(b'"latitude":1e-7,"longitude":0,', raw)
        for ip in ("not-an-address", "10.0.0.1"):  # a failed lookup and an uncovered address keep the shape
            d = doc(ip)
            self.assertEqual((d["country"], d["latitude"], d["asn"], d["ip_version"]), ("", 0, 0, 6 if "-" in ip else 4))

    def test_json_escapes_and_headers(self):
        raw = self.srv.raw(b"GET /json HTTP/1.1\r\nHost: h\r\nX-A: <b>&\xff\r\nAccept-Encoding: gzip\r\n"
                           b"accept: */*\r\nX-A: 2\r\nConnection: close\r\n\r\n")
        payload = raw.partition(b"\r\n\r\n")[2]
        self.assertTrue(payload.endswith(b'"headers":{"Accept":["*/*"],"Accept-Encoding":["gzip"],'
                                         b'"Connection":["close"],"X-A":["\\u003cb\\u003e\\u0026\\ufffd","2"]}}'),
                        payload)
        self.assertTrue(payload.startswith(b'{"ip":"127.0.0.1","ip_version":4,'))
        only_host = self.srv.raw(b"GET /json HTTP/1.0\r\nHost: only.example\r\n\r\n").partition(b"\r\n\r\n")[2]
        self.assertTrue(only_host.endswith(b'"host":"only.example","headers":{}}'), only_host)

    def test_location_and_network(self):
        madrid = "203.0.113.9"
        self.assertEqual(body(self.srv, "/geo", madrid)[2],
                         b"City: Madrid\nCountry: Spain\nCountry Code: ES\nLatitude: 40.416500\nLongitude: -3.703800\n"
                         b"Postal Code: 28001\nTime Zone: Europe/Madrid\n")
        for path in ("/geo/city", "/geo/CITY", "/geo/City"):
            self.assertEqual(body(self.srv, path, madrid)[2], b"Madrid")
        self.assertEqual(body(self.srv, "/geo/latitude", madrid)[2], b"40.416500")
        self.assertEqual(body(self.srv, "/geo/country-code", madrid)[:3:2], (404, b"Not Found"))
        self.assertEqual(body(self.srv, "/asn/number", madrid)[2], b"64500")
        self.assertEqual(body(self.srv, "/asn", madrid)[2], b"ASN Number: 64500\nASN Organization: Example Networks\n")
        self.assertEqual(body(self.srv, "/geo/latitude", "10.1.2.3")[2], b"0.000000")
        nan = "100.64.0.1"  # the fixture's latitude there is NaN, which %f prints as Go does
        self.assertEqual(body(self.srv, "/geo/latitude", nan)[2], b"NaN")
        self.assertIn(b"\nLatitude: NaN\nLongitude: 0.000000\n", body(self.srv, "/geo", nan)[2])
        self.assertIn(b"\nLatitude: NaN\nLongitude: 0.000000\n", body(self.srv, "/all", nan)[2])
        self.assertEqual(body(self.srv, "/asn", "10.1.2.3")[2], b"ASN Number: 0\nASN Organization: \n")
        self.assertEqual(body(self.srv, "/geo/country", "192.0.2.7")[2], b"")
        self.assertEqual(body(self.srv, "/geo/country_code", "192.0.2.7")[2], b"FR")

    def test_headers_and_single_header(self):
        raw = self.srv.raw(b"GET /headers HTTP/1.1\r\nHost: h.example\r\nX-A: 1\r\nX-A: 2\r\nX-Empty:\r\n"
                           b"Connection: close\r\n\r\n")
        self.assertTrue(raw.endswith(b"\r\n\r\nConnection: close\nHost: h.example\nX-A: 1\nX-A: 2\nX-Empty: \n"), raw)
        cases = [("/x-a", [("X-A", "1"), ("X-A", "2")], 200, b"1"),
                 ("/USER-AGENT", [("User-Agent", 'a"<b>+\'&')], 200, b"a&#34;&lt;b&gt;+&#39;&amp;"),
                 ("/user_agent", [("User-Agent", "x")], 404, b"Not Found"),
                 ("/x-empty", [("X-Empty", "")], 404, b"Not Found"),
                 ("/HoSt", [], 200, b"test.example"),
                 ("/client-port", [], 200, None)]
        for path, headers, status, want in cases:
            with self.subTest(path=path):
                got = self.srv.get(path, headers)
                self.assertEqual(got[0], status)
                if want is not None:
                    self.assertEqual(got[2], want)
                else:
                    self.assertRegex(got[2], rb"^\d+\n$")
        http10 = self.srv.raw(b"GET /host HTTP/1.0\r\n\r\n")
        self.assertTrue(http10.startswith(b"HTTP/1.1 200 OK\r\n") and http10.endswith(b"\r\n\r\n"), http10)
        self.assertTrue(self.srv.raw(b"GET /headers HTTP/1.0\r\n\r\n").endswith(b"\r\n\r\nHost: \n"))

    def test_all(self):
        def lines(ip):
            return body(self.srv, "/all", ip, [("User-Agent", "curl/8.4.0")])[2].decode().split("\n")
        got = lines("198.51.100.7")
        self.assertEqual(got[0], "IP: 198.51.100.7")
        self.assertRegex(got[1], r"^Client Port: \d+$")
        self.assertEqual(got[2:12], ["City: Berlin", "Country: Germany", "Country Code: DE", "Latitude: 52.500000",
                                     "Longitude: 13.400000", "Postal Code: 10115", "Time Zone: Europe/Berlin", "",
                                     "ASN Number: 64500", "ASN Organization: Example & Co"])
        self.assertEqual(got[12:], ["", "Connection: close", "Host: test.example", "User-Agent: curl/8.4.0",
                                    "X-Real-Ip: 198.51.100.7", ""])
        failed_city = lines("100.64.1.1")  # the city record holds a text where a number belongs
        self.assertEqual(failed_city[2:5], ["ASN Number: 0", "ASN Organization: ", ""])
        self.srv.wait_for(rb"\d \d\d:\d\d:\d\d maxminddb: cannot unmarshal north \(string\) into type float64\n")
        no_address = lines("not-an-address")
        self.assertEqual(no_address[0:3], ["IP: not-an-address", no_address[1], "Connection: close"])
        self.srv.wait_for(rb"IP passed to Lookup cannot be nil\n")


class AccessLog(TestCase):
    def test_lines(self):
        srv = self.server()
        srv.get("/json/")                                  # a redirect leaves no line
        srv.get("/a%0Ab", [("User-Agent", "evil\tagent"), ("Referer", "r")])
        srv.get("/?q=a%20b", [("X-Forwarded-For", "198.51.100.1"), ("X-Forwarded-For", "10.0.0.1, 10.0.0.2")])
        srv.get("/missing/path/x")
        srv.get("/json", [("X-Forwarded-For", "")])
        out = srv.wait_for(rb'(?s)(.*"GET /json HTTP/1.1"[^\n]*\n)', stream="stdout").group(1).decode("latin-1")
        lines = out.splitlines()
        stamp = r"\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\]"
        self.assertEqual(len(lines), 4, lines)
        self.assertRegex(lines[0], r'^127\.0\.0\.1 - %s "GET /a\\x0Ab HTTP/1\.1" 404 9 \d+ r "evil\\x09agent" "-" "-"$'
                         % stamp)
        self.assertRegex(lines[1], r'^127\.0\.0\.1 - %s "GET /\?q=a%%20b HTTP/1\.1" 200 9 \d+ - "-" '
                         r'"198\.51\.100\.1, 10\.0\.0\.1, 10\.0\.0\.2" "-"$' % stamp)
        self.assertRegex(lines[2], r'"GET /missing/path/x HTTP/1\.1" 404 -1 \d+ - "-" "-" "-"$')
        self.assertRegex(lines[3], r'"GET /json HTTP/1\.1" 200 \d+ \d+ - "-" "" "-"$')

    def test_handler_failure_answers_500(self):
        srv = self.server(["-trusted-header", "X-Real-IP"])
        status, headers, payload = srv.get("/json", [("X-Real-IP", "100.64.0.1")])  # latitude NaN
        self.assertEqual((status, payload), (500, b""))
        srv.wait_for(rb'"GET /json HTTP/1\.1" 500 0 ', stream="stdout")
        srv.wait_for(rb"\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Recovery\] ")
        self.assertEqual(srv.get("/json", [("X-Real-IP", "198.51.100.7")])[0], 200)

    def test_concurrent_lines_never_mix(self):
        import threading
        srv = self.server()
        def client(n):
            for i in range(25):
                srv.get("/client-port", [("User-Agent", "client-%d-%d-" % (n, i) + "x" * 300)])
        threads = [threading.Thread(target=client, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        deadline = time.monotonic() + 30
        while bytes(srv.stdout).count(b"\n") < 400 and time.monotonic() < deadline:
            time.sleep(0.05)
        pattern = re.compile(r'^127\.0\.0\.1 - \[[^\]]+\] "GET /client-port HTTP/1\.1" 200 \d+ \d+ - '
                             r'"client-\d+-\d+-x{300}" "-" "-"$')
        lines = bytes(srv.stdout).decode().splitlines()
        self.assertEqual(len(lines), 400)
        for line in lines:
            self.assertRegex(line, pattern)


if __name__ == "__main__":
    unittest.main()
