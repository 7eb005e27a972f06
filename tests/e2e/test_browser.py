"""The page in a real headless Chromium: what a person sees, and that no script runs."""
import html
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import TestCase

CHROMIUM = shutil.which("chromium") or os.environ.get("CHROMIUM")
OUT = os.environ.get("KORVEL_TEST_OUT", tempfile.gettempdir())
HOSTILE_AGENT = "Mozilla/5.0 <script>document.title='owned'</script> \"quoted\" 'single' +plus"


def chromium(*args):
    profile = tempfile.mkdtemp(prefix="korvel-chromium-")
    cmd = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=" + profile, "--user-agent=" + HOSTILE_AGENT]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium refuses to start as root without it
    try:
        return subprocess.run(cmd + list(args), capture_output=True, timeout=60)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class Browser(TestCase):
    def test_page_shows_the_report_and_runs_no_script(self):
        srv = self.server()
        url = "http://127.0.0.1:%d/" % srv.port
        dom = chromium("--dump-dom", url).stdout.decode()
        text = html.unescape(re.sub(r"<[^>]+>", " ", dom))
        self.assertIn("Your IPv4 address is: 127.0.0.1", " ".join(text.split()))
        for label in ("Client Port", "Host", "Country", "Country Code", "City", "Latitude", "Longitude",
                      "Postal Code", "Time Zone", "ASN", "ASN Organization"):
            self.assertRegex(dom, r"<td>%s</td>" % label)
        self.assertIn("<td>User-Agent</td><td>Mozilla/5.0 &lt;script&gt;document.title='owned'&lt;/script&gt; "
                      "\"quoted\" 'single' +plus</td>", dom)
        self.assertNotIn("owned</title>", dom)
        self.assertEqual(dom.count("<script"), 0)  # the header's script element is text, not an element
        shot = os.path.join(OUT, "korvel-page.png")
        chromium("--screenshot=" + shot, "--window-size=1024,1200", url)
        self.assertTrue(os.path.getsize(shot) > 0)


if __name__ == "__main__":
    unittest.main()
