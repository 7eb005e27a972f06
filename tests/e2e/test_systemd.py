"""korvel under systemd: the unit file, its installation and the readiness notifications.

No service manager runs here: the unit is checked by systemd-analyze (verify, and the
offline security review), the command line it runs is started for real, the system
calls of a traced run are checked against the unit's filter, and the notifications are
read from a datagram socket that the test holds in place of systemd's.
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import tls
from harness import KORVEL, REPO, Process, TestCase, fixture, free_port, run

UNIT = os.path.join(REPO, "contrib", "systemd", "korvel.service")
BUILD_DIR = os.environ.get("KORVEL_BUILD_DIR", os.path.join(REPO, "build"))
DEFAULT_BIN = "/usr/local/bin/korvel"


def need(tool):
    path = shutil.which(tool)
    if not path:
        raise AssertionError("%s is not installed (scripts/setup test installs it)" % tool)
    return path


def unit_settings(text):
    """The [Service] settings of a unit as (key, value) pairs, in order, comments left out."""
    out, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
            continue
        key, _, value = line.partition("=")
        if section == "[Service]":
            out.append((key, value))
    return out


def exec_start(text):
    return shlex.split(dict(unit_settings(text))["ExecStart"])


def usage_flags():
    code, _, err = run(["-h"])
    return set(re.findall(r"^  -([a-z0-9-]+)", err.decode(), re.M))


def install(prefix):
    """`cmake --install` of the build into `prefix`; returns the installed unit's text."""
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True, timeout=120)
    with open(os.path.join(prefix, "lib", "systemd", "system", "korvel.service")) as f:
        return f.read()


class UnitFile(TestCase):
    def setUp(self):
        with open(UNIT) as f:
            self.text = f.read()

    def test_installed_unit_verifies_and_runs_the_installed_binary(self):
        need("systemd-analyze")
        with tempfile.TemporaryDirectory() as prefix:
            installed = install(prefix)
            binary = os.path.join(prefix, "bin", "korvel")
            self.assertTrue(os.access(binary, os.X_OK))
            self.assertTrue(os.path.isfile(os.path.join(prefix, "share", "doc", "korvel", "README.md")))
            # Only the installation's paths differ from the committed unit.
            self.assertEqual(installed, self.text.replace(DEFAULT_BIN, binary).replace(
                "/usr/local/share/doc/korvel", os.path.join(prefix, "share", "doc", "korvel")))
            self.assertEqual(exec_start(installed)[0], binary)
            unit = os.path.join(prefix, "lib", "systemd", "system", "korvel.service")
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", unit], capture_output=True, timeout=120)
            # Unknown keys and bad values are only warnings: any output is a fault.
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))

    def test_committed_unit_names_the_default_prefix(self):
        self.assertEqual(exec_start(self.text)[0], DEFAULT_BIN)

    def test_command_lines_use_only_korvel_flags_and_start(self):
        flags = usage_flags()
        args = exec_start(self.text)[1:]
        # The variant the unit suggests in its comments (behind a reverse proxy).
        variants = [shlex.split(l.lstrip("#").strip()) for l in self.text.splitlines() if re.match(r"#\s+-[a-z]", l)]
        self.assertTrue(variants)
        for line in [args] + variants:
            for a in line:
                if a.startswith("-"):
                    self.assertIn(a.lstrip("-").split("=")[0], flags, line)
        # The unit's command line serves, with fixtures in place of the databases and a
        # free loopback port in place of its address.
        swap = {"/var/lib/GeoIP/GeoLite2-City.mmdb": fixture("city"), "/var/lib/GeoIP/GeoLite2-ASN.mmdb": fixture("asn")}
        port = free_port()
        args = [swap.get(a, a) for a in args]
        args[args.index("-bind") + 1] = "127.0.0.1:%d" % port
        p = Process(args)
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting TCP server listening on 127\.0\.0\.1:%d" % port)

    def test_sandbox_and_privileges(self):
        settings = unit_settings(self.text)
        values = dict(settings)
        for key, want in [("Type", "notify"), ("DynamicUser", "yes"), ("ProtectSystem", "strict"),
                          ("NoNewPrivileges", "yes"), ("CapabilityBoundingSet", ""), ("AmbientCapabilities", ""),
                          ("ExecReload", "/bin/kill -HUP $MAINPID")]:
            self.assertEqual(values.get(key), want, key)
        # The low-port capability is only offered as a commented variant.
        self.assertRegex(self.text, r"(?m)^#AmbientCapabilities=CAP_NET_BIND_SERVICE$")
        # The databases are mounted read-only.
        read_only = [v for k, v in settings if k == "ReadOnlyPaths"]
        for path in exec_start(self.text):
            if path.endswith(".mmdb"):
                self.assertTrue(any(path.startswith(d.lstrip("-") + "/") for d in read_only), path)
        need("systemd-analyze")
        with tempfile.TemporaryDirectory() as tmp:
            unit = os.path.join(tmp, "korvel.service")
            with open(unit, "w") as f:
                f.write(self.text.replace(DEFAULT_BIN, os.path.abspath(KORVEL)))
            p = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit], capture_output=True, timeout=120)
            m = re.search(rb"Overall exposure level for korvel\.service: ([0-9.]+)", p.stdout)
            self.assertTrue(m, p.stdout[-2000:] + p.stderr)
            self.assertLessEqual(float(m.group(1)), 2.0)


def expand_filter(group, seen=None):
    """The system calls of a systemd filter group, with its nested groups."""
    seen = set() if seen is None else seen
    out = subprocess.run(["systemd-analyze", "syscall-filter", group], capture_output=True, check=True,
                         timeout=60).stdout.decode()
    calls = set()
    for line in out.splitlines()[1:]:
        name = line.strip()
        if not name or name.startswith("#"):
            continue
        if name.startswith("@"):
            if name not in seen:
                seen.add(name)
                calls |= expand_filter(name, seen)
        else:
            calls.add(name)
    return calls


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


class SystemCalls(TestCase):
    def test_traced_run_stays_within_the_units_filter(self):
        """Start-up, plain and TLS requests over HTTP/1.1 and HTTP/2, a reload, the
        notifications and a shutdown make only system calls the unit allows."""
        if os.environ.get("KORVEL_SANITIZED"):
            self.skipTest("a sanitizer's run-time makes system calls of its own")
        need("strace")
        need("systemd-analyze")
        with open(UNIT) as f:
            settings = unit_settings(f.read())
        allowed, denied = set(), set()
        for key, value in settings:
            if key == "SystemCallFilter":
                target = denied if value.startswith("~") else allowed
                for g in value.lstrip("~").split():
                    target |= expand_filter(g) if g.startswith("@") else {g}
        allowed -= denied
        tmp = tempfile.mkdtemp(prefix="korvel-strace-")
        self.addCleanup(shutil.rmtree, tmp, True)
        crt, key = tls.make_pair(tmp)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(tmp, "notify"))
        self.addCleanup(notify.close)
        trace = os.path.join(tmp, "trace")
        port, tls_port = free_port(), free_port()
        p = Process(["-f", "-qq", "-o", trace, KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                     "-bind", "127.0.0.1:%d" % port, "-tls-bind", "127.0.0.1:%d" % tls_port, "-tls-crt", crt,
                     "-tls-key", key], env={"NOTIFY_SOCKET": os.path.join(tmp, "notify")}, binary=need("strace"))
        self.addCleanup(p.stop)
        notify.settimeout(60)
        self.assertEqual(notify.recv(4096), b"READY=1")
        deadline = time.monotonic() + 10
        while not children(p.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        korvel = children(p.pid)[0]
        self.addCleanup(lambda: os.path.exists("/proc/%d" % korvel) and os.kill(korvel, signal.SIGKILL))
        curl = ["curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code} %{http_version}"]
        for args in (["http://127.0.0.1:%d/json" % port], ["-A", "Mozilla/5.0", "http://127.0.0.1:%d/" % port],
                     ["--http1.1", "-k", "https://127.0.0.1:%d/json" % tls_port],
                     ["--http2", "-k", "https://127.0.0.1:%d/json" % tls_port]):
            out = subprocess.run(curl + args, capture_output=True, timeout=60).stdout.decode()
            self.assertRegex(out, r"^200 (1\.1|2)$")
        os.kill(korvel, signal.SIGHUP)
        self.assertTrue(notify.recv(4096).startswith(b"RELOADING=1"))
        self.assertEqual(notify.recv(4096), b"READY=1")
        os.kill(korvel, signal.SIGTERM)
        self.assertEqual(notify.recv(4096), b"STOPPING=1")
        self.assertEqual(p.wait(timeout=60), 0)
        with open(trace) as f:
            used = set(re.findall(r"^\d+\s+([a-z0-9_]+)\(", f.read(), re.M))
        self.assertTrue(used & {"accept", "accept4"}, used)  # the trace saw connections served
        self.assertEqual(sorted(used - allowed), [])


class Notifications(TestCase):
    """NOTIFY_SOCKET names a datagram socket the test holds, as systemd's would be."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korvel-notify-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.path = os.path.join(self.tmp, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.addCleanup(self.sock.close)

    def start(self, extra=(), city=None):
        p = Process(["-geoip2-city", city or fixture("city"), "-geoip2-asn", fixture("asn")] + list(extra),
                    env={"NOTIFY_SOCKET": self.path})
        self.addCleanup(p.stop)
        return p

    def message(self, timeout=30):
        self.sock.settimeout(timeout)
        return self.sock.recv(4096).decode()

    def no_message(self, wait=1.0):
        self.sock.settimeout(wait)
        try:
            self.fail("unexpected message %r" % self.sock.recv(4096))
        except socket.timeout:
            pass

    def test_ready_reloading_stopping_in_order(self):
        crt, key = tls.make_pair(self.tmp)
        port, tls_port, admin_port = free_port(), free_port(), free_port()
        p = self.start(["-bind", "127.0.0.1:%d" % port, "-tls-bind", "127.0.0.1:%d" % tls_port,
                        "-tls-crt", crt, "-tls-key", key, "-admin-bind", "127.0.0.1:%d" % admin_port])
        self.assertEqual(self.message(), "READY=1")
        # Ready means accepting: every listener takes a connection at once.
        for q in (port, tls_port, admin_port):
            socket.create_connection(("127.0.0.1", q), timeout=5).close()
        self.assertIn(signal.SIGHUP, p.caught_signals())  # a reload sent on READY is handled
        for _ in range(2):
            p.signal(signal.SIGHUP)
            before = time.monotonic()
            reloading = self.message()
            m = re.fullmatch(r"RELOADING=1\nMONOTONIC_USEC=(\d+)", reloading)
            self.assertTrue(m, reloading)
            # The same clock as time.monotonic(), read as the reload began.
            self.assertLess(abs(int(m.group(1)) / 1e6 - before), 30)
            self.assertEqual(self.message(), "READY=1")
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        p.wait_count(b"Starting TLS server listening on", 3)
        p.signal(signal.SIGTERM)
        self.assertEqual(self.message(), "STOPPING=1")
        self.assertEqual(p.wait(timeout=60), 0)
        self.no_message(0.2)

    def test_no_listener_is_ready_at_once(self):
        p = self.start(["-bind="])
        self.assertEqual(self.message(), "READY=1")
        p.signal(signal.SIGTERM)
        self.assertEqual(self.message(), "STOPPING=1")
        self.assertEqual(p.wait(timeout=60), 0)

    def test_failures_are_never_reported_ready(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            p = self.start(["-bind", "127.0.0.1:%d" % taken.getsockname()[1]])
            self.assertEqual(p.wait(timeout=60), 1)
        self.no_message()
        # A database that cannot be reopened on reload ends korvel between RELOADING
        # and READY: systemd sees the reload fail.
        city = os.path.join(self.tmp, "city.mmdb")
        shutil.copy(fixture("city"), city)
        p = self.start(["-bind", "127.0.0.1:%d" % free_port()], city=city)
        self.assertEqual(self.message(), "READY=1")
        os.unlink(city)
        p.signal(signal.SIGHUP)
        self.assertTrue(self.message().startswith("RELOADING=1\n"))
        self.assertEqual(p.wait(timeout=60), 1)
        self.no_message()

    def test_unreachable_socket_is_logged_and_korvel_serves(self):
        s = self.start(["-bind", "127.0.0.1:%d" % free_port()])
        self.assertEqual(self.message(), "READY=1")
        s.stop()
        os.unlink(self.path)  # nobody listens at NOTIFY_SOCKET any more
        port = free_port()
        p = self.start(["-bind", "127.0.0.1:%d" % port])
        p.wait_for(rb"Cannot notify the service manager: ")
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        p.signal(signal.SIGHUP)
        p.wait_count(b"Starting TCP server listening on", 2)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0)
        # Logged once, not at every notification.
        self.assertEqual(bytes(p.stderr).count(b"Cannot notify the service manager"), 1)


if __name__ == "__main__":
    unittest.main()
