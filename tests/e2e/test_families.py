"""Both address families on one page (-ipv4-url, -ipv6-url), in a real headless
Chromium: korvel serves on 127.0.0.1 and on ::1 under the names v4.test and v6.test,
and the page of each name shows the other family's address, fetched from the other
name's /json; a name that does not answer shows "no IPv6 connectivity" after 3 s."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import REPO, Process, TestCase, fixture
from test_map_template import DevTools

CHROMIUM = shutil.which("chromium") or os.environ.get("CHROMIUM")
OUT = os.environ.get("KORVEL_TEST_OUT", tempfile.gettempdir())
# Go's html/template on the section's text, with the record's fields as a map.
GO_SECTION = """package main

import (
	"encoding/json"
	"html/template"
	"os"
)

func main() {
	text, _ := os.ReadFile(os.Args[1])
	var data map[string]any
	if json.Unmarshal([]byte(os.Args[2]), &data) != nil {
		os.Exit(2)
	}
	if template.Must(template.New("section").Parse(string(text))).Execute(os.Stdout, data) != nil {
		os.Exit(1)
	}
}
"""
LINE = "(document.getElementById('other-family') || {}).textContent"
OWN = "document.querySelector('h2').textContent"


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def port_free_on_both():
    """A port that 127.0.0.1 and ::1 both have free (a few tries)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET) as s4, socket.socket(socket.AF_INET6) as s6:
            s4.bind(("127.0.0.1", 0))
            port = s4.getsockname()[1]
            try:
                s6.bind(("::1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no port free on both loopback addresses")


class Korvel(Process):
    def __init__(self, bind, extra):
        super().__init__(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind", bind] + extra)
        self.wait_for(rb"Starting TCP server listening on ")
        host, _, port = bind.rpartition(":")
        deadline = time.monotonic() + 10
        while True:  # the line comes just before the listener accepts
            try:
                socket.create_connection((host.strip("[]"), int(port)), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback")
class Families(TestCase):
    def start(self, bind, port):
        k = Korvel(bind, ["-ipv4-url", "http://v4.test:%d" % port, "-ipv6-url", "http://v6.test:%d/" % port])
        self.addCleanup(k.stop)
        return k

    def browser(self):
        rules = "MAP v4.test 127.0.0.1, MAP v6.test [::1]"
        b = DevTools(1000, 1400, ["--host-resolver-rules=" + rules])
        self.addCleanup(b.close)
        return b

    def settled(self, browser, timeout=20):
        """The section's text once the fetch has ended (bounded), and how long that took."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            text = browser.evaluate(LINE)
            if text and not text.startswith("Looking"):
                return text, time.monotonic() - start
            time.sleep(0.05)
        raise AssertionError("the section never settled: %r" % browser.evaluate(LINE))

    def test_each_name_shows_both_addresses(self):
        port = port_free_on_both()
        v4 = self.start("127.0.0.1:%d" % port, port)
        v6 = self.start("[::1]:%d" % port, port)
        browser = self.browser()
        for name, own, other in (("v4.test", "Your IPv4 address is: 127.0.0.1", "Your IPv6 address is: ::1"),
                                 ("v6.test", "Your IPv6 address is: ::1", "Your IPv4 address is: 127.0.0.1")):
            with self.subTest(name=name):
                requests = browser.open("http://%s:%d/" % (name, port), [("Accept-Language", "en")])
                self.assertEqual(browser.evaluate(OWN), own)
                self.assertEqual(self.settled(browser)[0], other)
                # The page, then the other name's /json: nothing else.
                other_name = "v6.test" if name == "v4.test" else "v4.test"
                self.assertIn("http://%s:%d/json" % (other_name, port), requests + self.requested(browser))
                shot = os.path.join(OUT, "korvel-families-%s.png" % name.split(".")[0])
                self.assertGreater(browser.screenshot(shot), 0)
        # Each instance served the other's page its /json, with CORS for that page's origin.
        v6.wait_for(rb'"GET /json HTTP/1.1" 200 ', stream="stdout")
        v4.wait_for(rb'"GET /json HTTP/1.1" 200 ', stream="stdout")

    def requested(self, browser):
        return [e["params"]["request"]["url"] for e in browser.events
                if e.get("method") == "Network.requestWillBeSent"]

    def test_a_silent_name_shows_no_connectivity_after_3_s(self):
        port = port_free_on_both()
        self.start("127.0.0.1:%d" % port, port)
        # ::1 accepts connections (the kernel's backlog) and never answers.
        silent = socket.socket(socket.AF_INET6)
        self.addCleanup(silent.close)
        silent.bind(("::1", port))
        silent.listen(8)
        browser = self.browser()
        browser.open("http://v4.test:%d/" % port, [])
        text, waited = self.settled(browser)
        self.assertEqual(text, "no IPv6 connectivity")
        self.assertGreater(waited, 2.0)  # the load event comes a moment after the fetch starts

    def test_the_page_above_the_section_is_unchanged(self):
        port = port_free_on_both()
        plain = Korvel("127.0.0.1:%d" % port, [])
        self.addCleanup(plain.stop)
        with_urls = Korvel("[::1]:%d" % port, ["-ipv4-url", "http://v4.test:%d" % port,
                                               "-ipv6-url", "http://v6.test:%d/k'&v/" % port])
        self.addCleanup(with_urls.stop)
        pages = []
        for host, family in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
            with socket.create_connection((host, port), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: v.test\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
            body = data.partition(b"\r\n\r\n")[2].decode()
            pages.append(re.sub(r"<td>Client Port</td><td>\d+</td>", "", body))
        without, with_section = pages
        start, end = with_section.index('<h2 id="other-family">'), with_section.index("</body>")
        self.assertEqual(with_section[:start] + with_section[end:],
                         without.replace("IPv4 address is: 127.0.0.1", "IPv6 address is: ::1"))
        script = with_section[start:end]
        # The URLs reach the script as JS string literals written by the escaper, as
        # Go's html/template writes them.
        self.assertIn('"http://v6.test:%d/k\'\\u0026v/"' % port, script)
        self.assertEqual(script.count("<script>"), 1)


    @unittest.skipUnless(shutil.which("go"), "no Go toolchain")
    def test_the_section_is_what_go_html_template_writes(self):
        with open(os.path.join(REPO, "router", "setup", "home_page.h")) as f:
            section = re.search(r'otherFamilySection = R"\((.*?)\)";', f.read(), re.S).group(1)
        port = port_free_on_both()
        urls = {"IPv4URL": "http://v4.test:%d" % port, "IPv6URL": "http://v6.test:%d/k'&v/%%3C/script%%3E" % port}
        k = Korvel("127.0.0.1:%d" % port, ["-ipv4-url", urls["IPv4URL"], "-ipv6-url", urls["IPv6URL"]])
        self.addCleanup(k.stop)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: v.test\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        page = data.partition(b"\r\n\r\n")[2].decode()
        served = page[page.index('<h2 id="other-family">'):page.index("</body>")]
        folder = tempfile.mkdtemp(prefix="korvel-families-go-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "section.go"), "w") as f:
            f.write(GO_SECTION)
        with open(os.path.join(folder, "section.tmpl"), "w") as f:
            f.write(section)
        env = dict(os.environ, GO111MODULE="off")  # one file of the standard library
        env.setdefault("GOCACHE", os.path.join(folder, "cache"))
        go = subprocess.run(["go", "run", os.path.join(folder, "section.go"), os.path.join(folder, "section.tmpl"),
                             json.dumps(dict(urls, IPVersion=4))], capture_output=True, env=env, timeout=240)
        self.assertEqual(go.returncode, 0, go.stderr)
        self.assertEqual(served, go.stdout.decode())


if __name__ == "__main__":
    unittest.main()
