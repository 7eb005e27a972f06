"""The container and cluster files checked against the built binary.

No container runtime or cluster runs here. The files are parsed (the Containerfile's
instructions, the Kubernetes YAML through Debian's python3-yaml), and what they ask of
korvel is run for real: the image's and the pod's command lines start korvel (test
databases, free loopback ports), as the image's user where the files give one, and the
image's health check and the pod's probes are sent to the admin listener they name.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import yaml

from harness import DATA, KORVEL, REPO, Process, TestCase, fixture, free_port, run

CONTAINERFILE = os.path.join(REPO, "contrib", "container", "Containerfile")
KUBERNETES = os.path.join(REPO, "contrib", "kubernetes")
INGRESS = os.path.join(REPO, "contrib", "kubernetes-ingress")
REAL_CITY, REAL_ASN = os.path.join(DATA, "GeoLite2-City.mmdb"), os.path.join(DATA, "GeoLite2-ASN.mmdb")


def instructions(path):
    """The Containerfile as (INSTRUCTION, argument text) pairs, continuation lines joined."""
    out, current = [], ""
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not current and (not line.strip() or line.lstrip().startswith("#")):
                continue
            if line.endswith("\\"):
                current += line[:-1] + " "
                continue
            current += line
            word, _, rest = current.strip().partition(" ")
            out.append((word.upper(), rest.strip()))
            current = ""
    return out


def stages(path):
    """The Containerfile's stages: lists of instructions, each beginning with its FROM."""
    out = []
    for ins in instructions(path):
        if ins[0] == "FROM":
            out.append([])
        out[-1].append(ins)
    return out


def exec_form(text):
    value = json.loads(text)
    assert isinstance(value, list) and all(isinstance(v, str) for v in value), text
    return value


def usage_flags():
    _, _, err = run(["-h"])
    return set(re.findall(r"^  -([a-z0-9-]+)", err.decode(), re.M))


def flag_value(args, name):
    for i, a in enumerate(args):
        if a.lstrip("-") == name and i + 1 < len(args):
            return args[i + 1]
        if a.lstrip("-").startswith(name + "="):
            return a.split("=", 1)[1]
    return None


def port_of(address):
    return int(address.rsplit(":", 1)[1])


def bytes_of(quantity):
    """A Kubernetes memory quantity (128Mi, 1G, 500000) in bytes."""
    units = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 10**3, "M": 10**6, "G": 10**9, "": 1}
    number, unit = re.fullmatch(r"(\d+)([KMG]i|[kMG])?", str(quantity)).groups()
    return int(number) * units[unit or ""]


def kustomize(folder):
    """The documents `kubectl kustomize` builds from `folder`."""
    out = subprocess.run(["kubectl", "kustomize", folder], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return [d for d in yaml.safe_load_all(out.stdout) if d]


def load_manifests():
    docs = []
    for name in sorted(os.listdir(KUBERNETES)):
        if name.endswith(".yaml"):
            with open(os.path.join(KUBERNETES, name)) as f:
                docs += [d for d in yaml.safe_load_all(f) if d]
    return docs


class Fixture:
    """A folder laid out as the databases' volume, with test databases, and the args
    rewritten to it and to free loopback ports."""

    def __init__(self, args, volume, owner=None):
        self.tmp = tempfile.mkdtemp(prefix="korvel-volume-")
        os.chmod(self.tmp, 0o755)
        self.map = {}
        for flag, name in (("geoip2-city", "city"), ("geoip2-asn", "asn")):
            path = flag_value(args, flag)
            assert path.startswith(volume.rstrip("/") + "/"), "%s is not on the volume %s" % (path, volume)
            local = os.path.join(self.tmp, os.path.relpath(path, volume))
            os.makedirs(os.path.dirname(local), exist_ok=True)
            shutil.copy(fixture(name), local)
            os.chmod(local, 0o644)  # as geoipupdate writes them
            if owner is not None:
                os.chown(local, *owner)
            self.map[path] = local
        self.ports = {}
        self.args = []
        for i, a in enumerate(args):
            if i and args[i - 1].lstrip("-") in ("bind", "admin-bind", "tls-bind"):
                port = free_port()
                self.ports[args[i - 1].lstrip("-")] = (port_of(a), port)
                a = "127.0.0.1:%d" % port
            self.args.append(self.map.get(a, a))

    def local_port(self, container_port):
        for inside, local in self.ports.values():
            if inside == container_port:
                return local
        raise AssertionError("no listener on port %d" % container_port)

    def remove(self):
        shutil.rmtree(self.tmp, True)


def as_user(uid, gid):
    """A command prefix that runs as uid:gid with no supplementary groups (util-linux
    setpriv), or None when this process may not change its user."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid", str(uid), "--regid", str(gid), "--clear-groups", "--"]


def http_get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Containerfile(TestCase):
    def setUp(self):
        self.stages = stages(CONTAINERFILE)
        self.final = self.stages[-1]
        self.get = lambda word: [a for w, a in self.final if w == word]

    def test_stages_on_debian_12(self):
        self.assertGreaterEqual(len(self.stages), 2)
        for stage in self.stages:
            self.assertRegex(stage[0][1], r"^debian:12(-slim)?\b")
        # The build stage installs what scripts/setup installs for building.
        with open(os.path.join(REPO, "scripts", "setup")) as f:
            run_list = re.search(r"run_packages=\(\n(.*?)\n\)", f.read(), re.S).group(1).split()
        build_text = " ".join(a for w, a in self.stages[0] if w == "RUN")
        for package in run_list:
            if package not in ("curl",):
                self.assertIn(" " + package + " ", build_text + " ", package)

    def test_runtime_stage_has_every_library_korvel_links(self):
        """Each shared library of the binary comes from a package the runtime stage
        installs, a dependency of one, or the base image's required set."""
        need = lambda tool: shutil.which(tool) or self.fail(tool + " is missing")
        need("dpkg")
        need("apt-cache")
        runs = " ".join(self.get("RUN"))
        installed = re.search(r"install -y --no-install-recommends\s+(.*?)(&&|$)", runs).group(1).split()
        closure = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                                  "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + installed,
                                 capture_output=True, text=True, timeout=120).stdout
        have = set(installed) | {l.strip().split(":")[-1].strip() for l in closure.splitlines()}
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Priority}\n"], capture_output=True,
                                text=True, timeout=60).stdout
        required = {l.split()[0] for l in status.splitlines() if l.endswith(" required")}
        req_closure = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                                      "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] +
                                     sorted(required), capture_output=True, text=True, timeout=120).stdout
        have |= required | {l.strip().split(":")[-1].strip() for l in req_closure.splitlines()}
        libs = re.findall(r"=> (/\S+)", subprocess.run(["ldd", KORVEL], capture_output=True, text=True).stdout)
        self.assertTrue(libs)
        for lib in libs:
            if re.search(r"/lib(asan|ubsan|tsan|lsan)\.so", lib):
                continue  # a sanitizer build's run-time; the image builds without one
            owner = subprocess.run(["dpkg", "-S", os.path.realpath(lib)], capture_output=True, text=True)
            if owner.returncode != 0:  # merged /usr: the package names the other path
                owner = subprocess.run(["dpkg", "-S", lib], capture_output=True, text=True)
            self.assertEqual(owner.returncode, 0, lib)
            package = owner.stdout.split(":")[0]
            self.assertIn(package, have, lib)

    def test_korvel_is_pid_1_as_a_user_of_its_own(self):
        entry = exec_form(self.get("ENTRYPOINT")[-1])
        self.assertEqual(entry, ["/usr/local/bin/korvel"])  # exec form: no shell in between
        copies = " ".join(self.get("COPY"))
        self.assertRegex(copies, r"\S+ /usr/local/bin/korvel\b")
        user = self.get("USER")[-1]
        uid, _, gid = user.partition(":")
        self.assertTrue(uid.isdigit() and int(uid) != 0, user)
        self.assertTrue(gid.isdigit() and int(gid) != 0, user)
        self.assertEqual(self.get("STOPSIGNAL"), ["SIGTERM"])

    def test_command_line_and_health_check_against_the_binary(self):
        args = exec_form(self.get("CMD")[-1])
        flags = usage_flags()
        for a in args:
            if a.startswith("-"):
                self.assertIn(a.lstrip("-").split("=")[0], flags)
        volumes = [exec_form(v)[0] if v.startswith("[") else v for v in self.get("VOLUME")]
        self.assertEqual(len(volumes), 1)
        admin = flag_value(args, "admin-bind")
        self.assertTrue(admin)
        self.assertEqual(sorted(int(p) for p in " ".join(self.get("EXPOSE")).split()),
                         sorted([port_of(flag_value(args, "bind")), port_of(admin)]))
        uid, gid = (int(x) for x in self.get("USER")[-1].split(":"))
        prefix = as_user(uid, gid)
        # The files of the volume belong to someone else: the image's user reads them
        # as any other user does.
        f = Fixture(args, volumes[0], owner=(0, 0))
        self.addCleanup(f.remove)
        p = Process((prefix or []) + [KORVEL] + f.args, binary=prefix[0] if prefix else None)
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting admin server listening on ")
        local = f.local_port(port_of(admin))
        # The health check, as the image runs it, with the admin port of this run.
        check = self.get("HEALTHCHECK")[-1]
        self.assertIn("/dev/tcp/127.0.0.1/%d " % port_of(admin), check)
        command = exec_form(check[check.index("CMD") + 3:].strip())
        self.assertIn(re.search(r"GET (/\w+) ", command[-1]).group(1), ("/healthz", "/readyz"))
        command[-1] = command[-1].replace("/%d " % port_of(admin), "/%d " % local)
        for _ in range(300):
            if subprocess.run(command, capture_output=True, timeout=30).returncode == 0:
                break
            time.sleep(0.1)
        else:
            self.fail("the health check never passed")
        # And it fails when nothing answers.
        p.stop()
        self.assertNotEqual(subprocess.run(command, capture_output=True, timeout=30).returncode, 0)


# Kubernetes' key for the state an object asks for.
DESIRED = "spec"


class Kubernetes(TestCase):
    def setUp(self):
        self.docs = load_manifests()
        self.kinds = {}
        for d in self.docs:
            self.kinds.setdefault(d["kind"], []).append(d)
        (self.deployment,) = self.kinds["Deployment"]
        self.pod = self.deployment[DESIRED]["template"][DESIRED]
        (self.korvel,) = [c for c in self.pod["containers"] if c["name"] == "korvel"]
        self.args = self.korvel["args"]
        self.ports = {p["name"]: p["containerPort"] for p in self.korvel["ports"]}

    def port(self, ref):
        return ref if isinstance(ref, int) else self.ports[ref]

    def test_the_service_keeps_the_clients_address(self):
        # A balancer in front and no address translation on the way to the pod: korvel
        # sees the client as its peer, so the command line names no trusted header.
        (service,) = self.kinds["Service"]
        self.assertEqual(service[DESIRED]["type"], "LoadBalancer")
        self.assertEqual(service[DESIRED]["externalTrafficPolicy"], "Local")
        for flag in ("trusted-header", "trusted-port-header", "proxy-protocol"):
            self.assertIsNone(flag_value(self.args + [""], flag), flag)

    def test_admin_port_only_for_prometheus_and_scrape_annotations(self):
        (policy,) = self.kinds["NetworkPolicy"]
        spec = policy[DESIRED]
        labels = self.deployment[DESIRED]["template"]["metadata"]["labels"]
        self.assertLessEqual(spec["podSelector"]["matchLabels"].items(), labels.items())
        self.assertEqual(spec["policyTypes"], ["Ingress"])
        admin = port_of(flag_value(self.args, "admin-bind"))
        public = port_of(flag_value(self.args, "bind"))
        for rule in spec["ingress"]:
            ports = [self.port(p["port"]) for p in rule["ports"]]
            if public in ports:
                self.assertNotIn("from", rule)  # the public port: anyone
            self.assertIn(ports, ([public], [admin]))
            if ports == [admin]:  # only from the scraper's pods
                self.assertTrue(rule["from"] and all("podSelector" in f for f in rule["from"]))
        self.assertEqual(sorted(p for r in spec["ingress"] for p in (self.port(q["port"]) for q in r["ports"])),
                         sorted([public, admin]))
        notes = self.deployment[DESIRED]["template"]["metadata"]["annotations"]
        self.assertEqual(notes["prometheus.io/scrape"], "true")
        self.assertEqual(int(notes["prometheus.io/port"]), admin)  # its path is asked below

    def test_image_is_pinned_and_replicas_spread(self):
        with open(os.path.join(KUBERNETES, "kustomization.yaml")) as f:
            (image,) = yaml.safe_load(f)["images"]
        self.assertEqual(image["name"], self.korvel["image"])
        self.assertRegex(str(image["newTag"]), r"^\d+\.\d+\.\d+$")  # never a moving tag
        labels = self.deployment[DESIRED]["template"]["metadata"]["labels"]
        spread = self.pod["topologySpreadConstraints"]
        self.assertEqual(sorted(c["topologyKey"] for c in spread),
                         ["kubernetes.io/hostname", "topology.kubernetes.io/zone"])
        for c in spread:
            self.assertLessEqual(c["labelSelector"]["matchLabels"].items(), labels.items())
            self.assertEqual(c["whenUnsatisfiable"], "ScheduleAnyway")  # a one-node cluster still runs

    @unittest.skipUnless(os.path.exists(REAL_CITY) and os.path.exists(REAL_ASN),
                         "needs the real databases (scripts/fetch-data)")
    @unittest.skipIf(os.environ.get("KORVEL_SANITIZED"), "a sanitizer build's memory is not the release's")
    def test_memory_request_covers_a_reload(self):
        """A reload holds both pairs of databases until the old pair is retired: the
        request must cover that peak, measured with the real databases."""
        request = bytes_of(self.korvel["resources"]["requests"]["memory"])
        self.assertLess(request, bytes_of(self.korvel["resources"]["limits"]["memory"]))
        p = Process(["-geoip2-city", REAL_CITY, "-geoip2-asn", REAL_ASN, "-bind", "127.0.0.1:%d" % free_port()])
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting TCP server listening on ")
        p.signal(1)
        p.wait_count(b"Starting TCP server listening on ", 2, timeout=30)
        with open("/proc/%d/status" % p.proc.pid) as f:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024
        print("reload peak %.0f MB, request %.0f MB" % (peak / 1e6, request / 1e6))
        self.assertGreater(request, peak * 1.2)

    @unittest.skipUnless(shutil.which("kubectl"), "kubectl is not installed (kustomize checks skipped)")
    def test_kustomize_builds_both_paths(self):
        # The plain path: what kustomize builds is the files, with the pinned image.
        built = kustomize(KUBERNETES)
        self.assertEqual(sorted(d["kind"] for d in built),
                         sorted(d["kind"] for d in self.docs if d["kind"] != "Kustomization"))
        (deployment,) = [d for d in built if d["kind"] == "Deployment"]
        (korvel,) = [c for c in deployment[DESIRED]["template"][DESIRED]["containers"] if c["name"] == "korvel"]
        self.assertRegex(korvel["image"], r":\d+\.\d+\.\d+$")
        # Behind an ingress controller: the Service stays inside the cluster and korvel
        # takes the client from the controller's header, trusted from the pod network.
        built = kustomize(INGRESS)
        kinds = {d["kind"]: d for d in built}
        self.assertEqual(kinds["Service"][DESIRED]["type"], "ClusterIP")
        self.assertNotIn("externalTrafficPolicy", kinds["Service"][DESIRED])
        backend = kinds["Ingress"][DESIRED]["rules"][0]["http"]["paths"][0]["backend"]["service"]
        self.assertEqual(backend["name"], kinds["Service"]["metadata"]["name"])
        (korvel,) = [c for c in kinds["Deployment"][DESIRED]["template"][DESIRED]["containers"]
                     if c["name"] == "korvel"]
        args = korvel["args"]
        self.assertEqual(flag_value(args, "trusted-header"), "X-Forwarded-For")
        self.assertTrue(flag_value(args, "trusted-proxies"))
        flags = usage_flags()
        for a in args:
            if a.startswith("-"):
                self.assertIn(a.lstrip("-").split("=")[0], flags)
        # korvel with that command line takes the client from a trusted peer's header.
        f = Fixture(args, "/var/lib/GeoIP")
        self.addCleanup(f.remove)
        f.args[f.args.index("-trusted-proxies") + 1] = "127.0.0.0/8"
        p = Process(f.args)
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting TCP server listening on ")
        port = f.local_port(port_of(flag_value(args, "bind")))
        deadline = time.monotonic() + 30
        while True:  # the starting line comes just before the socket listens
            try:
                socket.create_connection(("127.0.0.1", port), timeout=10).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        request = urllib.request.Request("http://127.0.0.1:%d/json" % port,
                                         headers={"X-Forwarded-For": "198.51.100.7, 127.0.0.5"})
        with urllib.request.urlopen(request, timeout=10) as r:
            self.assertEqual(json.loads(r.read())["ip"], "198.51.100.7")

    def test_every_resource_is_listed_and_selects_the_pods(self):
        with open(os.path.join(KUBERNETES, "kustomization.yaml")) as f:
            listed = yaml.safe_load(f)["resources"]
        self.assertEqual(sorted(listed), sorted(n for n in os.listdir(KUBERNETES)
                                                if n.endswith(".yaml") and n != "kustomization.yaml"))
        labels = self.deployment[DESIRED]["template"]["metadata"]["labels"]
        for selector in (self.deployment[DESIRED]["selector"]["matchLabels"],
                         self.kinds["Service"][0][DESIRED]["selector"],
                         self.kinds["PodDisruptionBudget"][0][DESIRED]["selector"]["matchLabels"]):
            self.assertTrue(selector)
            self.assertLessEqual(selector.items(), labels.items())
        hpa = self.kinds["HorizontalPodAutoscaler"][0][DESIRED]
        self.assertEqual((hpa["scaleTargetRef"]["kind"], hpa["scaleTargetRef"]["name"]),
                         ("Deployment", self.deployment["metadata"]["name"]))
        self.assertEqual([m["resource"]["name"] for m in hpa["metrics"]], ["cpu"])
        # Utilisation is counted against the request, which must be there.
        self.assertIn("cpu", self.korvel["resources"]["requests"])
        # A CPU limit, which korvel's default worker count follows (cgroup cpu.max).
        self.assertIn("cpu", self.korvel["resources"]["limits"])
        self.assertGreaterEqual(hpa["minReplicas"], 2)  # the budget then lets one go at a time
        self.assertEqual(self.kinds["PodDisruptionBudget"][0][DESIRED]["maxUnavailable"], 1)

    def test_command_line_ports_and_probes_against_the_binary(self):
        flags = usage_flags()
        for a in self.args:
            if a.startswith("-"):
                self.assertIn(a.lstrip("-").split("=")[0], flags)
        admin = port_of(flag_value(self.args, "admin-bind"))
        public = port_of(flag_value(self.args, "bind"))
        self.assertEqual(sorted(self.ports.values()), sorted([public, admin]))
        service = self.kinds["Service"][0][DESIRED]["ports"]
        self.assertEqual([self.port(p["targetPort"]) for p in service], [public])
        probes = {k: self.korvel[k]["httpGet"] for k in ("readinessProbe", "livenessProbe", "startupProbe")}
        self.assertEqual(probes["readinessProbe"]["path"], "/readyz")
        self.assertEqual(probes["livenessProbe"]["path"], "/healthz")
        for probe in probes.values():
            self.assertEqual(self.port(probe["port"]), admin)
        # korvel started with the pod's own command line, as the pod's user, on a
        # folder laid out as the volume; each probe answers 200 there.
        (mount,) = [m for m in self.korvel["volumeMounts"] if m["name"] == "geoip"]
        ctx = self.pod["securityContext"]
        prefix = as_user(ctx["runAsUser"], ctx["runAsGroup"])
        f = Fixture(self.args, mount["mountPath"], owner=(ctx["runAsUser"], ctx["fsGroup"]))
        self.addCleanup(f.remove)
        p = Process((prefix or []) + [KORVEL] + f.args, binary=prefix[0] if prefix else None)
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting admin server listening on ")
        p.wait_for(rb"Starting TCP server listening on ")
        deadline = time.monotonic() + 30
        for probe in probes.values():
            while True:
                try:
                    status, body = http_get(f.local_port(admin), probe["path"])
                except OSError:
                    status = None
                if status == 200 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(status, 200, probe)
        status, _ = http_get(f.local_port(public), "/json")
        self.assertEqual(status, 200)
        # The scrape annotations' path answers the exposition on the admin port.
        notes = self.deployment[DESIRED]["template"]["metadata"]["annotations"]
        status, body = http_get(f.local_port(int(notes["prometheus.io/port"])), notes["prometheus.io/path"])
        self.assertEqual(status, 200)
        self.assertIn(b"korvel_http_requests_total", body)

    def test_databases_volume(self):
        volumes = {v["name"]: v for v in self.pod["volumes"]}
        (mount,) = [m for m in self.korvel["volumeMounts"] if m["name"] == "geoip"]
        self.assertIn("emptyDir", volumes["geoip"])
        self.assertTrue(mount.get("readOnly"))
        for flag in ("geoip2-city", "geoip2-asn"):
            self.assertTrue(flag_value(self.args, flag).startswith(mount["mountPath"] + "/"))
        # The init container fills the same folder, under the names korvel opens.
        (init,) = self.pod["initContainers"]
        (init_mount,) = [m for m in init["volumeMounts"] if m["name"] == "geoip"]
        self.assertFalse(init_mount.get("readOnly"))
        env = {e["name"]: e.get("value") for e in init["env"]}
        self.assertEqual(env["GEOIPUPDATE_DB_DIR"], init_mount["mountPath"])
        names = {os.path.basename(flag_value(self.args, f)) for f in ("geoip2-city", "geoip2-asn")}
        self.assertEqual({e + ".mmdb" for e in env["GEOIPUPDATE_EDITION_IDS"].split()}, names)
        # The image's user is the pod's: what the init container writes, korvel reads.
        ctx = self.pod["securityContext"]
        user = [a for w, a in instructions(CONTAINERFILE) if w == "USER"][-1]
        self.assertEqual(user, "%d:%d" % (ctx["runAsUser"], ctx["runAsGroup"]))
        self.assertEqual(ctx["fsGroup"], ctx["runAsGroup"])
        self.assertTrue(ctx["runAsNonRoot"])

    def test_shutdown_fits_the_grace_period(self):
        grace = self.pod["terminationGracePeriodSeconds"]
        command = self.korvel["lifecycle"]["preStop"]["exec"]["command"]
        self.assertEqual(command[0], "/bin/sleep")  # in the Debian image
        pre_stop = float(command[1])
        # After preStop, SIGTERM: korvel gives open connections at most the 10 s
        # connection deadline; the rest must fit before the kubelet's SIGKILL.
        self.assertGreaterEqual(grace, pre_stop + 10 + 5)
        # Measured: korvel with an idle client connection ends well within that.
        f = Fixture(self.args, [m for m in self.korvel["volumeMounts"] if m["name"] == "geoip"][0]["mountPath"])
        self.addCleanup(f.remove)
        p = Process(f.args)
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting TCP server listening on ")
        port = f.local_port(port_of(flag_value(self.args, "bind")))
        deadline = time.monotonic() + 30
        while True:  # the starting line comes just before the socket listens
            try:
                held = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.addCleanup(held.close)
        held.sendall(b"GET /json HTTP/1.1\r\nHost: x\r\n")  # a request that never ends
        time.sleep(0.2)
        start = time.monotonic()
        p.signal(15)
        self.assertEqual(p.wait(timeout=grace), 0)
        self.assertLess(time.monotonic() - start, grace - pre_stop)

    def test_refresh_in_place(self):
        """The sidecar writes into the folder korvel reads, korvel reloads when a file
        is renamed into place there, and the autoscaler can count every container."""
        self.assertIn("-watch-databases", self.args)
        (mount,) = [m for m in self.korvel["volumeMounts"] if m["name"] == "geoip"]
        (sidecar,) = [c for c in self.pod["containers"] if c["name"] != "korvel"]
        env = {e["name"]: e.get("value") for e in sidecar["env"]}
        (side_mount,) = [m for m in sidecar["volumeMounts"] if m["name"] == "geoip"]
        self.assertEqual(env["GEOIPUPDATE_DB_DIR"], side_mount["mountPath"])
        self.assertEqual(side_mount["mountPath"], mount["mountPath"])
        self.assertGreater(int(env["GEOIPUPDATE_FREQUENCY"]), 0)  # a loop, not one run
        for c in self.pod["containers"]:
            self.assertIn("cpu", c["resources"]["requests"], c["name"])
        # korvel with the pod's command line reloads when a new file is renamed over
        # a database, as geoipupdate puts it in place.
        f = Fixture(self.args, mount["mountPath"])
        self.addCleanup(f.remove)
        p = Process(f.args)
        self.addCleanup(p.stop)
        p.wait_for(rb"Starting TCP server listening on ")
        city = f.map[flag_value(self.args, "geoip2-city")]
        staged = city + ".temporary"
        # The watch is armed a moment after the listeners start, so a file renamed in
        # before then is the one it starts from: rename again until it is noticed.
        deadline = time.monotonic() + 30
        while True:
            shutil.copy(fixture("city"), staged)
            os.rename(staged, city)
            try:
                p.wait_for(rb"changed; reloading", timeout=3)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        p.wait_count(b"Starting TCP server listening on ", 2, timeout=30)


if __name__ == "__main__":
    unittest.main()
