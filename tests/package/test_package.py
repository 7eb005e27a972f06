"""The Debian package that scripts/package built, checked with dpkg-deb and run from
an unpacked copy:  tests/package/test_package.py OUT_DIR  (default build/package).

Its files and modes, the conffile, the stripped binary and its -dbgsym package, the
units' command lines, the manual page and completion against the packaged binary's
own `korvel -h`, the service and timer left disabled, and the packaged korvel and
mmdb-tool serving the fixtures on a free loopback port.
"""
import glob
import gzip
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

OUT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/package")

# path: mode of each file the package must hold (its examples and docs besides).
FILES = {
    "./usr/bin/korvel": "-rwxr-xr-x",
    "./usr/bin/mmdb-tool": "-rwxr-xr-x",
    "./usr/sbin/korvel-update-databases": "-rwxr-xr-x",
    "./lib/systemd/system/korvel.service": "-rw-r--r--",
    "./lib/systemd/system/korvel.service.d/options.conf": "-rw-r--r--",
    "./lib/systemd/system/korvel-update-databases.service": "-rw-r--r--",
    "./lib/systemd/system/korvel-update-databases.timer": "-rw-r--r--",
    "./etc/default/korvel": "-rw-r--r--",
    "./usr/share/man/man8/korvel.8.gz": "-rw-r--r--",
    "./usr/share/man/man8/korvel-update-databases.8.gz": "-rw-r--r--",
    "./usr/share/man/man1/mmdb-tool.1.gz": "-rw-r--r--",
    "./usr/share/bash-completion/completions/korvel": "-rw-r--r--",
    "./usr/share/doc/korvel/README.md": "-rw-r--r--",
    "./usr/share/doc/korvel/copyright": "-rw-r--r--",
}


def one(pattern):
    (path,) = glob.glob(os.path.join(OUT, pattern)) or [None]
    assert path, "no %s in %s (scripts/package builds it)" % (pattern, OUT)
    return path


def settings(text, key):
    """The values of `key=` lines of a unit or an options file, in order."""
    return [m.group(1) for m in re.finditer(r"(?m)^%s=(.*)$" % re.escape(key), text)]


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = one("korvel_*_*.deb")
        cls.root = tempfile.mkdtemp(prefix="korvel-deb-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.control = tempfile.mkdtemp(prefix="korvel-deb-control-")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        cls.korvel = os.path.join(cls.root, "usr/bin/korvel")
        cls.mmdb_tool = os.path.join(cls.root, "usr/bin/mmdb-tool")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.root, cls.control])

    def read(self, path):
        with open(os.path.join(self.root, path.lstrip("./"))) as f:
            return f.read()

    def flags(self):
        err = subprocess.run([self.korvel, "-h"], capture_output=True, text=True, timeout=30).stderr
        flags = re.findall(r"(?m)^  -([a-z0-9-]+)", err)
        self.assertGreater(len(flags), 10)
        return flags

    def test_files_and_modes(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        modes = {}
        for line in listing.splitlines():
            fields = line.split()
            modes[fields[5]] = (fields[0], fields[1])
        for path, mode in FILES.items():
            self.assertIn(path, modes)
            self.assertEqual(modes[path], (mode, "root/root"), path)
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/korvel"])

    def test_stripped_with_a_dbgsym_package(self):
        sections = subprocess.run(["readelf", "-S", "-W", self.korvel], capture_output=True, text=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertLess(os.path.getsize(self.korvel), 8 << 20)
        listing = subprocess.run(["dpkg-deb", "-c", one("korvel-dbgsym_*_*.deb")], capture_output=True,
                                 text=True, check=True).stdout
        build_id = re.search(r"Build ID: (\w+)", subprocess.run(["readelf", "-n", self.korvel],
                                                                capture_output=True, text=True).stdout).group(1)
        self.assertIn("./usr/lib/debug/.build-id/%s/%s.debug" % (build_id[:2], build_id[2:]), listing)

    def test_units_run_the_packaged_programs_and_stay_disabled(self):
        unit = self.read("lib/systemd/system/korvel.service")
        self.assertEqual(shlex.split(settings(unit, "ExecStart")[0])[0], "/usr/bin/korvel")
        drop_in = self.read("lib/systemd/system/korvel.service.d/options.conf")
        self.assertEqual(settings(drop_in, "EnvironmentFile"), ["-/etc/default/korvel"])
        self.assertEqual(settings(drop_in, "ExecStart"), ["", "/usr/bin/korvel $KORVEL_OPTS"])
        update = self.read("lib/systemd/system/korvel-update-databases.service")
        self.assertEqual(settings(update, "ExecStart"), ["/usr/sbin/korvel-update-databases $KORVEL_UPDATE_OPTS"])
        timer = self.read("lib/systemd/system/korvel-update-databases.timer")
        self.assertEqual(settings(timer, "OnCalendar"), ["daily"])
        # Neither the service nor the timer is started by the package, nor enabled
        # unless the operator had enabled it before (an upgrade keeps that).
        with open(os.path.join(self.control, "postinst")) as f:
            postinst = f.read()
        self.assertNotIn("deb-systemd-invoke", postinst)
        for name in ("korvel.service", "korvel-update-databases.timer"):
            enables = re.findall(r"(?m)^.*deb-systemd-helper (?:--quiet )?(?:was-enabled|enable) '%s'.*$" % name,
                                 postinst)
            self.assertEqual(len(enables), 2, name)
            self.assertIn("was-enabled", enables[0], name)
            self.assertIn("debian-installed '%s'" % name, postinst)
        # Every flag the options name exists.
        options = self.read("etc/default/korvel")
        (opts,) = settings(options, "KORVEL_OPTS")
        flags = set(self.flags())
        for word in shlex.split(shlex.split(opts)[0]):
            if word.startswith("-"):
                self.assertIn(word.lstrip("-"), flags)

    def test_manual_pages_and_completion_list_every_flag(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/korvel.8.gz"), "rt") as f:
            page = f.read()
        completion = self.read("usr/share/bash-completion/completions/korvel")
        for flag in self.flags():
            self.assertIn("\\fB\\-%s\\fR" % flag.replace("-", "\\-"), page, flag)
            self.assertRegex(completion, r"[ \"]-%s[ \"]" % re.escape(flag), flag)
        self.assertIn(".TH KORVEL 8", page)
        out = subprocess.run(["bash", "-c", "source %s; COMP_WORDS=(korvel -geoip2-c); COMP_CWORD=1; _korvel; "
                              "echo \"${COMPREPLY[@]}\"" % shlex.quote(os.path.join(
                                  self.root, "usr/share/bash-completion/completions/korvel"))],
                             capture_output=True, text=True, timeout=30).stdout.split()
        self.assertEqual(out, ["-geoip2-city"])
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/mmdb-tool.1.gz"), "rt") as f:
            tool_page = f.read()
        for command in ("fixture", "asn-from-csv", "lookup", "verify"):
            self.assertIn("mmdb\\-tool %s" % command.replace("-", "\\-"), tool_page)

    def test_packaged_programs_serve_the_fixtures(self):
        folder = tempfile.mkdtemp(prefix="korvel-deb-run-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        for name in ("city", "asn"):
            subprocess.run([self.mmdb_tool, "fixture", name, os.path.join(folder, name + ".mmdb")], check=True)
        version = subprocess.run([self.korvel, "-version"], capture_output=True, text=True).stdout
        self.assertRegex(version, r"^korvel version \d+\.\d+\.\d+$")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        p = subprocess.Popen([self.korvel, "-geoip2-city", os.path.join(folder, "city.mmdb"), "-geoip2-asn",
                              os.path.join(folder, "asn.mmdb"), "-bind", "127.0.0.1:%d" % port,
                              "-trusted-header", "X-Real-IP"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(p.wait, 15)
        self.addCleanup(p.terminate)
        deadline = time.monotonic() + 15
        while True:
            try:
                request = urllib.request.Request("http://127.0.0.1:%d/json" % port,
                                                 headers={"X-Real-IP": "198.51.100.7"})
                with urllib.request.urlopen(request, timeout=5) as r:
                    report = json.loads(r.read())
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the packaged korvel does not answer")
                time.sleep(0.05)
        self.assertEqual((report["city"], report["asn_organization"]), ("Berlin", "Example & Co"))
        subprocess.run([self.mmdb_tool, "fixture", "city-next", os.path.join(folder, "next.mmdb")], check=True)
        verify = subprocess.run([self.mmdb_tool, "verify", os.path.join(folder, "next.mmdb"), "--type", "City"],
                                capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        usage = subprocess.run([os.path.join(self.root, "usr/sbin/korvel-update-databases")], capture_output=True,
                               text=True)
        self.assertEqual(usage.returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
