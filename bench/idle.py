#!/usr/bin/python3
"""Idle keep-alive connections, korvel against nginx on the same CPUs, run
alternately: what each idle HTTP/1 connection (or, with --http2, each HTTP/2
connection over TLS) costs in memory, how fast new connections are accepted while
the others are held, a steady client's p99 meanwhile, and what stays once they are
closed.

    bench/idle.py [--connections N] [--server-cpus LIST] [--rounds R] [--http2]

Each round starts the server fresh (korvel on the fixture-free real databases of
data/, nginx answering `return 200` with `worker_processes` one a server CPU and
`worker_connections` above N), opens N keep-alive connections spread over source
addresses 127.0.0.2-127.0.0.9 each answered once (GET /), waits until the memory
settles, measures, then closes them. Both log to files. The client needs N
descriptors of its own and raises its soft limit to the hard one; korvel closes a
connection idle for 10 s, so every figure is taken within that time. Memory is the
whole process tree's RSS (nginx's master and workers together) above the figure
after a warm-up of 200 connections. Needs nginx (scripts/setup test); run on a quiet
machine.

With --http2 both servers also listen with TLS (a fresh self-signed P-256 key pair;
nginx with `http2`), and every held connection, warm-up and new connection is an
HTTP/2 one (ALPN h2) whose GET / is answered; the held ones are opened by eight child
processes at once, so that the last is answered within korvel's 10 s. The steady
client stays on HTTP/1.
"""
import argparse
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import ssl
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "hostile"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import hpack  # noqa: E402
from steady import SteadyClient, answered  # noqa: E402
from tls import make_pair  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\nUser-Agent: curl/8\r\n\r\n"
OPENERS = 8  # child processes that open the held HTTP/2 connections


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tree_rss_kib(pid):
    """RSS of a process and its children, KiB."""
    total, pids = 0, [pid]
    while pids:
        p = pids.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                pids += [int(c) for c in f.read().split()]
        except (OSError, StopIteration):
            pass
    return total


def settled(pid, seconds=4.0):
    """RSS once two readings a quarter second apart differ by under 256 KiB."""
    last, deadline = tree_rss_kib(pid), time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = tree_rss_kib(pid)
        if abs(now - last) < 256:
            return now
        last = now
    return last


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


# The client preface, an empty SETTINGS and GET / on stream 1 (END_STREAM, END_HEADERS).
H2_REQUEST = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0) + h2_frame(
    0x1, 0x5, 1, hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":authority", "bench"),
                                         (":path", "/"), ("user-agent", "curl/8")])))


def h2_answered(sock):
    """Reads frames until stream 1 has ended, acknowledging the server's SETTINGS;
    True when its status was 200."""
    data, status, decoder = b"", None, hpack.Decoder()
    while True:
        while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
            end = 9 + int.from_bytes(data[:3], "big")
            kind, flags, stream, payload = data[3], data[4], int.from_bytes(data[5:9], "big"), data[9:end]
            data = data[end:]
            if kind == 0x4 and not flags & 0x1:
                sock.sendall(h2_frame(0x4, 0x1, 0))
            elif kind == 0x7:  # GOAWAY
                return False
            elif kind == 0x1 and stream == 1:
                status = dict(decoder.decode(payload)).get(":status")
            if stream == 1 and kind in (0x0, 0x1) and flags & 0x1:
                return status == "200"
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk


def h2_open(port, source="127.0.0.1"):
    """An HTTP/2 connection over TLS from `source` whose GET / has been answered, or None."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    sock = socket.socket()
    sock.settimeout(30)
    try:
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        tls = ctx.wrap_socket(sock)
        tls.sendall(H2_REQUEST)
        if h2_answered(tls):
            return tls
        tls.close()
    except OSError:
        sock.close()
    return None


def hold_h2(port, indices, pipe):
    """A child process's share of the held connections: opens them, says how many were
    answered, and closes them when told."""
    socks = [h2_open(port, "127.0.0.%d" % (2 + i % 8)) for i in indices]
    pipe.send(sum(1 for s in socks if s))
    pipe.poll(600)
    for s in socks:
        if s:
            s.close()


def open_h2_held(port, count):
    """Opens `count` HTTP/2 connections from OPENERS child processes; returns how many
    were answered, a function that closes them all and the seconds until the last
    was answered."""
    ctx, t0 = multiprocessing.get_context("fork"), time.monotonic()
    pipes, children = [], []
    for k in range(OPENERS):
        mine, theirs = ctx.Pipe()
        child = ctx.Process(target=hold_h2, args=(port, range(k, count, OPENERS), theirs))
        child.start()
        pipes.append(mine)
        children.append(child)
    ok = sum(pipe.recv() if pipe.poll(120) else 0 for pipe in pipes)
    seconds = time.monotonic() - t0

    def close():
        for pipe in pipes:
            pipe.send(True)
        for child in children:
            child.join(30)

    return ok, close, seconds


def start_korvel(work, port, cpus, tls=None):
    log = open(os.path.join(work, "korvel.log"), "wb")
    args = ["taskset", "-c", cpus, os.environ.get("KORVEL", os.path.join(REPO, "build/cmd/korvel")),
            "-geoip2-city", os.path.join(REPO, "data/GeoLite2-City.mmdb"),
            "-geoip2-asn", os.path.join(REPO, "data/GeoLite2-ASN.mmdb"), "-bind", "127.0.0.1:%d" % port]
    if tls:
        args += ["-tls-bind", "127.0.0.1:%d" % tls[0], "-tls-crt", tls[1], "-tls-key", tls[2]]
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)


def start_nginx(work, port, cpus, workers, connections, tls=None):
    conf = os.path.join(work, "nginx.conf")
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    with open(conf, "w") as f:
        f.write("""worker_processes %d;
worker_rlimit_nofile %d;
pid %s/nginx.pid;
error_log %s/logs/error.log;
daemon off;
events { worker_connections %d; }
http {
  access_log %s/logs/access.log combined;
  keepalive_requests 1000000000;
  keepalive_timeout 60s;
  server { listen 127.0.0.1:%d; %s location / { default_type text/plain; return 200 "$remote_addr"; } }
}
""" % (workers, connections + 1000, work, work, connections + 1000, work, port,
       "listen 127.0.0.1:%d ssl http2; ssl_certificate %s; ssl_certificate_key %s;" % tls if tls else ""))
    return subprocess.Popen(["taskset", "-c", cpus, "nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def wait_listening(port, proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("bench: the server did not start")


def one_answer(port, h2_port):
    """One connection answered once (GET /) and closed: HTTP/2 with `h2_port`."""
    if h2_port:
        s = h2_open(h2_port)
        if s:
            s.close()
        return
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(REQUEST)
        answered(s)


def open_http1_held(port, count):
    """Opens `count` HTTP/1 connections and sends each its request; returns how many
    were answered, a function that closes them and the seconds the opening took."""
    socks, t0 = [], time.monotonic()
    for i in range(count):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (2 + i % 8), 0))
        s.connect(("127.0.0.1", port))
        s.sendall(REQUEST)
        socks.append(s)
    seconds = time.monotonic() - t0
    ok = sum(1 for s in socks if answered(s))
    return ok, lambda: [s.close() for s in socks], seconds


def one_round(name, start, port, count, h2_port=None):
    proc = start()
    try:
        wait_listening(port, proc)
        for _ in range(200):
            one_answer(port, h2_port)
        before = settled(proc.pid)
        ok, close, seconds = open_h2_held(h2_port, count) if h2_port else open_http1_held(port, count)
        accept_rate = count / seconds
        # Measured 4 s after the last answer (3 s over HTTP/2, whose connections take
        # longer to open: the first must still be inside korvel's 10 s), for both
        # servers alike: korvel gives back a waiting connection's buffers a second or
        # two after its answer.
        with SteadyClient("127.0.0.1", port, path="/", max_seconds=5) as steady:
            time.sleep(3 if h2_port else 4)
            held = tree_rss_kib(proc.pid)
        # New connections while the others are held: 500 connect, request, close.
        t1 = time.monotonic()
        for _ in range(500):
            one_answer(port, h2_port)
        held_rate = 500 / (time.monotonic() - t1)
        close()
        t_close = time.monotonic()
        after = tree_rss_kib(proc.pid)
        while after - before > 5 * 1024 and time.monotonic() - t_close < 5:
            time.sleep(0.1)
            after = tree_rss_kib(proc.pid)
        back = time.monotonic() - t_close
        return {"server": name, "answered": ok, "kib_each": (held - before) / count, "held_mib": (held - before) / 1024,
                "open_rate": accept_rate, "held_rate": held_rate, "p99_ms": steady.percentile(99) * 1000,
                "after_mib": (after - before) / 1024, "back_s": back, "failures": steady.failures}
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--connections", type=int, default=19000)
    ap.add_argument("--server-cpus", default="0-3")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--http2", action="store_true", help="HTTP/2 connections over TLS")
    args = ap.parse_args()
    if not shutil.which("nginx"):
        raise SystemExit("bench: nginx is not installed (scripts/setup test)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = min(args.connections, hard - 700)
    workers = int(subprocess.run(["taskset", "-c", args.server_cpus, "nproc"], capture_output=True, text=True,
                                 check=True).stdout)
    rows = []
    work = tempfile.mkdtemp(prefix="korvel-bench-idle-")
    pair = make_pair(work) if args.http2 else None
    try:
        for _ in range(args.rounds):
            for name in ("korvel", "nginx"):
                port, h2_port = free_port(), free_port() if args.http2 else None
                tls = (h2_port,) + pair if args.http2 else None
                sub = os.path.join(work, "%s-%d" % (name, len(rows)))
                os.makedirs(sub)
                if name == "korvel":
                    start = lambda: start_korvel(sub, port, args.server_cpus, tls)  # noqa: E731
                else:
                    start = lambda: start_nginx(sub, port, args.server_cpus, workers, count, tls)  # noqa: E731
                rows.append(one_round(name, start, port, count, h2_port))
                print("%(server)-7s %(answered)6d answered  %(kib_each)5.2f KiB each (+%(held_mib)5.1f MiB)  "
                      "open %(open_rate)6.0f/s  accept while held %(held_rate)5.0f/s  steady p99 %(p99_ms)5.2f ms  "
                      "after close %(after_mib)+5.1f MiB in %(back_s)3.1f s" % rows[-1], flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nmedians over %d rounds, %d %s connections, server on CPUs %s (%d workers):" % (
        args.rounds, count, "HTTP/2" if args.http2 else "HTTP/1", args.server_cpus, workers))
    for name in ("korvel", "nginx"):
        mine = [r for r in rows if r["server"] == name]
        print("%-7s %5.2f KiB each  accept while held %5.0f/s  steady p99 %5.2f ms  after close %+5.1f MiB" % (
            name, statistics.median(r["kib_each"] for r in mine), statistics.median(r["held_rate"] for r in mine),
            statistics.median(r["p99_ms"] for r in mine), statistics.median(r["after_mib"] for r in mine)))


if __name__ == "__main__":
    main()
