"""GET /lookup/:address on the real binary (-lookup): the location and network of any
address in the encoding of /json, the kind of block for reserved addresses, 400 with a
JSON error for anything else, and /lookup untouched without the flag."""
import json
import os
import re
import subprocess
import tempfile

from harness import MMDB_TOOL, TestCase, fixture

KEYS = ["ip", "ip_version", "country", "country_code", "city", "latitude", "longitude", "postal_code",
        "time_zone", "asn", "asn_organization"]
EMPTY = {"country": "", "country_code": "", "city": "", "latitude": 0, "longitude": 0, "postal_code": "",
         "time_zone": "", "asn": 0, "asn_organization": ""}
BERLIN = {"country": "Germany", "country_code": "DE", "city": "Berlin", "latitude": 52.5, "longitude": 13.4,
          "postal_code": "10115", "time_zone": "Europe/Berlin"}
NET4 = {"asn": 64510, "asn_organization": "Test, \"Net\" <x>"}
NOT_AN_ADDRESS = b'{"error":"not an IP address"}'


def doc(ip, version, reserved=None, **fields):
    d = dict({"ip": ip, "ip_version": version}, **EMPTY)
    d.update(fields)
    if reserved:
        d["reserved"] = reserved
    return d


# path, status, the document (a dict) or the exact body (bytes)
ROWS = [
    # IPv4, IPv6 and IPv4-mapped: looked up, the address in its standard form
    ("/lookup/81.2.69.160", 200, doc("81.2.69.160", 4, **NET4)),
    ("/lookup/::ffff:81.2.69.160", 200, doc("81.2.69.160", 4, **NET4)),
    ("/lookup/::FFFF:5102:45a0", 200, doc("81.2.69.160", 4, **NET4)),
    ("/lookup/2a02:8100:0:0::1", 200, doc("2a02:8100::1", 6, asn=64511, asn_organization="IPv6 Net")),
    ("/lookup/2002:c633:6407::1", 200, doc("2002:c633:6407::1", 6, **BERLIN)),  # 6to4 of a Berlin address
    ("/lookup/1.2.3.4", 200, doc("1.2.3.4", 4)),  # in neither database: empty fields
    ("/lookup/::", 200, doc("::", 6)),
    # reserved blocks: named, and not looked up (the fixture places 198.51.100.0/24 in Berlin)
    ("/lookup/10.1.2.3", 200, doc("10.1.2.3", 4, "private")),
    ("/lookup/172.31.255.255", 200, doc("172.31.255.255", 4, "private")),
    ("/lookup/192.168.0.1", 200, doc("192.168.0.1", 4, "private")),
    ("/lookup/::ffff:192.168.0.1", 200, doc("192.168.0.1", 4, "private")),
    ("/lookup/fd12:3456::1", 200, doc("fd12:3456::1", 6, "private")),
    ("/lookup/127.0.0.1", 200, doc("127.0.0.1", 4, "loopback")),
    ("/lookup/::1", 200, doc("::1", 6, "loopback")),
    ("/lookup/169.254.169.254", 200, doc("169.254.169.254", 4, "link-local")),
    ("/lookup/fe80::1", 200, doc("fe80::1", 6, "link-local")),
    ("/lookup/192.0.2.1", 200, doc("192.0.2.1", 4, "documentation")),
    ("/lookup/198.51.100.7", 200, doc("198.51.100.7", 4, "documentation")),
    ("/lookup/203.0.113.9", 200, doc("203.0.113.9", 4, "documentation")),
    ("/lookup/2001:DB8::1", 200, doc("2001:db8::1", 6, "documentation")),
    ("/lookup/3fff::1", 200, doc("3fff::1", 6, "documentation")),
    # not an address
    ("/lookup/xyz", 400, NOT_AN_ADDRESS),
    ("/lookup/1.2.3", 400, NOT_AN_ADDRESS),
    ("/lookup/1.2.3.4.5", 400, NOT_AN_ADDRESS),
    ("/lookup/01.2.3.4", 400, NOT_AN_ADDRESS),
    ("/lookup/256.0.0.1", 400, NOT_AN_ADDRESS),
    ("/lookup/1:2:3:4:5:6:7:8:9", 400, NOT_AN_ADDRESS),
    ("/lookup/fe80::1%25eth0", 400, NOT_AN_ADDRESS),  # a zone names no address of the Internet
    ("/lookup/%201.2.3.4", 400, NOT_AN_ADDRESS),
    ("/lookup/%3Cscript%3E", 400, NOT_AN_ADDRESS),
    ("/lookup/81.2.69.160:80", 400, NOT_AN_ADDRESS),
    # empty
    ("/lookup", 400, b'{"error":"no IP address: ask for /lookup/ADDRESS"}'),
    ("/lookup/", 301, None),
    ("/lookup/1.2.3.4/x", 404, b"404 page not found"),
]


class Lookup(TestCase):
    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="korvel-lookup-e2e-")
        csv = os.path.join(folder, "asn.csv")
        with open(csv, "w") as f:
            f.write('81.2.69.0,81.2.69.255,64510,"Test, ""Net"" <x>"\n'
                    "2a02:8100::,2a02:81ff:ffff:ffff:ffff:ffff:ffff:ffff,64511,IPv6 Net\n")
        cls.asn = os.path.join(folder, "asn.mmdb")
        subprocess.run([MMDB_TOOL, "asn-from-csv", cls.asn, csv], check=True, capture_output=True, timeout=60)

    def test_table(self):
        srv = self.server(["-lookup"], asn=self.asn)
        for path, status, want in ROWS:
            for method in ("GET", "HEAD"):
                with self.subTest(path=path, method=method):
                    got_status, headers, body = srv.get(path, [("User-Agent", "curl/8.0")], method=method)
                    self.assertEqual(got_status, status)
                    if status == 301:
                        self.assertEqual(headers["location"], "/lookup")
                        continue
                    want_body = want if isinstance(want, bytes) else json.dumps(
                        want, separators=(",", ":"), ensure_ascii=False).replace("<", "\\u003c").replace(
                        ">", "\\u003e").encode()
                    self.assertEqual(int(headers["content-length"]), len(want_body))
                    if status != 404:
                        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
                    if method == "HEAD":
                        self.assertEqual(body, b"")
                        continue
                    self.assertEqual(body, want_body)  # compact, in key order, no newline
                    if isinstance(want, dict):
                        self.assertEqual(list(json.loads(body)), KEYS + (["reserved"] if "reserved" in want else []))
                        srv.wait_for(rb'"GET %s HTTP/1.1" 200 %d ' % (re.escape(path.encode()), len(want_body)),
                                     stream="stdout")

    def test_lookup_failures_behave_as_in_json(self):
        # 100.64.1.0/24 holds a latitude that is a string, 100.64.0.0/24 one that is NaN.
        srv = self.server(["-lookup", "-trusted-header", "X-Real-IP"])
        status, _, body = srv.get("/lookup/100.64.1.1")
        self.assertEqual((status, json.loads(body)), (200, doc("100.64.1.1", 4)))
        status, _, report = srv.get("/json", [("X-Real-IP", "100.64.1.1")])
        self.assertEqual(status, 200)
        report = json.loads(report)
        self.assertEqual({k: report[k] for k in KEYS}, doc("100.64.1.1", 4))
        srv.wait_count(b"unmarshal", 2)
        log = bytes(srv.stderr)
        failures = [line.split(b" ", 2)[2] for line in log.splitlines() if b"unmarshal" in line]
        self.assertEqual(len(failures), 2, log)
        self.assertEqual(failures[0], failures[1])  # the same line for both
        for path, headers in (("/lookup/100.64.0.1", []), ("/json", [("X-Real-IP", "100.64.0.1")])):
            status, _, body = srv.get(path, headers)
            self.assertEqual((status, body), (500, b""), path)

    def test_without_the_flag_lookup_is_a_header_name(self):
        srv = self.server()
        self.assertEqual(srv.get("/lookup")[0::2], (404, b"Not Found"))
        self.assertEqual(srv.get("/lookup", [("Lookup", "yes")])[0::2], (200, b"yes"))
        self.assertEqual(srv.get("/lookup/1.2.3.4")[0::2], (404, b"404 page not found"))
        self.assertEqual(srv.get("/lookup/")[0], 301)


if __name__ == "__main__":
    import unittest
    unittest.main()
