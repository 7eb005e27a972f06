"""-localised-names on the real binary with the real city database: ?lang= and
Accept-Language choose the language of every place name, each name falls back to
English on its own, the answer names its language (Content-Language) and says when it
depended on Accept-Language (Vary); without the flag neither is read."""
import http.client
import json
import os
import unittest

from harness import DATA, TestCase

CITY, ASN = os.path.join(DATA, "GeoLite2-City.mmdb"), os.path.join(DATA, "GeoLite2-ASN.mmdb")
IP = "81.2.69.160"  # Gamlingay, England: the city has only an English name


@unittest.skipUnless(os.path.exists(CITY) and os.path.exists(ASN), "needs the real databases (scripts/fetch-data)")
class LocalisedNames(TestCase):
    def ask(self, server, path, accept=None, origin=None):
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        self.addCleanup(conn.close)
        headers = {"X-Real-IP": IP, "User-Agent": "Mozilla/5.0"}
        if accept is not None:
            headers["Accept-Language"] = accept
        if origin:
            headers["Origin"] = origin
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Language"), r.getheader("Vary"), r.read().decode()

    def test_language_choice_and_headers(self):
        s = self.server(["-localised-names", "-full-record", "-lookup", "-trusted-header", "X-Real-IP"],
                        city=CITY, asn=ASN)
        # path, Accept-Language, Content-Language, Vary, (country, city, region, continent)
        rows = [
            ("/json?lang=fr", "de", "fr", None, ("Royaume-Uni", "Gamlingay", "Angleterre", "Europe")),
            ("/json", "de-DE,de;q=0.9", "de", "Accept-Language",
             ("Vereinigtes Königreich", "Gamlingay", "England", "Europa")),
            ("/json", "*, xx, ja;q=0.5", "ja", "Accept-Language", ("イギリス", "Gamlingay", "イングランド", "ヨーロッパ")),
            ("/json?lang=PT-br", None, "pt-BR", None, ("Reino Unido", "Gamlingay", "Inglaterra", "Europa")),
            ("/json?lang=xx", None, "en", "Accept-Language", ("United Kingdom", "Gamlingay", "England", "Europe")),
            ("/lookup/" + IP + "?lang=ru", None, "ru", None, ("Великобритания", "Gamlingay", "Англия", "Европа")),
        ]
        for path, accept, language, vary, names in rows:
            status, got_language, got_vary, body = self.ask(s, path, accept)
            self.assertEqual((status, got_language, got_vary), (200, language, vary), path)
            doc = json.loads(body)
            self.assertEqual((doc["country"], doc["city"], doc["region"], doc["continent"]), names, path)
        self.assertEqual(self.ask(s, "/geo/country?lang=es")[1:], ("es", None, "Reino Unido"))
        self.assertEqual(self.ask(s, "/geo/city", "es")[1:], ("es", "Accept-Language", "Gamlingay"))
        self.assertIn("Country: Royaume-Uni\n", self.ask(s, "/geo?lang=fr")[3])
        self.assertIn("Country: Royaume-Uni\n", self.ask(s, "/all?lang=fr")[3])
        self.assertIn("Royaume-Uni", self.ask(s, "/?lang=fr")[3])
        self.assertEqual(self.ask(s, "/asn/number?lang=fr")[1:3], (None, None))  # a network has no names

    def test_vary_keeps_the_cors_origin(self):
        s = self.server(["-localised-names", "-cors-origin", "https://a.example", "-trusted-header", "X-Real-IP"],
                        city=CITY, asn=ASN)
        self.assertEqual(self.ask(s, "/json", "fr", origin="https://a.example")[1:3], ("fr", "Origin, Accept-Language"))

    def test_off_by_default(self):
        s = self.server(["-trusted-header", "X-Real-IP"], city=CITY, asn=ASN)
        status, language, vary, body = self.ask(s, "/json?lang=fr", "de")
        self.assertEqual((language, vary, json.loads(body)["country"]), (None, None, "United Kingdom"))


if __name__ == "__main__":
    unittest.main()
