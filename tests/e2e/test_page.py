"""The HTML page: the built-in template, custom template files, debug re-reading, failures."""
import os
import re
import signal
import tempfile
import unittest

from harness import Server, TestCase, fixture, run

BROWSER = ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64)")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


class BuiltInPage(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(["-trusted-header", "X-Real-IP"])

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_edge_cases(self):
        status, headers, page = self.srv.get("/", [BROWSER, ("X-Real-IP", "203.0.113.9"),
                                                   ("Accept", "text/html,application/xhtml+xml"),
                                                   ("X-Evil", "<script>alert(1)</script>"),
                                                   ("X-Twice", "first"), ("X-Twice", "second")])
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        page = page.decode()
        self.assertIn("<h2>Your IPv4 address is: 203.0.113.9</h2>", page)
        self.assertIn("<tr><td>Latitude</td><td>40.4165</td></tr>", page)
        self.assertIn("<tr><td>Longitude</td><td>-3.7038</td></tr>", page)
        self.assertIn("<tr><td>Host</td><td>test.example</td></tr>", page)
        self.assertIn("<td>Accept</td><td>text/html,application/xhtml&#43;xml</td>", page)
        self.assertIn("<td>X-Evil</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>", page)
        self.assertIn("<tr><td>X-Twice</td><td>first</td></tr>\n<tr><td>X-Twice</td><td>second</td></tr>", page)
        rows = re.findall(r"<tr><td>([^<]+)</td><td>[^\n]*</td></tr>", page.split("<h3>Headers</h3>")[1])
        self.assertEqual(rows, sorted(rows))
        self.assertNotIn("<td>Host</td>", page.split("<h3>Headers</h3>")[1])
        self.assertEqual(self.srv.get("/geo/latitude", [("X-Real-IP", "203.0.113.9")])[2], b"40.416500")

    def test_no_headers_gives_an_empty_table(self):
        page = self.srv.raw(b"GET / HTTP/1.0\r\nUser-Agent: Mozilla/5.0\r\n\r\n").decode()
        self.assertIn("<h3>Headers</h3>\n<table>\n<tr><td>User-Agent</td><td>Mozilla/5.0</td></tr>\n</table>", page)


class CustomTemplates(TestCase):
    def test_constructs_render_and_escape_by_context(self):
        folder = tempfile.mkdtemp()
        page = write(os.path.join(folder, "page.html"), """{{- define "row" }}<li>{{ . }}</li>{{ end -}}
<p title="{{ .City }}">{{ printf "%s/%05.1f" .Country .Latitude }}</p>
{{ if eq .IPVersion 4 }}v4{{ else if eq .IPVersion 6 }}v6{{ else }}?{{ end }}
{{ with .PostalCode }}postal {{ . }}{{ else }}no postal{{ end }}
{{ range $name, $values := .Headers }}{{ if eq $name "X-List" }}{{ range $i, $v := $values }}{{ template "row" $v }}{{ end }}{{ end }}{{ end }}
{{ $n := len .Headers }}{{ $n = 7 }}{{ $n }} {{ .ASN | printf "%d" }} {{ "<raw>" }}
{{ len (index .Headers "Cookie") }} {{ index .Headers "Cookie" }} {{ printf "%T %#v %T" .IPVersion .IPVersion .Headers }}
<a href="{{ index .Headers "X-Url" 0 }}">link</a>
<script>var org = {{ .ASNOrganization }};</script>
{{- /* a comment */ -}}
{{ block "tail" . }}tail {{ .TimeZone }}{{ end }}""")
        srv = self.server(["-template", page, "-trusted-header", "X-Real-IP"])
        srv.wait_for(b"Template " + page.encode() + b" has been loaded\n")
        status, _, body = srv.get("/", [BROWSER, ("X-Real-IP", "2001:db8::1"), ("X-List", "<a>"), ("X-List", "b"),
                                        ("X-Url", "javascript:alert(1)")])
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), """<p title="Tokyo">Japan/035.7</p>
v6
postal 100-0001
<li>&lt;a&gt;</li><li>b</li>
7 64501 &lt;raw&gt;
0 [] uint8 0x6 map[string][]string
<a href="#ZgotmplZ">link</a>
<script>var org = "Example \\u003cIPv6\\u003e \\"Net\\"";</script>tail Asia/Tokyo""")

    def test_failures_answer_500(self):
        folder = tempfile.mkdtemp()
        # An ambiguous context fails before anything is written; an execution error
        # keeps what was already sent, while the access log records 500.
        for text, status, want in (("<a href={{ if .City }}'{{ end }}x>", 500, b""), ("{{ .Nope }}", 500, b""),
                                   ("<p>{{ .Nope }}</p>", 200, b"<p>"), ("{{ nil }}", 500, b"")):
            with self.subTest(text=text):
                srv = self.server(["-template", write(os.path.join(folder, "bad.html"), text)])
                self.assertEqual(srv.get("/", [BROWSER])[:3:2], (status, want))
                srv.wait_for(rb'"GET / HTTP/1\.1" 500 %d ' % len(want), stream="stdout")
                srv.wait_for(rb"\[Recovery\] ")

    def test_unreadable_or_unparsable_template_at_start_and_on_reload(self):
        folder = tempfile.mkdtemp()
        bad = write(os.path.join(folder, "bad.html"), "{{ if }}")
        code, _, err = run(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind=", "-template", bad])
        self.assertEqual(code, 1)
        self.assertRegex(err.decode(), r"Template %s has been loaded\n.*%s.*\n$" % (re.escape(bad), re.escape(bad)))
        good = write(os.path.join(folder, "good.html"), "<p>one</p>")
        srv = self.server(["-template", good])
        write(good, "{{ end }}")
        srv.signal(signal.SIGHUP)
        srv.wait_count(b"Starting TCP server listening on", 2)
        srv._wait_listening()
        self.assertEqual(srv.get("/", [BROWSER])[2], b"<p>one</p>")
        self.assertRegex(bytes(srv.stderr).decode(), r"(?s)Closing dbs.*Template %s has been loaded\n[^\n]*%s[^\n]*\n"
                         % (re.escape(good), re.escape(good)))

    def test_debug_mode_warns_at_reload_only_for_the_built_in_page(self):
        page = write(os.path.join(tempfile.mkdtemp(), "page.html"), "<p>one</p>")
        warning = b"[KORVEL-debug] [WARNING] The page template is being replaced while routes exist"
        for args, warns in (([], True), (["-template", page], False)):
            with self.subTest(args=args):
                srv = self.server(args, env={"KORVEL_MODE": "debug"})
                srv.signal(signal.SIGHUP)
                srv.wait_count(b"Starting TCP server listening on", 2)
                srv._wait_listening()
                self.assertEqual(srv.get("/", [BROWSER])[0], 200)
                srv.wait_for(rb'"GET / HTTP/1\.1" 200 ', stream="stdout")  # written after any warning
                self.assertEqual(warning in bytes(srv.stdout), warns, bytes(srv.stdout))

    def test_debug_mode_reads_the_file_for_every_page(self):
        folder = tempfile.mkdtemp()
        page = write(os.path.join(folder, "page.html"), "<p>one</p>")
        srv = self.server(["-template", page], env={"KORVEL_MODE": "debug"})
        self.assertEqual(srv.get("/", [BROWSER])[2], b"<p>one</p>")
        write(page, "<p>two {{ .IP }}</p>")
        self.assertEqual(srv.get("/", [BROWSER])[2], b"<p>two 127.0.0.1</p>")
        write(page, "{{ if }}")
        self.assertEqual(srv.get("/", [BROWSER])[:3:2], (500, b""))
        write(page, "<p>three</p>")
        self.assertEqual(srv.get("/", [BROWSER])[2], b"<p>three</p>")


if __name__ == "__main__":
    unittest.main()
