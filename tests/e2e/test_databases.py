"""Database files changed under a running korvel: what an operator does to them (cp
over them in place, truncation, removal, a directory in their place) never crashes
korvel nor changes an answer before the next reload, and scripts/update-databases puts
a new file in place with no failed request, or refuses a corrupt one and changes
nothing. A load of /json runs through every change."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import DATA, KORVEL, MMDB_TOOL, REPO, TestCase, free_port, read_all

UPDATE = os.path.join(REPO, "scripts", "update-databases")
CLIENT = "198.51.100.7"  # Berlin in city and city-large, Hamburg in city-next


class JsonLoad:
    """Clients asking for /json in a loop, as CLIENT, until stopped (bounded in count
    and time). Every answer's status and city is kept; anything but a whole 200 answer
    (a refused or reset connection, another status) is a failure."""

    def __init__(self, srv, clients=4, max_each=20000, max_seconds=60):
        self.srv, self.max_each, self.deadline = srv, max_each, time.monotonic() + max_seconds
        self.cities, self.failures = [], []
        self.by_client = [[] for _ in range(clients)]  # each client's answers, in order
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._loop, args=(i,), daemon=True) for i in range(clients)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(30)

    def count(self):
        with self._lock:
            return len(self.cities)

    def wait_answers(self, n, timeout=30):
        """Waits until `n` more answers have come."""
        want, deadline = self.count() + n, time.monotonic() + timeout
        while self.count() < want:
            if time.monotonic() > deadline:
                raise AssertionError("the load got no answers: %r" % self.failures[-3:])
            time.sleep(0.01)

    def wait_each(self, n, timeout=30):
        """Waits until every client has had `n` more answers; returns where each stood."""
        with self._lock:
            marks = [len(c) for c in self.by_client]
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if all(len(c) >= m + n for c, m in zip(self.by_client, marks)):
                    return marks
            if time.monotonic() > deadline:
                raise AssertionError("the load got no answers: %r" % self.failures[-3:])
            time.sleep(0.01)

    def _loop(self, client):
        for _ in range(self.max_each):
            if self._stop.is_set() or time.monotonic() > self.deadline:
                return
            try:
                status, _, body = self.srv.get("/json", headers=[("X-Real-IP", CLIENT)])
                outcome = json.loads(body)["city"] if status == 200 else "status %d" % status
            except (OSError, ValueError, KeyError, IndexError) as e:
                outcome = "failed: %r" % e
            with self._lock:
                if outcome.startswith(("status", "failed")):
                    self.failures.append(outcome)
                else:
                    self.cities.append(outcome)
                    self.by_client[client].append(outcome)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_fixture(name, path):
    subprocess.run([MMDB_TOOL, "fixture", name, path], check=True, timeout=60)


class DatabaseFiles(TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel-databases-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.city = os.path.join(self.dir, "GeoLite2-City.mmdb")
        self.asn = os.path.join(self.dir, "GeoLite2-ASN.mmdb")
        write_fixture("city-large", self.city)
        write_fixture("asn", self.asn)

    def start(self, extra=()):
        srv = self.server(["-trusted-header", "X-Real-IP"] + list(extra), city=self.city, asn=self.asn)
        self.pid_file = os.path.join(self.dir, "korvel.pid")
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % srv.pid)
        return srv

    def assert_answers(self, load, city, n=200):
        """The next `n` answers all name `city`."""
        start = load.count()
        load.wait_answers(n)
        with load._lock:
            seen = set(load.cities[start:])
        self.assertEqual(seen, {city})

    def assert_turns(self, load, old, new, n=50):
        """Each client's answers from now on are `old` until they are `new` for good, and
        the last `n` are `new`: a request ends with the handle it began with, and a
        replaced handle is never seen again."""
        marks = load.wait_each(n)
        deadline = time.monotonic() + 30
        while True:
            with load._lock:
                runs = [c[m:] for c, m in zip(load.by_client, marks)]
            if all(len(r) >= n and set(r[-n:]) == {new} for r in runs) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        for r in runs:
            turn = r.index(new) if new in r else len(r)
            self.assertEqual(set(r[:turn]) - {old}, set(), r[:turn])
            self.assertEqual(set(r[turn:]), {new})
            self.assertGreaterEqual(len(r) - turn, n)

    def update(self, source):
        return subprocess.run([UPDATE, "--city", self.city, "--asn", self.asn, "--source", source,
                               "--pid-file", self.pid_file, "--mmdb-tool", MMDB_TOOL],
                              capture_output=True, timeout=120)


class FileFaults(DatabaseFiles):
    """Each way of breaking the open City file, on the real binary under load: the old
    answers go on and korvel keeps running; the next SIGHUP loads the new file or ends
    korvel with the reader's message and exit status 1."""

    def overwrite_with_asn(self, path):  # cp ASN.mmdb City.mmdb: the same inode, cut and rewritten
        with open(self.asn, "rb") as src, open(path, "r+b") as dst:
            dst.truncate(0)
            dst.write(src.read())

    def to_directory(self, path):
        os.remove(path)
        os.mkdir(path)

    CASES = [
        # name, change, reload: message of the failed open, or None when the reload loads the file
        ("overwritten in place by another database", "overwrite_with_asn", None),
        ("truncated to 1 MiB", lambda self, p: os.truncate(p, 1 << 20),
         "error opening database: invalid MaxMind DB file"),
        ("truncated to 0", lambda self, p: os.truncate(p, 0), "invalid argument"),
        ("removed", lambda self, p: os.remove(p), "open {path}: no such file or directory"),
        ("replaced by a directory", "to_directory", "no such device"),
    ]

    def test_faults_while_serving(self):
        for name, change, reload_message in self.CASES:
            with self.subTest(name):
                if os.path.isdir(self.city):
                    os.rmdir(self.city)
                write_fixture("city-large", self.city)
                srv = self.start()
                with JsonLoad(srv) as load:
                    self.assert_answers(load, "Berlin", 50)
                    (getattr(self, change) if isinstance(change, str) else lambda p: change(self, p))(self.city)
                    self.assert_answers(load, "Berlin")
                    self.assertIsNone(srv.proc.poll(), "korvel ended")
                    self.assertEqual(load.failures, [])
                    srv.signal(signal.SIGHUP)
                    if reload_message is None:
                        srv.wait_count(b"has been loaded", 4)
                        self.assert_turns(load, "Berlin", "")  # an ASN database holds no city
                        self.assertEqual(load.failures, [])
                        srv.signal(signal.SIGTERM)
                        self.assertEqual(srv.wait(), 0)
                        continue
                    code = srv.wait(timeout=30)
                load.stop()
                self.assertEqual(code, 1)
                lines = bytes(srv.stderr).decode().splitlines()
                self.assertTrue(lines[-2].endswith(" Closing dbs..."), lines[-3:])
                self.assertTrue(lines[-1].endswith(" " + reload_message.format(path=self.city)), lines[-3:])
                # Requests up to the failed reload were all answered from the old file.
                self.assertEqual(set(load.cities), {"Berlin"})


class CopiesInAFolder(DatabaseFiles):
    """-database-copy-dir: the copies are unnamed files of the folder, mapped, and as
    deaf to changes of the database files as the copies in memory; a folder that can no
    longer take a copy at a reload leaves that copy in memory, and korvel serving."""

    def copies_mapped(self, srv, folder):
        with open("/proc/%d/maps" % srv.pid) as f:
            return {line.split()[-2] for line in f if folder + "/#" in line and line.endswith("(deleted)\n")}

    def test_copies_in_a_folder(self):
        folder = os.path.join(self.dir, "copies")
        os.mkdir(folder)
        srv = self.start(["-database-copy-dir", folder])
        self.assertEqual(len(self.copies_mapped(srv, folder)), 2)
        self.assertEqual(os.listdir(folder), [])
        with JsonLoad(srv) as load:
            self.assert_answers(load, "Berlin", 50)
            with open(self.city, "r+b") as f:  # rewritten in place, then cut short
                f.write(b"\0" * 4096)
            os.truncate(self.city, 1 << 20)
            self.assert_answers(load, "Berlin")
            write_fixture("city-next", self.city)
            os.rmdir(folder)
            srv.signal(signal.SIGHUP)
            srv.wait_count(b"has been loaded", 4)
            self.assert_turns(load, "Berlin", "Hamburg")
            self.assertEqual(load.failures, [])
        log = bytes(srv.stderr).decode()
        for path in (self.city, self.asn):
            self.assertIn("copy %s to %s: no such file or directory; keeping the copy in memory" % (path, folder), log)
        self.assertEqual(self.copies_mapped(srv, folder), set())
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(), 0)


class UpdateScript(DatabaseFiles):
    def test_a_good_file_is_put_in_place_and_loaded_with_no_failed_request(self):
        srv = self.start()
        old = read(self.city)
        source = os.path.join(self.dir, "incoming")
        os.mkdir(source)
        write_fixture("city-next", os.path.join(source, "GeoLite2-City.mmdb"))
        shutil.copy(self.asn, source)  # unchanged: left alone
        with JsonLoad(srv) as load:
            self.assert_answers(load, "Berlin", 50)
            r = self.update(source)
            self.assertEqual(r.returncode, 0, r.stderr)
            srv.wait_count(b"has been loaded", 4)
            self.assert_turns(load, "Berlin", "Hamburg")
        self.assertEqual(load.failures, [])
        self.assertEqual(read(self.city + ".previous"), old)
        self.assertFalse(os.path.exists(self.asn + ".previous"))
        self.assertIn(b"GeoLite2-ASN.mmdb is unchanged", r.stderr)
        self.assertIn(b"signalled to reload", r.stderr)
        self.assertEqual([n for n in os.listdir(self.dir) if ".new." in n], [])

    def test_a_corrupt_file_changes_nothing(self):
        srv = self.start()
        old = read(self.city)
        source = os.path.join(self.dir, "incoming")
        os.mkdir(source)
        write_fixture("city-next", os.path.join(source, "GeoLite2-City.mmdb"))
        write_fixture("bad-unexpected-end", os.path.join(source, "GeoLite2-ASN.mmdb"))
        with JsonLoad(srv) as load:
            self.assert_answers(load, "Berlin", 50)
            r = self.update(source)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assert_answers(load, "Berlin")
        self.assertEqual(load.failures, [])
        err = r.stderr.decode()
        self.assertIn("GeoLite2-ASN.mmdb fails verification; nothing changed", err)
        self.assertIn("incoming/GeoLite2-ASN.mmdb: data record at offset 0: unexpected end of database", err)
        self.assertEqual(read(self.city), old)  # the good City file is not put in place alone
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.startswith(".")),
                         ["GeoLite2-ASN.mmdb", "GeoLite2-City.mmdb", "incoming", "korvel.pid"])
        self.assertNotIn(b"Closing dbs...", bytes(srv.stderr))
        self.assertIsNone(srv.proc.poll())

    def test_refusals_of_the_command_line(self):
        cases = [
            ([], 2, "name at least one database"),
            (["--city", self.city], 2, "--source is required"),
            (["--city", self.city, "--source", self.dir, "--pid-file", "x", "--unit", "y"], 2, "exclude each other"),
            (["--city", self.city, "--source", os.path.join(self.dir, "none")], 1, "no new file"),
            (["--city", self.city, "--source", self.dir, "--download", "exit 3"], 1,
             "download command failed (status 3)"),
        ]
        for args, code, message in cases:
            with self.subTest(args):
                r = subprocess.run([UPDATE, "--mmdb-tool", MMDB_TOOL] + args, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())

    def test_a_download_command_supplies_the_files_and_a_foreign_pid_is_not_signalled(self):
        source = os.path.join(self.dir, "incoming")
        download = "mkdir -p %s && %s fixture city-next %s/GeoLite2-City.mmdb" % (source, MMDB_TOOL, source)
        sleeper = subprocess.Popen(["sleep", "30"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        pid_file = os.path.join(self.dir, "other.pid")
        with open(pid_file, "w") as f:
            f.write(str(sleeper.pid))
        r = subprocess.run([UPDATE, "--city", self.city, "--source", source, "--download", download,
                            "--pid-file", pid_file, "--mmdb-tool", MMDB_TOOL], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"is not korvel", r.stderr)
        self.assertIsNone(sleeper.poll())
        out = subprocess.run([MMDB_TOOL, "lookup", self.city, CLIENT], capture_output=True, timeout=60).stdout
        self.assertIn(b"Hamburg", out)  # put in place all the same; only the signal failed


class Watch(DatabaseFiles):
    """-watch-databases: a file renamed into place at a database path is loaded by the
    reload of SIGHUP, one second after the last change in the folder; writes into the
    open file, a removal and a path without the flag reload nothing."""

    def changed_line(self):
        return ("Database %s changed; reloading" % self.city).encode()

    def put(self, name, path):
        """Writes fixture `name` beside `path` and renames it over `path`."""
        tmp = path + ".tmp"
        write_fixture(name, tmp)
        os.rename(tmp, path)

    def test_a_rename_into_place_reloads_and_a_write_in_place_does_not(self):
        srv = self.start(["-watch-databases"])
        with JsonLoad(srv) as load:
            self.assert_answers(load, "Berlin", 50)
            renamed = time.monotonic()
            self.put("city-next", self.city)
            srv.wait_for(rb"Database \S+ changed; reloading", timeout=30)
            self.assertGreaterEqual(time.monotonic() - renamed, 0.9)  # the settle time
            srv.wait_count(b"has been loaded", 4)
            self.assert_turns(load, "Berlin", "Hamburg")
            with open(self.asn, "rb") as src, open(self.city, "r+b") as dst:  # cp in place
                dst.truncate(0)
                dst.write(src.read())
            os.remove(self.city)
            time.sleep(2.5)
            self.assert_answers(load, "Hamburg")
            self.put("city-large", self.city)  # after a removal: the next file is loaded
            srv.wait_count(b"has been loaded", 6, timeout=30)
            self.assert_turns(load, "Hamburg", "Berlin")
        self.assertEqual(load.failures, [])
        self.assertEqual(bytes(srv.stderr).count(self.changed_line()), 2)
        self.assertNotIn(b"GeoLite2-ASN.mmdb changed", bytes(srv.stderr))
        self.assertEqual(bytes(srv.stderr).count(b"Closing dbs..."), 2)

    def test_the_refresh_script_without_a_signal(self):
        srv = self.start(["-watch-databases"])
        source = os.path.join(self.dir, "incoming")
        os.mkdir(source)
        write_fixture("city-next", os.path.join(source, "GeoLite2-City.mmdb"))
        shutil.copy(self.asn, source)
        with JsonLoad(srv) as load:
            self.assert_answers(load, "Berlin", 50)
            r = subprocess.run([UPDATE, "--city", self.city, "--asn", self.asn, "--source", source,
                                "--mmdb-tool", MMDB_TOOL], capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"korvel not signalled", r.stderr)
            srv.wait_count(b"has been loaded", 4, timeout=30)
            self.assert_turns(load, "Berlin", "Hamburg")
        self.assertEqual(load.failures, [])
        self.assertEqual(bytes(srv.stderr).count(self.changed_line()), 1)

    def test_without_the_flag_nothing_is_watched(self):
        srv = self.start()
        self.put("city-next", self.city)
        time.sleep(2.5)
        self.assertEqual(srv.get("/json", headers=[("X-Real-IP", CLIENT)])[0], 200)
        self.assertEqual(json.loads(srv.get("/json", headers=[("X-Real-IP", CLIENT)])[2])["city"], "Berlin")
        self.assertNotIn(b"changed; reloading", bytes(srv.stderr))
        self.assertEqual(bytes(srv.stderr).count(b"has been loaded"), 2)


REAL_CITY, REAL_ASN = os.path.join(DATA, "GeoLite2-City.mmdb"), os.path.join(DATA, "GeoLite2-ASN.mmdb")


@unittest.skipUnless(os.path.exists(REAL_CITY) and os.path.exists(REAL_ASN), "needs the real databases (scripts/fetch-data)")
@unittest.skipIf(os.environ.get("KORVEL_SANITIZED"), "a sanitizer build is slower by design")
class RealDatabases(unittest.TestCase):
    def test_start_up_to_the_first_answer_is_prompt(self):
        """Both real databases are read whole before anything listens; the first /json
        still comes promptly (the best of five starts is printed: about 70-125 ms on a
        quiet machine). The bound only catches a start-up that reads or waits far more
        than it should: a loaded two-CPU machine is no place for the 150 ms figure."""
        times = []
        for _ in range(5):
            port = free_port()
            started = time.monotonic()
            p = subprocess.Popen([KORVEL, "-geoip2-city", REAL_CITY, "-geoip2-asn", REAL_ASN,
                                  "-bind", "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                deadline = started + 20
                while time.monotonic() < deadline:
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                            c.sendall(b"GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                            if read_all(c).startswith(b"HTTP/1.1 200 "):
                                break
                    except OSError:
                        time.sleep(0.002)
                times.append(time.monotonic() - started)
            finally:
                p.kill()
                p.wait()
        figures = ["%.0f ms" % (t * 1000) for t in times]
        print("\nstart-up to the first /json answer, real databases: best %.0f ms of %s" % (min(times) * 1000, figures))
        self.assertLess(min(times), 1.5, figures)


if __name__ == "__main__":
    unittest.main()
