"""Signals on the real binary: reload, shutdown, the queue of three, default effects."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import KORVEL, Process, Server, TestCase, fixture, free_port, parse_response, read_all

LINE = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def feed_fifo(path, text, times):
    """Writes `text` to the FIFO `times` times, each for one reader, in the background."""
    def writer():
        for _ in range(times):
            with open(path, "w") as f:
                f.write(text)
            time.sleep(0.3)  # let this reader see the end before the next writer opens
    t = threading.Thread(target=writer, daemon=True)
    t.start()
    return t


def caught_signals(pid):
    with open("/proc/%d/status" % pid) as f:
        mask = int(next(l for l in f if l.startswith("SigCgt:")).split()[1], 16)
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}


def stderr_lines(proc):
    return [re.sub(rb"^" + LINE, b"", l).decode() for l in bytes(proc.stderr).splitlines()]


class Signals(TestCase):
    def test_reload_with_a_template_file(self):
        page = os.path.join(tempfile.mkdtemp(), "page.html")
        with open(page, "w") as f:
            f.write("<p>{{ .IP }}</p>")
        srv = self.server(["-template", page])
        city, asn = fixture("city"), fixture("asn")
        srv.signal(signal.SIGHUP)
        srv.wait_for(rb"Starting TCP server listening on [^\n]*\n(?s:.*)Starting TCP server listening on ")
        lines = stderr_lines(srv)
        self.assertEqual(lines[:4], ["Database %s has been loaded" % city, "Database %s has been loaded" % asn,
                                     "Template %s has been loaded" % page,
                                     "Starting TCP server listening on 127.0.0.1:%d" % srv.port])
        self.assertEqual(lines[4:8], ["Closing dbs...", "Database %s has been loaded" % city,
                                      "Database %s has been loaded" % asn, "Template %s has been loaded" % page])
        self.assertCountEqual(lines[8:10], ["Stopping TCP server...",
                                            "Starting TCP server listening on 127.0.0.1:%d" % srv.port])
        srv._wait_listening()
        self.assertEqual(srv.get("/", [("User-Agent", "Mozilla/5.0")])[2], b"<p>127.0.0.1</p>")

    def test_reload_without_listeners(self):
        p = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-bind="])
        self.addCleanup(p.stop)
        p.wait_for(b"asn.mmdb has been loaded\n")
        time.sleep(0.2)
        p.signal(signal.SIGHUP)
        p.wait_for(b"Closing dbs...\n" + LINE + b"Database [^\n]*city.mmdb has been loaded\n" + LINE +
                   b"Database [^\n]*asn.mmdb has been loaded\n")
        self.assertIsNone(p.proc.poll())
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(), 0)
        self.assertNotIn(b"TCP", bytes(p.stderr))

    def test_reload_after_the_city_database_was_removed(self):
        city = os.path.join(tempfile.mkdtemp(), "city.mmdb")
        with open(fixture("city"), "rb") as src, open(city, "wb") as dst:
            dst.write(src.read())
        srv = self.server(city=city)
        os.remove(city)
        srv.signal(signal.SIGHUP)
        self.assertEqual(srv.wait(), 1)
        self.assertRegex(bytes(srv.stderr), b"Closing dbs...\n" + LINE + b"open " + city.encode() +
                         b": no such file or directory\n$")

    def test_shutdown_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                srv = Server()
                srv.signal(sig)
                self.assertEqual(srv.wait(), 0)
                lines = stderr_lines(srv)[3:]
                self.assertEqual(lines[0], "Shutting down...")
                self.assertCountEqual(lines[1:], ["Stopping TCP server...", "Closing dbs..."])

    def test_shutdown_waits_for_the_request_in_progress(self):
        srv = self.server()
        with srv.connect(timeout=10) as s:
            s.sendall(b"POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345")
            time.sleep(0.3)
            srv.signal(signal.SIGINT)
            srv.wait_for(b"Shutting down...")
            time.sleep(0.3)
            s.sendall(b"67890")
            data = read_all(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 404 Not Found\r\n"), data)
        self.assertEqual(srv.wait(), 0)

    def test_idle_connection_is_closed_by_a_reload(self):
        srv = self.server()
        with srv.connect(timeout=10) as s:
            s.sendall(b"GET /client-port HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"200 OK", s.recv(4096))
            srv.signal(signal.SIGHUP)
            self.assertEqual(s.recv(4096), b"")
        srv.wait_for(b"(?s)Closing dbs.*Starting TCP server")
        srv._wait_listening()
        self.assertEqual(srv.get("/client-port")[0], 200)

    def test_closed_log_pipes_lose_lines_and_nothing_else(self):
        def get(port):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /client-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                return read_all(s)

        for closed in ("stdout", "stderr"):
            with self.subTest(closed):
                port = free_port()
                env = dict(os.environ, TZ="UTC")
                env.pop("KORVEL_MODE", None)
                p = subprocess.Popen([KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                                      "-bind", "127.0.0.1:%d" % port], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
                self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                deadline = time.monotonic() + 10
                while signal.SIGHUP not in caught_signals(p.pid):
                    self.assertLess(time.monotonic(), deadline, "korvel never registered its signals")
                    time.sleep(0.02)
                getattr(p, closed).close()  # the log reader goes away
                if closed == "stderr":
                    os.kill(p.pid, signal.SIGHUP)  # a reload writes its lines to standard error
                    time.sleep(1)
                answers = []
                for _ in range(3):
                    try:
                        answers.append(parse_response(get(port))[0])
                    except (OSError, IndexError):
                        answers.append(None)  # the listener is being restarted
                        time.sleep(0.3)
                self.assertIsNone(p.poll(), "korvel ended on a closed %s" % closed)
                self.assertEqual(answers[-1], 200, answers)
                # A SIGPIPE sent from outside keeps its default effect (exit status 141 in a shell).
                os.kill(p.pid, signal.SIGPIPE)
                self.assertEqual(p.wait(timeout=10), -signal.SIGPIPE)
                (p.stderr if closed == "stdout" else p.stdout).close()

    def test_signals_before_registration_end_the_process(self):
        fifo = os.path.join(tempfile.mkdtemp(), "page.html")
        os.mkfifo(fifo)  # opening it blocks start-up until a writer comes
        p = Process(["-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"), "-template", fifo,
                     "-bind", "127.0.0.1:%d" % free_port()])
        self.addCleanup(p.stop)
        p.wait_for(b"Template [^\n]* has been loaded\n")
        self.assertNotIn(signal.SIGHUP, p.caught_signals())
        p.signal(signal.SIGHUP, registered=False)
        self.assertEqual(p.wait(), -signal.SIGHUP)

    def test_queue_holds_three_signals_and_drops_the_fourth(self):
        fifo = os.path.join(tempfile.mkdtemp(), "page.html")
        os.mkfifo(fifo)
        feed_fifo(fifo, "<p>x</p>", 1)
        srv = self.server(["-template", fifo])
        srv.signal(signal.SIGHUP)  # this reload blocks on the FIFO while more signals arrive
        srv.wait_for(b"(?s)Closing dbs.*Template [^\n]* has been loaded\n")
        for sig in (signal.SIGHUP, signal.SIGHUP, signal.SIGHUP, signal.SIGTERM):
            srv.signal(sig)
            time.sleep(0.1)
        feed_fifo(fifo, "<p>x</p>", 4).join(20)
        srv.wait_count(b"Starting TCP server listening on", 5, timeout=20)
        time.sleep(0.5)
        self.assertIsNone(srv.proc.poll(), "the dropped SIGTERM must not end the process")
        self.assertNotIn(b"Shutting down", bytes(srv.stderr))
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(), 0)


if __name__ == "__main__":
    unittest.main()
