"""The command line on the real binary: messages, streams and exit statuses."""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import KORVEL, REPO, TestCase, fixture, free_port, read_all, run

# The version outside a git checkout.
DEFAULT_VERSION = "devel-6983e31"


def built_version():
    """The version text the last build wrote for this tree (which a commit or an edit
    since then does not change until the next build)."""
    header = os.path.join(os.environ.get("KORVEL_BUILD_DIR", os.path.join(REPO, "build")), "internal", "setting",
                          "generated", "korvel_version.h")
    with open(header) as f:
        return re.search(r'#define KORVEL_VERSION "(.*)"', f.read()).group(1)


def build_version(source_dir, override=""):
    """The version text the build's version step gives for `source_dir`."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "v.h")
        subprocess.run(["cmake", "-DSOURCE_DIR=" + source_dir, "-DOUTPUT=" + out, "-DDEFAULT=" + DEFAULT_VERSION,
                        "-DOVERRIDE=" + override, "-P", os.path.join(REPO, "cmake", "version.cmake")],
                       check=True, timeout=60)
        with open(out) as f:
            return re.search(r'#define KORVEL_VERSION "(.*)"', f.read()).group(1)

USAGE = (
    "Usage of %s:\n"
    "  -access-log string\n    \tFile the access log is appended to (created 0640), instead of standard output; "
    "SIGUSR1 reopens it (see README.md, Access log file)\n"
    "  -access-log-anonymize\n    \tShorten the addresses in the access log: IPv4 to its /24, IPv6 to its /48 "
    "(the answers keep them whole)\n"
    "  -access-log-batch\n    \tWrite the access-log lines each worker finished in one pass of its event loop "
    "together, once the pass is done (see README.md, Access log)\n"
    "  -access-log-buffer string\n    \tBytes of access-log lines each worker holds before writing them, as 65536 "
    "or 64k, at most 1024k; 0 writes each line at once (see README.md, Access log) (default \"0\")\n"
    "  -access-log-format string\n    \tForm of the access-log lines: text, or json (one object a line; see "
    "README.md, Access log) (default \"text\")\n"
    "  -acme-agree-tos\n    \tAgree to the terms of service of the ACME CA (required with -acme-domains)\n"
    "  -acme-ca-roots string\n    \tPEM file of extra root certificates for the ACME CA's own certificate (a private "
    "or test CA)\n"
    "  -acme-challenge string\n    \tACME challenge korvel answers: tls-alpn-01 (on -tls-bind) or http-01 (on -bind) "
    "(default \"tls-alpn-01\")\n"
    "  -acme-dir string\n    \tFolder where korvel keeps its ACME account key, certificate and key; replicas may "
    "share it\n"
    "  -acme-directory string\n    \tDirectory URL of the ACME CA (default "
    "\"https://acme-v02.api.letsencrypt.org/directory\")\n"
    "  -acme-domains string\n    \tComma-separated DNS names of one certificate that korvel obtains and renews from "
    "an ACME CA (see README.md, Automatic HTTPS)\n"
    "  -acme-email string\n    \tContact e-mail address of the ACME account\n"
    "  -admin-bind string\n    \tListening address for /healthz, /readyz and /metrics (see README.md, Listening addresses)\n"
    "  -bind string\n    \tListening address (see README.md, Listening addresses) (default \":8080\")\n"
    "  -cors-origin string\n    \tOrigin whose web pages may read the answers (e.g. https://example.com), or * for any\n"
    "  -database-copy-dir string\n    \tFolder on a disk where the private copies of the databases are kept as "
    "unnamed files, whose unused pages the kernel can drop; none: in memory (see README.md, Refreshing the databases)\n"
    "  -dns-server string\n    \tName server of -reverse-dns, as 192.0.2.53, 192.0.2.53:5353 or [2001:db8::53]:53; "
    "none: the system's (/etc/resolv.conf)\n"
    "  -full-record\n    \tAdd region, continent, EU membership, accuracy radius, metro code and the matched networks "
    "to /json, /all, /lookup, /geo, /asn and the page (see README.md, Whole record)\n"
    "  -geoip2-asn string\n    \tPath to GeoIP2 ASN database\n"
    "  -geoip2-city string\n    \tPath to GeoIP2 city database\n"
    "  -h2-held-memory-limit string\n    \tBytes all HTTP/2 connections may hold for clients that do not read their "
    "answers, as 512m or 2g, beyond which those holding the most are closed; auto: a quarter of the memory the "
    "process may use; 0: no bound (see README.md, What one client can hold) (default \"auto\")\n"
    "  -ipv4-url string\n"
    "    \tBase URL of this service under a host name with only an A record (e.g. http://ipv4.example.com)\n"
    "  -ipv6-url string\n"
    "    \tBase URL of this service under a host name with only an AAAA record (e.g. http://ipv6.example.com)\n"
    "  -localised-names\n    \tGive place names in the language of ?lang= or Accept-Language where the city "
    "database has it (see README.md, Place names in other languages)\n"
    "  -lookup\n    \tAnswer /lookup/ADDRESS with the location and network of any address\n"
    "  -lookup-cache string\n    \tLookup results each worker keeps per database, at most 65536; 0 keeps none "
    "(see README.md, Lookup cache) (default \"0\")\n"
    "  -max-connections string\n    \tConnections the public listeners may hold at once, at most 10000000; one past "
    "it is closed at once; 0: no cap (see README.md, A public instance) (default \"0\")\n"
    "  -max-connections-per-client string\n    \tConnections one client address may hold at once on the public "
    "listeners (with -proxy-protocol the PROXY header's source), at most 10000000; 0: no cap (default \"0\")\n"
    "  -proxy-protocol\n    \tRead a PROXY protocol header (v1 or v2) from -trusted-proxies before each plain connection\n"
    "  -rate-limit string\n    \tRequests each client address may make, as 20/s, 600/m or 100/h; none: no limit "
    "(see README.md, A public instance)\n"
    "  -rate-limit-burst string\n    \tRequests a client may make at once under -rate-limit, at most 1000000; 0: the "
    "rate's count (default \"0\")\n"
    "  -rate-limit-exempt string\n    \tComma-separated addresses and CIDR prefixes of the clients -rate-limit never "
    "limits\n"
    "  -rate-limit-ipv6-prefix string\n    \tPrefix length by which -rate-limit counts IPv6 clients, 1 to 128 "
    "(default \"64\")\n"
    "  -rate-limit-table string\n    \tClients -rate-limit remembers, the least recently seen forgotten first, 64 to "
    "10000000 (32 bytes each) (default \"100000\")\n"
    "  -reload-failure string\n    \tWhat a reload does when a database or the key pair cannot be opened: exit, or "
    "keep the running ones (see README.md, Signals) (default \"exit\")\n"
    "  -response-header value\n    \tField \"Name: value\" added to every answer of the public listeners; "
    "repeatable (see README.md, A public instance)\n"
    "  -reverse-dns\n    \tLook the client address's host name up (forward-confirmed) for /json, /hostname and "
    "the page (see README.md, Host names)\n"
    "  -reverse-dns-cache string\n    \tHost names each worker keeps under -reverse-dns, at most 1048576; 0 keeps "
    "none (default \"4096\")\n"
    "  -reverse-dns-timeout string\n    \tHow long a request waits for its host name under -reverse-dns, 1ms to "
    "10s; later it is answered without it (default \"300ms\")\n"
    "  -template string\n    \tPath to template file\n"
    "  -tls-bind string\n    \tListening address for TLS (see README.md, Listening addresses)\n"
    "  -tls-crt string\n    \tWhen using TLS, path to certificate file\n"
    "  -tls-key string\n    \tWhen using TLS, path to private key file\n"
    "  -tls-policy string\n    \tTLS 1.2 suites: intermediate offers only ECDHE key exchange with AEAD ciphers "
    "(Mozilla's intermediate); empty: OpenSSL's defaults\n"
    "  -tls-proxy-protocol\n    \tRead a PROXY protocol header (v1 or v2) from -trusted-proxies before each TLS handshake\n"
    "  -trusted-header string\n    \tTrusted request header for remote IP (e.g. X-Real-IP)\n"
    "  -trusted-port-header string\n    \tTrusted request header for the client port (e.g. X-Real-Port)\n"
    "  -trusted-proxies string\n    \tComma-separated addresses and CIDR prefixes of the proxies whose headers are "
    "trusted (none: any peer's)\n"
    "  -version\n    \tOutput version information and exit\n"
    "  -watch-databases\n    \tReload when a file is renamed into place at a database path (see README.md, Refreshing the databases)\n"
    "  -workers string\n    \tWorker threads, at most 1024; 0 starts one per CPU the process may use, its affinity "
    "lowered to its cgroup's CPU limit (see README.md, Workers) (default \"0\")\n"
) % KORVEL
MANDATORY = b"geoip2-city and geoip2-asn parameters are mandatory\n\n"


def settled_threads(pid, seconds=5):
    """The process's thread count once three readings 50 ms apart agree."""
    readings, deadline = [], time.monotonic() + seconds
    while time.monotonic() < deadline:
        readings.append(len(os.listdir("/proc/%d/task" % pid)))
        if len(readings) >= 3 and len(set(readings[-3:])) == 1:
            break
        time.sleep(0.05)
    return readings[-1]


class CommandLine(TestCase):
    def test_outcomes(self):
        tmp = tempfile.mkdtemp()
        os.symlink(os.path.join(tmp, "gone"), os.path.join(tmp, "dangling"))
        dbs = ["-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"]
        version = b"korvel version " + built_version().encode()
        cases = [
            # args, exit status, stdout, stderr before the usage text (None: no usage)
            ([], 1, MANDATORY, ""),
            (["-version"], 0, version, None),
            (["--version", "false"], 0, version, None),
            (["-version=yes"], 2, b"", 'invalid boolean value "yes" for -version: parse error\n'),
            (["-x"], 2, b"", "flag provided but not defined: -x\n"),
            (["--x=1"], 2, b"", "flag provided but not defined: -x\n"),
            (["-Bind", ":9090"], 2, b"", "flag provided but not defined: -Bind\n"),
            (["---bind"], 2, b"", "bad flag syntax: ---bind\n"),
            (["-=x"], 2, b"", "bad flag syntax: -=x\n"),
            (["-bind"], 2, b"", "flag needs an argument: -bind\n"),
            (["-h"], 0, b"", ""),
            (["--help=1"], 0, b"", ""),
            (["x"] + dbs, 1, MANDATORY, ""),
            (["-geoip2-city=", "-geoip2-asn", "a.mmdb"], 1, MANDATORY, ""),
            (dbs + ["-tls-bind", ":8443", "-tls-crt", "c.pem"], 1,
             b"In order to use TLS -tls-crt and -tls-key flags are mandatory\n\n", ""),
            (dbs + ["-template", tmp], 1, tmp.encode() + b" doesn't exist or it's not a file\n\n", ""),
            (dbs + ["-cors-origin", "https://app.example/"], 1,
             b"-cors-origin https://app.example/ is neither * nor an origin such as https://example.com\n\n", ""),
            (dbs + ["-ipv6-url", "http://v6.example.com"], 1,
             b"-ipv4-url and -ipv6-url go together: set both or neither\n\n", ""),
            (dbs + ["-template", tmp + "/missing.html"], 1,
             tmp.encode() + b"/missing.html doesn't exist or it's not a file\n\n", ""),
            (dbs + ["-template", tmp + "/dangling"], 1,
             tmp.encode() + b"/dangling doesn't exist or it's not a file\n\n", ""),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                code, out, err = run(args)
                self.assertEqual(code, status)
                self.assertEqual(out, stdout)
                self.assertEqual(err.decode(), "" if stderr is None else stderr + USAGE)

    def test_version_comes_from_the_build(self):
        git = ["git", "-c", "user.name=korvel", "-c", "user.email=korvel@example.invalid"]
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "archive")  # an unpacked source archive
            os.mkdir(plain)
            checkout = os.path.join(tmp, "checkout")
            os.mkdir(checkout)
            run_git = lambda *a: subprocess.run(git + ["-C", checkout] + list(a), check=True, timeout=60,
                                                capture_output=True).stdout.decode().strip()
            run_git("init", "-q")
            with open(os.path.join(checkout, "f"), "w") as f:
                f.write("1\n")
            run_git("add", "f")
            run_git("commit", "-q", "-m", "one")
            commit = run_git("rev-parse", "--short", "HEAD")
            inner = os.path.join(checkout, "inner")  # a source tree inside another checkout
            os.mkdir(inner)
            self.assertEqual(build_version(plain), DEFAULT_VERSION)
            self.assertEqual(build_version(inner), DEFAULT_VERSION)
            self.assertEqual(build_version(checkout), commit)
            self.assertEqual(build_version(checkout, override="1.2.3"), "1.2.3")
            run_git("tag", "-a", "-m", "release", "v0.1")  # a release tag (annotated)
            self.assertEqual(build_version(checkout), "v0.1")
            with open(os.path.join(checkout, "f"), "w") as f:
                f.write("2\n")
            self.assertEqual(build_version(checkout), "v0.1-dirty")

    def test_readme_lists_every_flag(self):
        """The README's flag table has a row for each flag of the usage text, and no other."""
        _, _, err = run(["-h"])
        flags = set(re.findall(r"^  -([a-z0-9-]+)", err.decode(), re.M))
        with open(os.path.join(REPO, "README.md")) as f:
            table = re.search(r"\n\| flag \| default \| meaning \|\n\|[-|]+\|\n((?:\|.*\n)+)", f.read()).group(1)
        listed = set()
        for row in table.splitlines():
            listed |= set(re.findall(r"`-([a-z0-9-]+)`", row.split("|")[1]))
        self.assertEqual(listed, flags)

    def test_accepted_command_lines_go_on_to_the_databases(self):
        # Each of these passes the checks; the city database path then fails to open.
        missing = "/nonexistent/city.mmdb"
        for extra in ([], ["-version=false"], ["-bind="], ["-trusted-header", "-x"],
                      ["-tls-crt", "c", "-tls-key", "k"], ["-bind", ":1", "-bind", ":2"]):
            with self.subTest(extra=extra):
                code, out, err = run(["-geoip2-city", missing, "-geoip2-asn", fixture("asn")] + extra)
                self.assertEqual(code, 1)
                self.assertRegex(err.decode(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open %s: no such file or directory\n$"
                                 % missing)

    def test_listening_failures_are_fatal(self):
        dbs = ["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn")]
        for bind, line in (("8080", "listen tcp: address 8080: missing port in address"),
                           ("127.0.0.1:99999", None)):
            with self.subTest(bind=bind):
                code, _, err = run(dbs + ["-bind", bind])
                self.assertEqual(code, 1)
                lines = err.decode().splitlines()
                self.assertEqual(lines[-2][20:], "Starting TCP server listening on " + bind)
                if line:
                    self.assertEqual(lines[-1][20:], line)

    def test_engine_mode_is_checked_before_the_command_line(self):
        code, out, err = run(["-version"], env={"KORVEL_MODE": "verbose"})
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assertIn(b"verbose", err)
        for name in (b"debug", b"release", b"test"):
            self.assertIn(name, err)
        for mode in ("test", "release", "debug", ""):
            self.assertEqual(run(["-version"], env={"KORVEL_MODE": mode})[0], 0)

    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        # A descriptor left closed by the parent would otherwise be taken by the first
        # one korvel opens (an eventfd, an epoll descriptor), and the log lines written
        # to it would go there.
        for closed in (0, 1, 2):
            with self.subTest(closed=closed), tempfile.TemporaryDirectory() as tmp:
                port = free_port()
                paths = [os.path.join(tmp, name) for name in ("out", "err")]
                with open(paths[0], "wb") as out, open(paths[1], "wb") as err:
                    proc = subprocess.Popen(
                        [KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                         "-bind", "127.0.0.1:%d" % port],
                        stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=dict(os.environ, TZ="UTC"),
                        preexec_fn=lambda n=closed: os.close(n))
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                deadline = time.monotonic() + 10
                while True:
                    try:
                        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "korvel is not listening")
                        time.sleep(0.02)
                with sock:
                    sock.sendall(b"GET /client-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    self.assertTrue(read_all(sock).startswith(b"HTTP/1.1 200 OK\r\n"))
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (proc.pid, closed)), "/dev/null")
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=15), 0)
                with open(paths[0], "rb") as f:
                    logged = f.read()
                with open(paths[1], "rb") as f:
                    said = f.read()
                # The streams still open carry their lines, and only theirs.
                self.assertEqual(logged.count(b'"GET /client-port HTTP/1.1" 200 '), 0 if closed == 1 else 1)
                self.assertEqual(said.count(b"Starting TCP server listening on "), 0 if closed == 2 else 1)
                self.assertNotIn(b"GET /client-port", said)

    def test_workers_sets_the_thread_count_and_changes_no_answer(self):
        threads, answers = {}, {}
        for count in (1, 6):
            srv = self.server(["-workers", str(count), "-trusted-header", "X-Real-IP"])
            status, _, body = srv.get("/json", headers=[("X-Real-IP", "198.51.100.7")])
            # Counted once the answer is done and the count holds still: a helper
            # thread that the first closed connection starts (the memory trimmer)
            # then runs in both, where counted at start-up it raced the readiness
            # probe's connection.
            threads[count] = settled_threads(srv.pid)
            answer = json.loads(body)
            answer.pop("client_port")  # the client's own
            answers[count] = (status, answer)
            srv.stop()
        self.assertEqual(threads[6] - threads[1], 5)
        self.assertEqual(answers[1], answers[6])
        self.assertEqual(answers[1][0], 200)


if __name__ == "__main__":
    unittest.main()
