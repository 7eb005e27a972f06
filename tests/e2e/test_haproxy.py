"""Debian's HAProxy in front of korvel in TCP mode with send-proxy (PROXY v1) and
send-proxy-v2, plain and before a TLS handshake: korvel reports the client's address
and port, and logs the client's address, not HAProxy's."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import TestCase, free_port, parse_response, read_all
from tls import make_pair

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"


def ask(port, path, tls=False):
    """GET `path` from 127.0.0.2 through HAProxy's `port`; returns (body, client port)."""
    raw = socket.socket()
    raw.settimeout(15)
    raw.bind(("127.0.0.2", 0))
    raw.connect(("127.0.0.1", port))
    client_port = raw.getsockname()[1]
    s = raw
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        s = ctx.wrap_socket(raw, server_hostname="localhost")
    with s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.4.0\r\nConnection: close\r\n\r\n" % path).encode())
        status, _, body = parse_response(read_all(s))
    return status, body.decode(), client_port


@unittest.skipUnless(os.path.exists(HAPROXY), "needs haproxy")
class HAProxy(TestCase):
    def test_send_proxy_and_send_proxy_v2(self):
        crt, key = make_pair()
        tls_port = free_port()
        srv = self.server(["-proxy-protocol", "-tls-proxy-protocol", "-trusted-proxies", "127.0.0.1",
                           "-tls-bind", "127.0.0.1:%d" % tls_port, "-tls-crt", crt, "-tls-key", key])
        srv.wait_for(rb"Starting TLS server listening on ")
        ports = {"v1": free_port(), "v2": free_port(), "tls": free_port()}
        folder = tempfile.mkdtemp(prefix="korvel-haproxy-")
        pid_file = os.path.join(folder, "haproxy.pid")
        config = os.path.join(folder, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("global\n  pidfile %s\n\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                    "  timeout client 30s\n  timeout server 30s\n\n" % pid_file)
            for name, target, option in (("v1", srv.port, "send-proxy"), ("v2", srv.port, "send-proxy-v2"),
                                         ("tls", tls_port, "send-proxy-v2")):
                f.write("frontend %s\n  bind 127.0.0.1:%d\n  default_backend k_%s\n\n" % (name, ports[name], name))
                f.write("backend k_%s\n  server korvel 127.0.0.1:%d %s\n\n" % (name, target, option))
        proc = subprocess.Popen([HAPROXY, "-db", "-f", config], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(shutil.rmtree, folder, True)

        def stop():
            if proc.poll() is None:
                proc.kill()  # only the HAProxy this test started, by its PID
            proc.wait(timeout=15)
        self.addCleanup(stop)
        deadline = time.monotonic() + 15
        while True:
            try:
                for port in ports.values():
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                self.assertIsNone(proc.poll(), proc.stdout.read() if proc.poll() is not None else "")
                self.assertLess(time.monotonic(), deadline, "haproxy is not listening")
                time.sleep(0.05)

        for name in ("v1", "v2", "tls"):
            tls = name == "tls"
            self.assertEqual(ask(ports[name], "/", tls)[:2], (200, "127.0.0.2"), name)
            status, body, client_port = ask(ports[name], "/client-port", tls)
            self.assertEqual((status, body), (200, "%d\n" % client_port), name)
            status, body, client_port = ask(ports[name], "/json", tls)
            self.assertIn('"ip":"127.0.0.2"', body, name)
            self.assertIn('"client_port":"%d"' % client_port, body, name)
        srv.wait_for(rb'(?m)^127\.0\.0\.2 - \[[^]]+\] "GET /json HTTP/1\.1" 200', stream="stdout")
        self.assertNotIn(b"\n127.0.0.1 - ", b"\n" + bytes(srv.stdout))
        # Only the readiness probes (connections closed before any byte) were refused.
        for line in bytes(srv.stderr).decode().splitlines():
            if "PROXY header error" in line:
                self.assertIn("connection closed before the header", line)


if __name__ == "__main__":
    unittest.main()
