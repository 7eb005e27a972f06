#!/usr/bin/env bash
# Load benchmark of an HTTP/1.1 server against nginx on loopback, with wrk.
#
#   bench/http1.sh [options] -- SERVER_COMMAND...
#
# SERVER_COMMAND is run as given with every "PORT" in it replaced by a free port, e.g.
#   bench/http1.sh -- build/lib/http/server/http_server_bench 127.0.0.1:PORT
#   bench/http1.sh -- build/cmd/korvel -bind 127.0.0.1:PORT -geoip2-city ... -geoip2-asn ...
# It must listen on 127.0.0.1:PORT and answer GET of the path (default "/").
# The server and nginx (answering `return 200 "127.0.0.1";` with as many workers as
# the server has CPUs) run pinned to one set of CPUs, wrk (one thread per CPU) to
# another; they take turns (A B A B ...), and the medians of requests/s and p99
# latency are reported with their ratio. Builds nothing. Options:
#   -r ROUNDS     turns of each contender (default 3)
#   -d SECONDS    length of each wrk run (default 10)
#   -c CONNS      wrk connections (default 64)
#   -p PATH       request path (default /)
#   -s N, -w N    CPUs for the server and for wrk (default 4 and 4 when the process
#                 may use 8 or more CPUs, otherwise half and half); give wrk more
#                 when it runs out of headroom
set -euo pipefail

rounds=3 duration=10 conns=64 path=/ server_n="" wrk_n=""
while getopts "r:d:c:p:s:w:" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    d) duration=$OPTARG ;;
    c) conns=$OPTARG ;;
    p) path=$OPTARG ;;
    s) server_n=$OPTARG ;;
    w) wrk_n=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ ${1:-} == -- ]] && shift
(($# > 0)) || { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0" >&2; exit 2; }
for tool in wrk nginx taskset python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done

# CPUs: 4 and 4 when the process may use 8 or more, otherwise half and half.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${#cpus[@]}
half=$((n >= 8 ? 4 : n / 2))
server_n=${server_n:-$half} wrk_n=${wrk_n:-$half}
((server_n >= 1 && wrk_n >= 1 && server_n + wrk_n <= n)) || { echo "bench: not enough CPUs" >&2; exit 1; }
server_cpus=$(IFS=,; echo "${cpus[*]:0:server_n}")
wrk_cpus=$(IFS=,; echo "${cpus[*]:server_n:wrk_n}")

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_listening() {  # port: up to 10 s
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

start_contender() {  # name port
  if [[ $1 == nginx ]]; then
    mkdir -p "$work/nginx/logs"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_n;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$2 reuseport;
    location / { return 200 "127.0.0.1"; }
  }
}
CONF
    taskset -c "$server_cpus" nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  else
    local cmd=()
    for arg in "${server_cmd[@]}"; do cmd+=("${arg//PORT/$2}"); done
    taskset -c "$server_cpus" "${cmd[@]}" >/dev/null 2>"$work/server.err" &  # the access log is not kept
  fi
  server_pid=$!
  wait_listening "$2"
}

stop_contender() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# One wrk run; prints "requests/s p99_ms non2xx errors wrk_cpu_percent".
run_wrk() {  # port
  local out="$work/wrk.out" cpu real user sys
  TIMEFORMAT='%R %U %S'
  { time taskset -c "$wrk_cpus" wrk -t"$wrk_n" -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$1$path" >"$out"; } 2>"$work/time"
  read -r real user sys <"$work/time"
  cpu=$(python3 -c "print(round(100*($user+$sys)/($real*$wrk_n)))")
  python3 - "$out" "$cpu" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
errors = re.search(r"Socket errors:.*", text)
print(f"{rps:.0f} {p99:.3f} {non2xx.group(1) if non2xx else 0} {'yes' if errors else 'no'} {sys.argv[2]}")
PY
}

server_cmd=("$@")
declare -A results
echo "server CPUs $server_cpus, wrk CPUs $wrk_cpus; $rounds rounds of ${duration}s, $conns connections, path $path"
for round in $(seq "$rounds"); do
  for who in server nginx; do
    port=$(free_port)
    start_contender "$who" "$port"
    taskset -c "$wrk_cpus" wrk -t1 -c4 -d1s "http://127.0.0.1:$port$path" >/dev/null  # warm-up
    line=$(run_wrk "$port")
    stop_contender
    echo "round $round $who: $line  (req/s p99_ms non2xx socket_errors wrk_cpu%)"
    results[$who]+="$line"$'\n'
  done
done

python3 - <<PY
import statistics
def parse(block):
    rows = [l.split() for l in block.strip().splitlines()]
    return rows
s, n = parse("""${results[server]}"""), parse("""${results[nginx]}""")
med = lambda rows, i: statistics.median(float(r[i]) for r in rows)
valid = all(r[2] == "0" and r[3] == "no" and float(r[4]) < 90 for r in s + n)
print(f"server: {med(s,0):.0f} req/s, p99 {med(s,1):.3f} ms (medians)")
print(f"nginx:  {med(n,0):.0f} req/s, p99 {med(n,1):.3f} ms (medians)")
print(f"ratio server/nginx: throughput {med(s,0)/med(n,0):.2f}, p99 {med(s,1)/med(n,1):.2f}")
print("valid: every answer 2xx, no socket errors, wrk below 90% CPU" if valid else
      "NOT VALID: a run had non-2xx answers, socket errors or wrk at 90% CPU or more")
PY
