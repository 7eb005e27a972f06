"""contrib/templates/map.html served by korvel and drawn by a real headless Chromium:
the marker stands where the projection puts each fixture address, an address without a
location gets no marker, the page fetches nothing, and hostile header bytes stay text.

Chromium is driven over the DevTools protocol on a pipe (--remote-debugging-pipe: JSON
messages ending in a NUL byte, read on its fd 3 and written on its fd 4), so the test
needs nothing beyond Python's standard library.
"""
import base64
import fcntl
import json
import math
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import DATA, REPO, TestCase

CHROMIUM = shutil.which("chromium") or os.environ.get("CHROMIUM")
OUT = os.environ.get("KORVEL_TEST_OUT", tempfile.gettempdir())
TEMPLATE = os.path.join(REPO, "contrib", "templates", "map.html")
HOSTILE_AGENT = "Mozilla/5.0 <script>document.title='owned'</script><img src=x onerror=alert(1)> \"q\" 'a' +plus"
# The map's projection: equirectangular, longitudes -180..180 across, latitudes 84..-60 down.
NORTH, SOUTH = 84, -60


class DevTools:
    """One headless Chromium and a page target attached to it."""

    def __init__(self, width=1000, height=1400, extra_flags=()):
        self.profile = tempfile.mkdtemp(prefix="korvel-chromium-")
        to_chrome, self._write = os.pipe()
        self._read, from_chrome = os.pipe()
        # Above 4, so that placing them on fds 3 and 4 cannot close one of them.
        to_chrome, from_chrome = (self._above(fd, 10) for fd in (to_chrome, from_chrome))
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-quic", "--remote-debugging-pipe",
                 "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)] + list(extra_flags)
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to start as root without it
        # bash (dash takes one-digit fds only) puts the pipe ends on fds 3 and 4, where
        # Chromium looks for them.
        script = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (to_chrome, from_chrome, to_chrome, from_chrome)
        self.proc = subprocess.Popen(["/bin/bash", "-c", script, "bash", CHROMIUM] + flags,
                                     pass_fds=(to_chrome, from_chrome), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_chrome)
        os.close(from_chrome)
        self._next_id, self._buffer, self.events = 0, b"", []
        try:
            target = self.call("Target.createTarget", url="about:blank")["targetId"]
            self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            for method in ("Page.enable", "Network.enable"):
                self.call(method, session=self.session)
            self.call("Emulation.setDeviceMetricsOverride", session=self.session, width=width, height=height,
                      deviceScaleFactor=1, mobile=False)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _above(fd, least):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, least)
        os.close(fd)
        return high

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
            self.proc.wait(timeout=20)
        except (AssertionError, OSError, ValueError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=20)
        os.close(self._read)
        os.close(self._write)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._read], [], [], left)[0]:
                raise AssertionError("Chromium did not answer in time")
            chunk = os.read(self._read, 1 << 20)
            if not chunk:
                raise AssertionError("Chromium closed its DevTools pipe")
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, session=None, timeout=60, **params):
        """Sends one command and returns its result; events that come first are kept."""
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params}
        if session:
            command["sessionId"] = session
        os.write(self._write, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message["result"]
            self.events.append(message)

    def wait_event(self, method, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._message(deadline))

    def open(self, url, headers):
        """Loads `url` with extra request headers; returns the URLs of every request the page made."""
        self.events.clear()
        self.call("Network.setExtraHTTPHeaders", session=self.session, headers=dict(headers))
        self.call("Page.navigate", session=self.session, url=url)
        self.wait_event("Page.loadEventFired")
        return [e["params"]["request"]["url"] for e in self.events if e.get("method") == "Network.requestWillBeSent"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=self.session, expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, path):
        png = base64.b64decode(self.call("Page.captureScreenshot", session=self.session, format="png")["data"])
        with open(path, "wb") as f:
            f.write(png)
        return len(png)


# What the test reads from the page: the map's and the marker's boxes, and whether the
# land drawn under the marker's centre is land (the SVG path) or sea.
PROBE = """(() => {
  const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const map = document.querySelector('.map svg'), pin = document.getElementById('pin');
  const row = [...document.querySelectorAll('th')].find(th => th.textContent === 'User-Agent');
  const out = {map: box(map), pin: pin && box(pin), title: document.title,
               unknown: (document.getElementById('unknown') || {}).textContent || null,
               scripts: document.querySelectorAll('script').length, images: document.images.length,
               agent: row && row.nextElementSibling.textContent,
               place: document.querySelector('.place').textContent,
               ip: document.getElementById('ip').textContent};
  if (pin) {
    const [x, y, w, h] = box(pin);
    out.land = document.elementsFromPoint(x + w / 2, y + h / 2).some(e => e.localName === 'path');
  }
  return out;
})()"""

# address, where the fixture places it (None: nowhere), land under it, the place line.
CASES = [
    ("198.51.100.7", (52.5, 13.4), True, "Berlin, Germany (DE)"),
    ("203.0.113.9", (40.4165, -3.7038), True, "Madrid, Spain (ES)"),
    ("2001:db8::1", (35.6895, 139.6917), True, "Tokyo, Japan (JP)"),
    ("192.0.2.1", (0.0000001, 0), False, "FR"),  # next to 0,0 but a place: the Gulf of Guinea
    ("10.1.2.3", None, None, "Country unknown"),  # not in the database: a zeroed record
    ("100.64.0.1", None, None, "Country unknown"),  # a record whose latitude is NaN
]


class Page(TestCase):
    def test_page_is_small_and_self_contained(self):
        self.assertLess(os.path.getsize(TEMPLATE), 60 * 1024)
        srv = self.server(["-template", TEMPLATE, "-trusted-header", "X-Real-IP"])
        status, headers, body = srv.get("/", [("User-Agent", "Mozilla/5.0"), ("X-Real-IP", "198.51.100.7")])
        self.assertEqual(status, 200)
        self.assertLess(len(body), 60 * 1024)
        self.assertNotIn(b"ZgotmplZ", body)  # the escaper took every coordinate as a CSS value
        # Nothing a browser could reach out with, not even a hint that opens a connection.
        for reference in (b"://", b"url(", b"@import", b"<script", b"src="):
            self.assertNotIn(reference, body)

    @unittest.skipUnless(shutil.which("go"), "no Go toolchain")
    def test_go_html_template_writes_the_same_page(self):
        # The page korvel writes is the one Go's html/template writes for the same
        # report (taken from /json): the template is portable and korvel's escaper
        # treats the coordinates in the style attribute as Go's does.
        srv = self.server(["-template", TEMPLATE, "-trusted-header", "X-Real-IP"])
        fields = {"ip": "IP", "ip_version": "IPVersion", "client_port": "ClientPort", "country": "Country",
                  "country_code": "CountryCode", "city": "City", "latitude": "Latitude", "longitude": "Longitude",
                  "postal_code": "PostalCode", "time_zone": "TimeZone", "asn": "ASN",
                  "asn_organization": "ASNOrganization", "host": "Host", "headers": "Headers"}
        with open(TEMPLATE, "rb") as f:
            template = f.read().hex()
        pages, lines = [], []
        for address, *_ in CASES:
            if address == "100.64.0.1":
                continue  # NaN has no JSON form
            headers = [("X-Real-IP", address), ("User-Agent", HOSTILE_AGENT), ("Accept", "text/html,*/*;q=0.8")]
            pages.append(srv.get("/", headers)[2].decode())
            report = json.loads(srv.get("/json", headers)[2])
            data = {fields[k]: v for k, v in report.items()}
            data["ClientPort"] = "-"  # each request comes from a port of its own
            lines.append("html %s %s\n" % (template, json.dumps(data)))
        oracle = subprocess.run(["go", "run", "."], cwd=os.path.join(REPO, "tests", "oracle", "tmpl"),
                                input="".join(lines).encode(), capture_output=True, timeout=300)
        self.assertEqual(oracle.returncode, 0, oracle.stderr)
        port = re.compile(r"(<dt>Client port</dt><dd>)[^<]*")
        for page, answer in zip(pages, oracle.stdout.decode().splitlines()):
            output, error = answer.split(" ")
            self.assertEqual(error, "-")
            self.assertEqual(port.sub(r"\1-", page), bytes.fromhex(output).decode())


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class Browser(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = DevTools()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def test_marker_lands_on_the_projected_place_and_nothing_is_fetched(self):
        srv = self.server(["-template", TEMPLATE, "-trusted-header", "X-Real-IP"])
        url = "http://127.0.0.1:%d/" % srv.port
        self.browser.call("Network.setUserAgentOverride", session=self.browser.session, userAgent=HOSTILE_AGENT)
        for address, place, land, line in CASES:
            with self.subTest(address=address):
                requests = self.browser.open(url, [("X-Real-IP", address)])
                self.assertEqual(requests, [url])  # no font, image, style sheet or script from anywhere
                page = self.browser.evaluate(PROBE)
                self.assertEqual(page["ip"], address)
                self.assertTrue(page["place"].endswith(line), page["place"])
                left, top, width, height = page["map"]
                self.assertAlmostEqual(width / height, 360 / (NORTH - SOUTH), delta=0.02)
                if place is None:
                    self.assertIsNone(page["pin"])
                    self.assertEqual(page["unknown"], "location unknown")
                else:
                    lat, lon = place
                    want = (left + (lon + 180) / 360 * width, top + (NORTH - lat) / (NORTH - SOUTH) * height)
                    x, y, w, h = page["pin"]
                    self.assertAlmostEqual(x + w / 2, want[0], delta=2)
                    self.assertAlmostEqual(y + h / 2, want[1], delta=2)
                    self.assertEqual(page["land"], land)  # the outline and the marker share one projection
                    self.assertIsNone(page["unknown"])
                self.assertEqual(page["agent"], HOSTILE_AGENT)  # the markup shows as text
                self.assertEqual((page["scripts"], page["images"]), (0, 0))
                self.assertEqual(page["title"], "Your IP address: " + address)
                self.browser.screenshot(os.path.join(OUT, "korvel-map-%s.png" % address.replace(":", "-")))
        # And the browser asked korvel for nothing but the pages (no /favicon.ico either).
        srv.wait_count(b"\n", len(CASES), stream="stdout")
        self.assertEqual([line.split('"')[1] for line in srv.stdout.decode().splitlines()],
                         ["GET / HTTP/1.1"] * len(CASES))

    def test_dark_scheme_and_phone_width(self):
        srv = self.server(["-template", TEMPLATE, "-trusted-header", "X-Real-IP"])
        b = self.browser
        b.call("Emulation.setEmulatedMedia", session=b.session,
               features=[{"name": "prefers-color-scheme", "value": "dark"}])
        b.call("Emulation.setDeviceMetricsOverride", session=b.session, width=360, height=800, deviceScaleFactor=1,
               mobile=True)
        try:
            b.open("http://127.0.0.1:%d/" % srv.port, [("X-Real-IP", "2001:db8::1")])
            page = b.evaluate("""({bg: getComputedStyle(document.body).backgroundColor,
                                   wide: document.documentElement.scrollWidth, map: document.querySelector('.map svg')
                                   .getBoundingClientRect().width})""")
            self.assertLessEqual(page["wide"], 360)  # nothing sticks out sideways on a phone
            self.assertGreater(page["map"], 250)
            rgb = [int(c) for c in page["bg"][page["bg"].index("(") + 1:-1].split(",")[:3]]
            self.assertLess(sum(rgb), 3 * 64, page["bg"])
            self.assertGreater(b.screenshot(os.path.join(OUT, "korvel-map-dark-phone.png")), 0)
        finally:
            b.call("Emulation.setEmulatedMedia", session=b.session, features=[])
            b.call("Emulation.setDeviceMetricsOverride", session=b.session, width=1000, height=1400,
                   deviceScaleFactor=1, mobile=False)


REAL_CITY, REAL_ASN = os.path.join(DATA, "GeoLite2-City.mmdb"), os.path.join(DATA, "GeoLite2-ASN.mmdb")
AREA_PROBE = """(() => {
  const box = e => { if (!e) return null; const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  return {map: box(document.querySelector('.map svg')), pin: box(document.getElementById('pin')),
          area: box(document.getElementById('area')),
          accuracy: (document.getElementById('accuracy') || {}).textContent || null};
})()"""
KM_PER_DEGREE = 111.195  # of latitude, on the mean sphere


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(os.path.exists(REAL_CITY) and os.path.exists(REAL_ASN), "needs the real databases")
class Accuracy(TestCase):
    """The accuracy radius of -full-record on the map, from the real databases: a pin
    for a Berlin address known to 5 km, a circle at the map's scale for a country-level
    answer (8.8.8.8: 1000 km around the middle of the United States), and today's pin
    without the flag."""

    @classmethod
    def setUpClass(cls):
        cls.browser = DevTools()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def page(self, srv, address):
        self.browser.open("http://127.0.0.1:%d/" % srv.port, [("X-Real-IP", address)])
        return self.browser.evaluate(AREA_PROBE)

    def test_pin_under_50_km_and_a_circle_to_scale_above(self):
        srv = self.server(["-template", TEMPLATE, "-trusted-header", "X-Real-IP", "-full-record"],
                          city=REAL_CITY, asn=REAL_ASN)
        berlin = self.page(srv, "217.250.161.192")
        self.assertIsNotNone(berlin["pin"])
        self.assertIsNone(berlin["area"])
        self.assertEqual(berlin["accuracy"], "within about 5 km")

        us = self.page(srv, "8.8.8.8")
        self.assertIsNone(us["pin"])
        self.assertEqual(us["accuracy"], "within about 1000 km")
        left, top, width, height = us["map"]
        x, y, w, h = us["area"]
        lat, lon = 37.751, -97.822
        self.assertAlmostEqual(x + w / 2, left + (lon + 180) / 360 * width, delta=2)
        self.assertAlmostEqual(y + h / 2, top + (NORTH - lat) / (NORTH - SOUTH) * height, delta=2)
        # The drawn radius read back in km: north-south by the latitude scale, east-west
        # by the longitude scale at that latitude.
        north_south = h / 2 / (height / (NORTH - SOUTH)) * KM_PER_DEGREE
        east_west = w / 2 / (width / 360) * KM_PER_DEGREE * math.cos(math.radians(lat))
        self.assertAlmostEqual(north_south, 1000, delta=100)
        self.assertAlmostEqual(east_west, 1000, delta=100)
        self.browser.screenshot(os.path.join(OUT, "korvel-map-accuracy-8.8.8.8.png"))

    def test_without_the_flag_the_map_is_as_before(self):
        srv = self.server(["-template", TEMPLATE, "-trusted-header", "X-Real-IP"], city=REAL_CITY, asn=REAL_ASN)
        us = self.page(srv, "8.8.8.8")
        self.assertIsNotNone(us["pin"])
        self.assertEqual((us["area"], us["accuracy"]), (None, None))


if __name__ == "__main__":
    unittest.main()
