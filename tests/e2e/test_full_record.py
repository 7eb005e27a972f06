"""-full-record on the real binary: 1,000 answers of /json from the real databases
(client addresses through X-Real-IP) hold to docs/report.schema.json; the new members
follow the old ones in /json, /lookup and /all, /geo/:field and /asn/:field answer
them, and without the flag nothing of them shows."""
import http.client
import ipaddress
import json
import os
import random
import shutil
import tempfile
import unittest

from harness import DATA, REPO, TestCase

import jsonschema

CITY, ASN = os.path.join(DATA, "GeoLite2-City.mmdb"), os.path.join(DATA, "GeoLite2-ASN.mmdb")
CORE = ["ip", "ip_version", "client_port", "country", "country_code", "city", "latitude", "longitude",
        "postal_code", "time_zone", "asn", "asn_organization", "host", "headers"]
FULL = ["region", "region_code", "continent", "continent_code", "is_in_european_union", "accuracy_radius",
        "metro_code", "network", "asn_network"]
# IPv6 blocks the registries hand out, so that most IPv6 answers find a record.
V6_BLOCKS = [ipaddress.ip_network(n) for n in ("2001::/16", "2400::/12", "2600::/12", "2800::/12", "2a00::/12")]


def addresses(count, seed=25):
    rng = random.Random(seed)
    out = ["81.2.69.160", "216.160.83.56", "8.8.8.8", "2a02:8109::1", "::ffff:89.160.20.112"]
    while len(out) < count:
        if rng.random() < 0.8:
            a = ipaddress.IPv4Address(rng.getrandbits(32))
            if a.is_global:
                out.append(str(a))
        else:
            block = rng.choice(V6_BLOCKS)
            out.append(str(block[rng.getrandbits(128 - block.prefixlen)]))
    return out


@unittest.skipUnless(os.path.exists(CITY) and os.path.exists(ASN), "needs the real databases (scripts/fetch-data)")
class RealAnswers(TestCase):
    def setUp(self):
        with open(os.path.join(REPO, "docs", "report.schema.json")) as f:
            self.schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(self.schema)
        self.validator = jsonschema.Draft202012Validator(self.schema)

    def answers(self, server, paths_and_ips):
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        self.addCleanup(conn.close)
        for path, ip in paths_and_ips:
            conn.request("GET", path, headers={"X-Real-IP": ip, "User-Agent": "test"})
            r = conn.getresponse()
            yield r.status, r.read()

    def test_thousand_answers_hold_to_the_schema(self):
        s = self.server(["-full-record", "-trusted-header", "X-Real-IP", "-lookup"], city=CITY, asn=ASN)
        ips = addresses(1000)
        found = with_metro = null_radius = 0
        for (status, body), ip in zip(self.answers(s, [("/json", ip) for ip in ips]), ips):
            self.assertEqual(status, 200)
            doc = json.loads(body)
            errors = list(self.validator.iter_errors(doc))
            self.assertEqual(errors, [], "%s: %s" % (ip, body))
            keys = list(doc)
            self.assertEqual(keys[:len(CORE)], CORE, ip)
            self.assertEqual(keys[len(CORE):], [k for k in FULL if k in doc], ip)
            self.assertEqual(set(FULL) - set(doc) - {"metro_code"}, set(), ip)
            found += doc["network"] != ""
            with_metro += "metro_code" in doc
            null_radius += doc["accuracy_radius"] is None
            if doc["network"]:
                a = ipaddress.ip_address(doc["ip"])
                a = getattr(a, "ipv4_mapped", None) or a
                self.assertIn(a, ipaddress.ip_network(doc["network"]), body)
        # The sample reaches records of every kind.
        self.assertGreater(found, 500)
        self.assertGreater(with_metro, 0)
        self.assertGreater(null_radius, 0)

    def test_members_and_fields(self):
        s = self.server(["-full-record", "-trusted-header", "X-Real-IP", "-lookup"], city=CITY, asn=ASN)
        ip = "216.160.83.56"
        (_, body), = self.answers(s, [("/lookup/" + ip, ip)])
        doc = json.loads(body)
        self.assertEqual(list(doc)[-len(FULL):], FULL)
        self.assertEqual(doc["metro_code"], 819)
        self.assertEqual(doc["network"], "216.160.80.0/21")
        self.assertEqual(doc["region_code"], "WA")
        self.assertEqual(doc["continent_code"], "NA")
        self.assertIs(doc["is_in_european_union"], False)
        rows = [("/geo/network", "216.160.80.0/21"), ("/geo/Region_Code", "WA"), ("/geo/metro_code", "819"),
                ("/geo/accuracy_radius", "50"), ("/geo/is_in_european_union", "false"), ("/geo/continent", "North America"),
                ("/asn/network", "216.160.0.0/17"), ("/asn/number", "209"), ("/geo/nope", "Not Found")]
        for (status, got), (path, want) in zip(self.answers(s, [(p, ip) for p, _ in rows]), rows):
            self.assertEqual(got.decode(), want, path)
            self.assertEqual(status, 404 if want == "Not Found" else 200, path)
        (_, all_body), = self.answers(s, [("/all", ip)])
        self.assertIn(b"Time Zone: America/Los_Angeles\nAccuracy Radius: 50\nContinent: North America\n"
                      b"Continent Code: NA\nIs In European Union: false\nMetro Code: 819\nNetwork: 216.160.80.0/21\n"
                      b"Region: Washington\nRegion Code: WA\n\nASN Number: 209\n", all_body)
        self.assertIn(b"ASN Network: 216.160.0.0/17\n\n", all_body)

    def test_page_data(self):
        page = os.path.join(self.tmp(), "page.html")
        with open(page, "w") as f:
            f.write("{{ .City }}|{{ .Region }}|{{ .RegionCode }}|{{ .ContinentCode }}|{{ .IsInEuropeanUnion }}|"
                    "{{ with .AccuracyRadius }}{{ . }}{{ else }}none{{ end }}|"
                    "{{ with .MetroCode }}{{ . }}{{ else }}none{{ end }}|{{ .Network }}|{{ .ASNNetwork }}")
        s = self.server(["-full-record", "-trusted-header", "X-Real-IP", "-template", page], city=CITY, asn=ASN)
        conn = http.client.HTTPConnection(s.host, s.port, timeout=10)
        self.addCleanup(conn.close)
        for ip, want in [("216.160.83.56", "Poulsbo|Washington|WA|NA|false|50|819|216.160.80.0/21|216.160.0.0/17"),
                         ("127.0.0.1", "||||false|none|none||")]:
            conn.request("GET", "/", headers={"X-Real-IP": ip, "User-Agent": "Mozilla/5.0"})
            r = conn.getresponse()
            self.assertEqual((r.status, r.read().decode()), (200, want), ip)

    def tmp(self):
        d = tempfile.mkdtemp(prefix="korvel-full-record-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def test_off_by_default(self):
        s = self.server(["-trusted-header", "X-Real-IP"], city=CITY, asn=ASN)
        paths = ["/json", "/geo/network", "/asn/network", "/all"]
        got = list(self.answers(s, [(p, "216.160.83.56") for p in paths]))
        self.assertEqual(list(json.loads(got[0][1])), CORE)
        self.assertEqual(got[1], (404, b"Not Found"))
        self.assertEqual(got[2], (404, b"Not Found"))
        self.assertNotIn(b"Network", got[3][1])


if __name__ == "__main__":
    unittest.main()
