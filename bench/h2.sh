#!/usr/bin/env bash
# HTTP/2 load benchmark of korvel over TLS on loopback (h2load), beside HTTP/1.1 (wrk).
#
#   bench/h2.sh [options]
#
# korvel serves the real databases (data/GeoLite2-*.mmdb; scripts/fetch-data fetches
# them when missing) on a plain and a TLS listener, with a fresh self-signed key pair
# and -trusted-header X-Real-IP. Every request is GET /json with a curl User-Agent and
# one fixed X-Real-IP. The contenders take turns (A B C D A B C D ...):
#   h2-64      h2load, 4 connections x 16 streams   (64 concurrent streams)
#   h2-1000    h2load, 10 connections x 100 streams (1,000 concurrent streams)
#   h1-tls     wrk, 64 HTTP/1.1 connections over TLS
#   h1-plain   wrk, 64 HTTP/1.1 connections on the plain listener
# korvel runs pinned to one set of CPUs, the load generator (one thread per CPU) to
# another. Prints each run, then per contender the medians of requests/s, of the mean
# and p99 latency and of korvel's CPU use (of its CPUs), the ratio of requests/s to
# h1-tls, and whether every answer was a 2xx with the generator below 90 % of its
# CPUs. Builds nothing. Options:
#   -k PATH       korvel binary (default build/cmd/korvel)
#   -r ROUNDS     turns of each contender (default 3)
#   -d SECONDS    length of each measured run, after 1 s of warm-up (default 10)
#   -s N, -w N    CPUs for korvel and for the load generator (default 4 and 4 when
#                 the process may use 8 or more CPUs, otherwise half and half), the
#                 first ones the process may use
#   -S LIST, -W LIST  the CPUs themselves, as taskset lists (e.g. -S 8-11 -W 12-15),
#                 to keep clear of other work on a shared machine
set -euo pipefail
cd "$(dirname "$0")/.."

korvel=build/cmd/korvel rounds=3 duration=10 server_n="" client_n="" server_cpus="" client_cpus=""
while getopts "k:r:d:s:w:S:W:" opt; do
  case $opt in
    k) korvel=$OPTARG ;;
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
[[ -x $korvel ]] || { echo "bench: no korvel binary at $korvel (build it, or give -k)" >&2; exit 1; }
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
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) tls_port=$(free_port)
openssl req -x509 -nodes -days 2 -subj /CN=bench -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/crt.pem" 2>/dev/null

taskset -c "$server_cpus" "$korvel" -geoip2-city "$city" -geoip2-asn "$asn" -trusted-header X-Real-IP \
  -bind "127.0.0.1:$port" -tls-bind "127.0.0.1:$tls_port" -tls-crt "$work/crt.pem" -tls-key "$work/key.pem" \
  >/dev/null 2>"$work/korvel.err" &  # the access log is not kept
server_pid=$!
for _ in $(seq 100); do
  curl -sfk -o /dev/null "https://127.0.0.1:$tls_port/client-port" && curl -sf -o /dev/null "http://127.0.0.1:$port/client-port" &&
    break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/korvel.err" >&2; exit 1; }
  sleep 0.1
done

ua="User-Agent: curl/8.4.0" real_ip="X-Real-IP: 81.2.69.142"
tls_url="https://127.0.0.1:$tls_port/json" plain_url="http://127.0.0.1:$port/json"
limit=$((duration + 30))  # no run may outlast this, whatever the tool does

server_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }  # user + system time
hz=$(getconf CLK_TCK)

# One run; prints "requests/s mean_ms p99_ms all_2xx client_cpu_percent server_cpu_percent".
run() {  # contender
  local out=$work/out real user sys ticks
  local h2=(timeout "$limit" taskset -c "$client_cpus" h2load -t"$client_n" -D "$duration" --warm-up-time=1
            -H "$ua" -H "$real_ip" --log-file="$work/h2.log")
  local h1=(timeout "$limit" taskset -c "$client_cpus" wrk -t"$client_n" -c64 -d"${duration}s" --latency
            -H "$ua" -H "$real_ip")
  TIMEFORMAT='%R %U %S'
  rm -f "$work/h2.log"  # h2load appends to its log
  ticks=$(server_ticks)
  {
    time case $1 in
      h2-64) "${h2[@]}" -c4 -m16 "$tls_url" >"$out" ;;
      h2-1000) "${h2[@]}" -c10 -m100 "$tls_url" >"$out" ;;
      h1-tls) "${h1[@]}" "$tls_url" >"$out" ;;
      h1-plain) "${h1[@]}" "$plain_url" >"$out" ;;
    esac
  } 2>"$work/time"
  ticks=$(($(server_ticks) - ticks))
  read -r real user sys <"$work/time"
  python3 - "$1" "$out" "$work/h2.log" "$(python3 -c "print(round(100*($user+$sys)/($real*$client_n)))")" \
    "$(python3 -c "print(round(100*$ticks/($hz*$real*$server_n)))")" <<'PY'
import re, sys
who, out, log, cpu, server_cpu = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3], sys.argv[4], sys.argv[5]
ms = lambda value, unit: float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
if who.startswith("h2"):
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
print(f"{rps:.0f} {mean:.3f} {p99:.3f} {'yes' if ok else 'no'} {cpu} {server_cpu}")
PY
}

contenders=(h2-64 h2-1000 h1-tls h1-plain)
declare -A results
echo "korvel CPUs $server_cpus, client CPUs $client_cpus; $rounds rounds of ${duration}s; GET /json"
for round in $(seq "$rounds"); do
  for who in "${contenders[@]}"; do
    line=$(run "$who")
    echo "round $round $who: $line  (req/s mean_ms p99_ms all_2xx client_cpu% korvel_cpu%)"
    results[$who]+="$line"$'\n'
  done
done

python3 - "${contenders[@]}" <<PY
import statistics, sys
blocks = {"h2-64": """${results[h2-64]}""", "h2-1000": """${results[h2-1000]}""",
          "h1-tls": """${results[h1-tls]}""", "h1-plain": """${results[h1-plain]}"""}
rows = {k: [l.split() for l in v.strip().splitlines()] for k, v in blocks.items()}
med = lambda k, i: statistics.median(float(r[i]) for r in rows[k])
print(f"{'contender':10} {'req/s':>9} {'mean ms':>8} {'p99 ms':>8} {'vs h1-tls':>9} {'korvel CPU':>10}")
for k in sys.argv[1:]:
    print(f"{k:10} {med(k, 0):9.0f} {med(k, 1):8.3f} {med(k, 2):8.3f} {med(k, 0) / med('h1-tls', 0):9.2f}"
          f" {med(k, 5):9.0f}%")
valid = all(r[3] == "yes" and float(r[4]) < 90 for v in rows.values() for r in v)
print("valid: every answer 2xx, no errors, load generator below 90% CPU" if valid else
      "NOT VALID: a run had non-2xx answers or errors, or the load generator at 90% CPU or more")
PY
