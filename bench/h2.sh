#!/usr/bin/env bash
# HTTP/2 load benchmark of korvel over TLS on loopback (h2load), beside HTTP/1.1 (wrk),
# and against nginx with http2 and the geoip2 module (bench/nginx_geoip2.sh).
#
#   bench/h2.sh [options]
#
# korvel serves the real databases (data/GeoLite2-*.mmdb; scripts/fetch-data fetches
# them when missing) on a plain and a TLS listener, with a fresh self-signed key pair
# and -trusted-header X-Real-IP; nginx builds the same /json from the same databases
# on the same CPUs. Both write their access logs to files. Every request is GET /json
# with a curl User-Agent and one fixed X-Real-IP. The contenders take turns
# (A B C ... A B C ...):
#   h2-64x16         h2load, 64 connections x 16 streams
#   h2-1000x10       h2load, 1,000 connections x 10 streams
#   nginx-h2-64x16, nginx-h2-1000x10   the same against nginx
#   h1-tls           wrk, 64 HTTP/1.1 connections over TLS
#   h1-plain         wrk, 64 HTTP/1.1 connections on the plain listener
#   base-h2-64x16, base-h2-1000x10   with -b, the same against a second korvel binary
#                    (an earlier build, say), beside the first in the same rounds
# korvel and nginx run pinned to one set of CPUs, the load generator (one thread per
# CPU) to another. Prints each run, then per contender the medians of requests/s, of
# the mean and p99 latency, of the server's CPU use (of its CPUs) and CPU time per
# request, of the steal time of the benchmark's CPUs (in % of their time: on a
# shared virtual machine, runs with much of it say little), the highest RSS sampled
# during its runs (nginx: master and workers summed; korvel's includes its copies of
# the two databases, which nginx maps from the files), the ratio of requests/s to
# h1-tls and korvel's to nginx's (and to the second korvel's), and whether every
# answer was a 2xx with the generator below 90 % of its CPUs. Builds nothing.
# Options:
#   -k PATH       korvel binary (default build/cmd/korvel)
#   -a FLAGS      further korvel flags (e.g. "-access-log-buffer 64k")
#   -b PATH       a second korvel binary, run with the same flags as base-*
#   -r ROUNDS     turns of each contender (default 3)
#   -d SECONDS    length of each measured run, after 1 s of warm-up (default 10)
#   -s N, -w N    CPUs for the servers and for the load generator (default 4 and 4
#                 when the process may use 8 or more CPUs, otherwise half and half),
#                 the first ones the process may use
#   -S LIST, -W LIST  the CPUs themselves, as taskset lists (e.g. -S 8-11 -W 12-15),
#                 to keep clear of other work on a shared machine
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/nginx_geoip2.sh
korvel=build/cmd/korvel korvel_args="" base="" rounds=3 duration=10 server_n="" client_n="" server_cpus="" client_cpus=""
while getopts "k:a:b:r:d:s:w:S:W:" opt; do
  case $opt in
    k) korvel=$OPTARG ;;
    a) korvel_args=$OPTARG ;;
    b) base=$OPTARG ;;
    r) rounds=$OPTARG ;;
    d) duration=$OPTARG ;;
    s) server_n=$OPTARG ;;
    w) client_n=$OPTARG ;;
    S) server_cpus=$OPTARG ;;
    W) client_cpus=$OPTARG ;;
    *) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0" >&2; exit 2 ;;
  esac
done
for tool in h2load wrk curl openssl taskset python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
need_nginx_geoip2
[[ -x $korvel ]] || { echo "bench: no korvel binary at $korvel (build it, or give -k)" >&2; exit 1; }
[[ -z $base || -x $base ]] || { echo "bench: no korvel binary at $base (-b)" >&2; exit 1; }
scripts/fetch-data
city=data/GeoLite2-City.mmdb asn=data/GeoLite2-ASN.mmdb

mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${#cpus[@]}
half=$((n >= 8 ? 4 : n / 2))
server_n=${server_n:-$half} client_n=${client_n:-$half}
((server_n >= 1 && client_n >= 1 && server_n + client_n <= n)) || { echo "bench: not enough CPUs" >&2; exit 1; }
count_cpus() { taskset -c "$1" python3 -c 'import os; print(len(os.sched_getaffinity(0)))'; }
if [[ -n $server_cpus ]]; then server_n=$(count_cpus "$server_cpus"); else server_cpus=$(IFS=,; echo "${cpus[*]:0:server_n}"); fi
if [[ -n $client_cpus ]]; then client_n=$(count_cpus "$client_cpus"); else client_cpus=$(IFS=,; echo "${cpus[*]:server_n:client_n}"); fi

work=$(mktemp -d)
server_pid="" nginx_pid="" base_pid=""
cleanup() {
  for p in $server_pid $nginx_pid $base_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) tls_port=$(free_port) nginx_port=$(free_port) nginx_tls_port=$(free_port)
base_port=$(free_port) base_tls_port=$(free_port)
openssl req -x509 -nodes -days 2 -subj /CN=bench -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/crt.pem" 2>/dev/null

# start_korvel BINARY PORT TLS_PORT NAME: starts it in the background
start_korvel() {
  # shellcheck disable=SC2086
  taskset -c "$server_cpus" "$1" -geoip2-city "$city" -geoip2-asn "$asn" -trusted-header X-Real-IP \
    -bind "127.0.0.1:$2" -tls-bind "127.0.0.1:$3" -tls-crt "$work/crt.pem" -tls-key "$work/key.pem" \
    $korvel_args >"$work/$4-access.log" 2>"$work/$4.err" &
}
# wait_korvel PID TLS_PORT PORT NAME
wait_korvel() {
  for _ in $(seq 100); do
    curl -sfk -o /dev/null "https://127.0.0.1:$2/client-port" && curl -sf -o /dev/null "http://127.0.0.1:$3/client-port" &&
      return
    kill -0 "$1" 2>/dev/null || { cat "$work/$4.err" >&2; exit 1; }
    sleep 0.1
  done
}
start_korvel "$korvel" "$port" "$tls_port" korvel
server_pid=$!
if [[ -n $base ]]; then
  start_korvel "$base" "$base_port" "$base_tls_port" base
  base_pid=$!
fi
write_nginx_conf "$work/nginx" "$server_n" "$city" "$asn" "$nginx_port" "$nginx_tls_port" "$work/crt.pem" "$work/key.pem"
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
nginx_pid=$!
wait_korvel "$server_pid" "$tls_port" "$port" korvel
[[ -z $base ]] || wait_korvel "$base_pid" "$base_tls_port" "$base_port" base
for _ in $(seq 100); do
  curl -sfk -o /dev/null "https://127.0.0.1:$nginx_tls_port/json" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx.err" >&2; exit 1; }
  sleep 0.1
done

ua="User-Agent: curl/8.4.0" real_ip="X-Real-IP: 81.2.69.142"
tls_url="https://127.0.0.1:$tls_port/json" plain_url="http://127.0.0.1:$port/json"
nginx_url="https://127.0.0.1:$nginx_tls_port/json" base_url="https://127.0.0.1:$base_tls_port/json"
limit=$((duration + 30))  # no run may outlast this, whatever the tool does

# The processes of a contender: korvel, the second korvel, or nginx's master and workers.
pids_of() {
  case $1 in nginx-*) echo "$nginx_pid" $(pgrep -P "$nginx_pid") ;; base-*) echo "$base_pid" ;; *) echo "$server_pid" ;; esac
}
# "steal total" clock ticks of the benchmark's CPUs.
steal_ticks() {
  python3 - "$server_cpus,$client_cpus" <<'PY'
import sys
want = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    want.update(range(int(a), int(b or a) + 1))
steal = total = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0].startswith("cpu") and f[0] != "cpu" and int(f[0][3:]) in want:
        v = list(map(int, f[1:9]))
        steal += v[7]
        total += sum(v)
print(steal, total)
PY
}
server_ticks() {  # user + system time
  local t=0 p
  for p in $(pids_of "$1"); do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
# Samples the summed RSS (kB) of the pids every 0.2 s until killed; the highest is
# in the file given.
rss_sampler() {
  local out=$1 max=0 now p; shift
  while :; do
    now=0
    for p in "$@"; do now=$((now + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0))); done
    ((now > max)) && max=$now && echo "$max" >"$out"
    sleep 0.2
  done
}
hz=$(getconf CLK_TCK)

# One run; prints "requests/s mean_ms p99_ms all_2xx client_cpu_percent server_cpu_percent
# server_cpu_us_per_request peak_rss_kB steal_percent".
run() {  # contender
  local out=$work/out real user sys ticks steal0 total0 steal1 total1
  local h2=(timeout "$limit" taskset -c "$client_cpus" h2load -t"$client_n" -D "$duration" --warm-up-time=1
            -H "$ua" -H "$real_ip" --log-file="$work/h2.log")
  local h1=(timeout "$limit" taskset -c "$client_cpus" wrk -t"$client_n" -c64 -d"${duration}s" --latency
            -H "$ua" -H "$real_ip")
  TIMEFORMAT='%R %U %S'
  rm -f "$work/h2.log"  # h2load appends to its log
  ticks=$(server_ticks "$1")
  read -r steal0 total0 < <(steal_ticks)
  echo 0 >"$work/rss"
  local sampled
  read -r -a sampled <<<"$(pids_of "$1")"
  rss_sampler "$work/rss" "${sampled[@]}" &
  local sampler=$!
  {
    time case $1 in
      h2-64x16) "${h2[@]}" -c64 -m16 "$tls_url" >"$out" ;;
      h2-1000x10) "${h2[@]}" -c1000 -m10 "$tls_url" >"$out" ;;
      nginx-h2-64x16) "${h2[@]}" -c64 -m16 "$nginx_url" >"$out" ;;
      nginx-h2-1000x10) "${h2[@]}" -c1000 -m10 "$nginx_url" >"$out" ;;
      base-h2-64x16) "${h2[@]}" -c64 -m16 "$base_url" >"$out" ;;
      base-h2-1000x10) "${h2[@]}" -c1000 -m10 "$base_url" >"$out" ;;
      h1-tls) "${h1[@]}" "$tls_url" >"$out" ;;
      h1-plain) "${h1[@]}" "$plain_url" >"$out" ;;
    esac
  } 2>"$work/time"
  ticks=$(($(server_ticks "$1") - ticks))
  read -r steal1 total1 < <(steal_ticks)
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  read -r real user sys <"$work/time"
  python3 - "$1" "$out" "$work/h2.log" "$(python3 -c "print(round(100*($user+$sys)/($real*$client_n)))")" \
    "$(python3 -c "print(round(100*$ticks/($hz*$real*$server_n)))")" "$ticks" "$hz" "$real" "$(<"$work/rss")" \
    "$(python3 -c "print(round(100*($steal1-$steal0)/max(1,$total1-$total0)))")" <<'PY'
import re, sys
who, out, log, cpu, server_cpu = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3], sys.argv[4], sys.argv[5]
ticks, hz, real, rss, steal = int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8]), sys.argv[9], sys.argv[10]
ms = lambda value, unit: float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
if "h2-" in who:
    rps = float(re.search(r"finished in [\d.]+s, ([\d.]+) req/s", out).group(1))
    counts = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, "
                       r"(\d+) timeout", out).groups()
    status = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out).groups()
    ok = int(status[0]) > 0 and all(c == "0" for c in counts[2:] + status[1:])
    # The per-request log: start time, status, microseconds to the end of the response.
    times = sorted(int(line.split("\t")[2]) for line in open(log))
    mean, p99 = sum(times) / len(times) / 1000, times[min(len(times) - 1, len(times) * 99 // 100)] / 1000
else:
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    mean = ms(*re.search(r"Latency\s+([\d.]+)(us|ms|s)\b", out).groups())
    p99 = ms(*re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out).groups())
    ok = not re.search(r"Non-2xx or 3xx responses|Socket errors", out)
us = 1e6 * ticks / hz / (rps * real) if rps > 0 else 0
print(f"{rps:.0f} {mean:.3f} {p99:.3f} {'yes' if ok else 'no'} {cpu} {server_cpu} {us:.1f} {rss} {steal}")
PY
}

contenders=(h2-64x16 nginx-h2-64x16 h2-1000x10 nginx-h2-1000x10 h1-tls h1-plain)
[[ -z $base ]] || contenders=(h2-64x16 base-h2-64x16 nginx-h2-64x16 h2-1000x10 base-h2-1000x10 nginx-h2-1000x10 h1-tls
                              h1-plain)
declare -A results
echo "server CPUs $server_cpus, client CPUs $client_cpus; $rounds rounds of ${duration}s; GET /json; korvel ${korvel_args:-(no flags)}${base:+; base-* run $base}"
for round in $(seq "$rounds"); do
  for who in "${contenders[@]}"; do
    line=$(run "$who")
    echo "round $round $who: $line  (req/s mean_ms p99_ms all_2xx client_cpu% server_cpu% cpu_us peak_rss_kB steal%)"
    results[$who]+="$line"$'\n'
  done
done

python3 - "${contenders[@]}" <<PY
import statistics, sys
blocks = {$(for c in "${contenders[@]}"; do printf '"%s": """%s""", ' "$c" "${results[$c]}"; done)}
rows = {k: [l.split() for l in v.strip().splitlines()] for k, v in blocks.items()}
med = lambda k, i: statistics.median(float(r[i]) for r in rows[k])
print(f"{'contender':16} {'req/s':>9} {'mean ms':>8} {'p99 ms':>8} {'vs h1-tls':>9} {'server CPU':>10} {'cpu-us':>7}"
      f" {'steal':>6} {'peak RSS MB':>11}")
peak = lambda k: max(float(r[7]) for r in rows[k])
for k in sys.argv[1:]:
    print(f"{k:16} {med(k, 0):9.0f} {med(k, 1):8.3f} {med(k, 2):8.3f} {med(k, 0) / med('h1-tls', 0):9.2f}"
          f" {med(k, 5):9.0f}% {med(k, 6):7.1f} {med(k, 8):5.0f}% {peak(k) / 1024:11.1f}")
for k in ("h2-64x16", "h2-1000x10"):
    for other, name in (("nginx-" + k, "nginx"), ("base-" + k, "base")):
        if other in rows:
            print(f"{k}: korvel/{name} req/s {med(k, 0) / med(other, 0):.2f}, p99 {med(k, 2) / med(other, 2):.2f}, "
                  f"peak RSS {peak(k) / peak(other):.2f}")
valid = all(r[3] == "yes" and float(r[4]) < 90 for v in rows.values() for r in v)
print("valid: every answer 2xx, no errors, load generator below 90% CPU" if valid else
      "NOT VALID: a run had non-2xx answers or errors, or the load generator at 90% CPU or more")
PY
