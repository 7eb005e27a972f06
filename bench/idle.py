#!/usr/bin/python3
"""Idle keep-alive connections, korvel against nginx on the same CPUs, run
alternately: what each idle HTTP/1 connection costs in memory, how fast new
connections are accepted while the others are held, a steady client's p99 meanwhile,
and what stays once they are closed.

    bench/idle.py [--connections N] [--server-cpus LIST] [--rounds R]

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
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "hostile"))
from steady import SteadyClient, answered  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\nUser-Agent: curl/8\r\n\r\n"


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


def start_korvel(work, port, cpus):
    log = open(os.path.join(work, "korvel.log"), "wb")
    args = ["taskset", "-c", cpus, os.environ.get("KORVEL", os.path.join(REPO, "build/cmd/korvel")),
            "-geoip2-city", os.path.join(REPO, "data/GeoLite2-City.mmdb"),
            "-geoip2-asn", os.path.join(REPO, "data/GeoLite2-ASN.mmdb"), "-bind", "127.0.0.1:%d" % port]
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)


def start_nginx(work, port, cpus, workers, connections):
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
  server { listen 127.0.0.1:%d; location / { default_type text/plain; return 200 "$remote_addr"; } }
}
""" % (workers, connections + 1000, work, work, connections + 1000, work, port))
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


def one_round(name, start, port, count):
    proc = start()
    try:
        wait_listening(port, proc)
        for _ in range(200):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(REQUEST)
                answered(s)
        before = settled(proc.pid)
        socks, t0 = [], time.monotonic()
        for i in range(count):
            s = socket.socket()
            s.bind(("127.0.0.%d" % (2 + i % 8), 0))
            s.connect(("127.0.0.1", port))
            s.sendall(REQUEST)
            socks.append(s)
        accept_rate = count / (time.monotonic() - t0)
        ok = sum(1 for s in socks if answered(s))
        # Measured 4 s after the last answer, for both servers alike: korvel gives back
        # a waiting connection's buffers a second or two after its answer.
        with SteadyClient("127.0.0.1", port, path="/", max_seconds=5) as steady:
            time.sleep(4)
            held = tree_rss_kib(proc.pid)
        # New connections while the others are held: 500 connect, request, close.
        t1 = time.monotonic()
        for _ in range(500):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(REQUEST)
                answered(s)
        held_rate = 500 / (time.monotonic() - t1)
        for s in socks:
            s.close()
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
    try:
        for _ in range(args.rounds):
            for name in ("korvel", "nginx"):
                port = free_port()
                sub = os.path.join(work, "%s-%d" % (name, len(rows)))
                os.makedirs(sub)
                if name == "korvel":
                    start = lambda: start_korvel(sub, port, args.server_cpus)  # noqa: E731
                else:
                    start = lambda: start_nginx(sub, port, args.server_cpus, workers, count)  # noqa: E731
                rows.append(one_round(name, start, port, count))
                print("%(server)-7s %(answered)6d answered  %(kib_each)5.2f KiB each (+%(held_mib)5.1f MiB)  "
                      "open %(open_rate)6.0f/s  accept while held %(held_rate)5.0f/s  steady p99 %(p99_ms)5.2f ms  "
                      "after close %(after_mib)+5.1f MiB in %(back_s)3.1f s" % rows[-1], flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nmedians over %d rounds, %d connections, server on CPUs %s (%d workers):" % (
        args.rounds, count, args.server_cpus, workers))
    for name in ("korvel", "nginx"):
        mine = [r for r in rows if r["server"] == name]
        print("%-7s %5.2f KiB each  accept while held %5.0f/s  steady p99 %5.2f ms  after close %+5.1f MiB" % (
            name, statistics.median(r["kib_each"] for r in mine), statistics.median(r["held_rate"] for r in mine),
            statistics.median(r["p99_ms"] for r in mine), statistics.median(r["after_mib"] for r in mine)))


if __name__ == "__main__":
    main()
