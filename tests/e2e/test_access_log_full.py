"""The access log on a full file system (a 1 MiB tmpfs): a line the disk cuts short is
counted as dropped, and once there is room again the next line begins on a line of
its own, never glued to the cut one; with and without -access-log-buffer."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import KORVEL, fixture, free_port

LINE = re.compile(rb'^127\.0\.0\.1 - \[[^]]+\] "GET /json\?i=(\d+) HTTP/1\.1" 200 \d+ \d+ - "-" "-" "-"$')


def mount_tmpfs(test):
    """A fresh 1 MiB tmpfs, unmounted when the test ends; skips the test where mounting
    is not permitted."""
    where = tempfile.mkdtemp(prefix="korvel-full-")
    test.addCleanup(os.rmdir, where)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", where], check=True,
                       capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError) as e:
        detail = getattr(e, "stderr", b"") or str(e).encode()
        test.skipTest("cannot mount a tmpfs here: %s" % detail.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["umount", where], check=True, timeout=10)
    return where


def requests(port, first, count):
    """`count` GET /json?i=I on one keep-alive connection; the answers that came whole."""
    answered = 0
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rb")
        for i in range(first, first + count):
            s.sendall(b"GET /json?i=%d HTTP/1.1\r\nHost: t\r\n\r\n" % i)
            length = 0
            while True:
                line = f.readline()
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
                if line in (b"\r\n", b""):
                    break
            if length == 0 or len(f.read(length)) != length:
                break
            answered += 1
    return answered


def dropped(admin):
    with socket.create_connection(("127.0.0.1", admin), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        page = b""
        while chunk := s.recv(65536):
            page += chunk
    return int(re.search(rb"\nkorvel_access_log_dropped_lines_total (\d+)", page).group(1))


class FullFileSystem(unittest.TestCase):
    def check(self, where, extra):
        log_path, filler = os.path.join(where, "access.log"), os.path.join(where, "filler")
        with open(filler, "wb") as f:  # all but about 16 KiB of the file system
            f.write(b"\0" * (1024 * 1024 - 16 * 1024))
        port, admin = free_port(), free_port()
        env = dict(os.environ, TZ="UTC")
        env.pop("KORVEL_MODE", None)
        with open(log_path, "wb") as out:
            proc = subprocess.Popen([KORVEL, "-geoip2-city", fixture("city"), "-geoip2-asn", fixture("asn"),
                                     "-bind", "127.0.0.1:%d" % port, "-admin-bind", "127.0.0.1:%d" % admin]
                                    + extra, stdout=out, stderr=subprocess.DEVNULL, env=env)
        try:
            deadline = time.monotonic() + 15
            for listening in (admin, port):  # each listener starts on a thread of its own
                while True:
                    try:
                        socket.create_connection(("127.0.0.1", listening), timeout=1).close()
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "korvel is not listening")
                        time.sleep(0.02)
            self.assertEqual(requests(port, 0, 600), 600)  # far more than 16 KiB of lines
            deadline = time.monotonic() + 10
            while dropped(admin) == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            lost = dropped(admin)
            self.assertGreater(lost, 0)
            os.unlink(filler)
            self.assertEqual(requests(port, 600, 100), 100)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(15), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        with open(log_path, "rb") as f:
            log = f.read()
        os.unlink(log_path)
        self.assertTrue(log.endswith(b"\n"), log[-200:])
        whole, cut = [], []
        for line in log.split(b"\n")[:-1]:
            m = LINE.match(line)
            if m:
                whole.append(int(m.group(1)))
                continue
            # Only the line the disk cut may stand there in part: a beginning of a
            # line, never the end of one glued to the next.
            begins = line.startswith(b"127.0.0.1 - [") or b"127.0.0.1 - [".startswith(line)
            self.assertTrue(begins and b"127.0.0.1 - " not in line[1:], "a glued or foreign line: %r" % line[:300])
            cut.append(line)
        self.assertLessEqual(len(cut), 1, cut)
        self.assertEqual(whole, sorted(whole), "lines out of order on one connection")
        self.assertEqual(len(whole) + lost, 700)
        self.assertEqual(whole[-100:], list(range(600, 700)), "the lines after space came back")

    def test_a_full_disk_cuts_a_line_but_never_glues_the_next(self):
        where = mount_tmpfs(self)
        for extra in ([], ["-access-log-buffer", "64k"], ["-access-log-buffer", "1k"], ["-access-log-batch"]):
            with self.subTest(flags=extra):
                self.check(where, extra)


if __name__ == "__main__":
    unittest.main()
