#!/usr/bin/env bash
# What -rate-limit costs, and whether it holds: instructions a request, the memory of
# its table under 100,000 client addresses, the share refused to a client at twice
# its rate over 1, 2 and 4 workers, and the request rate on and off under load.
#
#   bench/rate_limit.sh [instructions|memory|fairness|load ...]   (default: all)
#
#   instructions  bench/instructions.sh root with the limit off and on (ON_ARGS),
#                 alternately, ROUNDS times: the on figure should be within 3 %
#   memory        korvel on, then off, each taking DURATION seconds of wrk with X-Real-IP
#                 rotating over ADDRESSES (100,000) addresses: the clients its table
#                 holds (never above -rate-limit-table) and the resident memory of
#                 both, read from /metrics
#   fairness      one client (its X-Real-IP) asking at twice -rate-limit 40/s
#                 (-rate-limit-burst 5) for 5 s over 8 kept-alive connections, korvel
#                 pinned to 1, 2 and 4 CPUs (one worker each): the share refused,
#                 which the bucket makes (requests - 40 x seconds - 5) / requests
#   load          wrk, GET / as curl with X-Real-IP rotating over ADDRESSES, off and
#                 on alternately, ROUNDS times: medians of requests a second and their
#                 ratio (the run counts only with every answer a 2xx)
#
# Environment: KORVEL (binary, default build/cmd/korvel), ON_ARGS (default
# "-rate-limit 1000000/s -rate-limit-table 200000": no client is refused and every
# address stays known), ROUNDS (default 3), DURATION (default 5), ADDRESSES (default
# 100000), SERVER_CPUS and CLIENT_CPUS (taskset lists for load and memory; default the
# first 4 and the next 4 CPUs the process may use). Needs wrk, curl, taskset, valgrind
# (instructions) and the real databases in data/.
set -euo pipefail
cd "$(dirname "$0")/.."
KORVEL=${KORVEL:-build/cmd/korvel}
ON_ARGS=${ON_ARGS:--rate-limit 1000000/s -rate-limit-table 200000}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
ADDRESSES=${ADDRESSES:-100000}
for tool in wrk curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
[[ -x $KORVEL ]] || { echo "bench: no korvel binary at $KORVEL (build it, or set KORVEL)" >&2; exit 1; }
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
((${#cpus[@]} >= 2)) || { echo "bench: needs at least 2 CPUs" >&2; exit 1; }
half=$((${#cpus[@]} >= 8 ? 4 : ${#cpus[@]} / 2))
join() { local IFS=,; echo "$*"; }
SERVER_CPUS=${SERVER_CPUS:-$(join "${cpus[@]:0:half}")}
CLIENT_CPUS=${CLIENT_CPUS:-$(join "${cpus[@]:half:half}")}
work=$(mktemp -d)
pid=""
trap '[[ -z $pid ]] || kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

cat >"$work/rotate.lua" <<LUA
-- Each thread walks the addresses from its own start: 11.0.0.1, 11.0.1.1, ...
local n = 0
function init(args) n = math.random(0, $ADDRESSES - 1) end
function request()
  n = (n + 1) % $ADDRESSES
  local ip = string.format("%d.%d.%d.1", 11 + math.floor(n / 65536), math.floor(n / 256) % 256, n % 256)
  return wrk.format("GET", "/", {["User-Agent"] = "curl/8.4.0", ["X-Real-IP"] = ip})
end
function done(summary, latency, requests)
  io.write(string.format("non2xx %d\n", summary.errors.status))
end
LUA

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start CPUS ARGS...: korvel on the real databases, pinned, with X-Real-IP trusted and an
# admin listener; sets port, admin and pid.
start() {
  local on=$1
  shift
  port=$(free_port)
  admin=$(free_port)
  taskset -c "$on" "$KORVEL" -geoip2-city data/GeoLite2-City.mmdb -geoip2-asn data/GeoLite2-ASN.mmdb \
    -bind "127.0.0.1:$port" -admin-bind "127.0.0.1:$admin" -trusted-header X-Real-IP "$@" \
    >/dev/null 2>"$work/korvel.err" &
  pid=$!
  for _ in $(seq 200); do
    curl -sf "http://127.0.0.1:$admin/readyz" >/dev/null 2>&1 && return
    sleep 0.05
  done
  echo "bench: korvel did not start: $(cat "$work/korvel.err")" >&2
  exit 1
}
stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}
metric() { curl -sf "http://127.0.0.1:$admin/metrics" | awk -v m="$1" '$1 == m { print $2 }'; }
# load SECONDS: wrk on the client CPUs; prints "requests/s non2xx".
load() {
  taskset -c "$CLIENT_CPUS" wrk -t "$half" -c 64 -d "${1}s" -s "$work/rotate.lua" "http://127.0.0.1:$port/" \
    >"$work/wrk.out"
  echo "$(awk '/^Requests\/sec/ { print $2 }' "$work/wrk.out") $(awk '/^non2xx/ { print $2 }' "$work/wrk.out")"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

instructions() {
  echo "== instructions a request, GET / (bench/instructions.sh root), off and on: $ON_ARGS"
  for _ in $(seq "$ROUNDS"); do
    off=$(KORVEL=$KORVEL bench/instructions.sh root | awk '$1 == "root" { print $2 }')
    on=$(KORVEL=$KORVEL KORVEL_ARGS="$ON_ARGS" bench/instructions.sh root | awk '$1 == "root" { print $2 }')
    echo "off $off  on $on  (+$(python3 -c "print(f'{($on - $off) / $off * 100:.2f}')") %)"
  done
}

memory() {
  echo "== memory: $ADDRESSES addresses for ${DURATION} s, -rate-limit-table 100000"
  for args in "-rate-limit 1000000/s -rate-limit-table 100000" ""; do
    # shellcheck disable=SC2086
    start "$SERVER_CPUS" $args
    before=$(($(metric process_resident_memory_bytes) / 1024))
    read -r rate non2xx < <(load "$DURATION")
    echo "${args:-off}: $rate requests/s, $non2xx non-2xx; clients $(metric korvel_rate_limit_clients)," \
      "resident $before KiB at start, $(($(metric process_resident_memory_bytes) / 1024)) KiB after"
    stop
  done
}

fairness() {
  echo "== a client at twice -rate-limit 40/s (burst 5) for 5 s over 8 connections"
  for n in 1 2 4; do
    ((n <= ${#cpus[@]})) || continue
    start "$(join "${cpus[@]:0:n}")" -rate-limit 40/s -rate-limit-burst 5
    python3 - "$port" <<'PY'
import socket, sys, time
port, rate, seconds = int(sys.argv[1]), 40, 5
socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(8)]
req = b"GET /client-port HTTP/1.1\r\nHost: b\r\nX-Real-IP: 198.51.100.7\r\n\r\n"
total, refused, start = int(2 * rate * seconds), 0, time.monotonic()
for i in range(total):
    delay = start + i / (2 * rate) - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    s = socks[i % len(socks)]
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf or len(buf) < buf.index(b"\r\n\r\n") + 4 + int(
            buf.lower().split(b"content-length:")[1].split(b"\r\n")[0]):
        buf += s.recv(65536)
    refused += buf.startswith(b"HTTP/1.1 429")
elapsed = time.monotonic() - start
print(f"refused {refused} of {total} = {refused / total * 100:.1f} % (the bucket's share: "
      f"{(total - rate * elapsed - 5) / total * 100:.1f} % over {elapsed:.2f} s)", end="")
PY
    echo "  [$n workers]"
    stop
  done
}

throughput() {
  echo "== load: GET /, $ADDRESSES addresses, 64 connections, server on $SERVER_CPUS, wrk on $CLIENT_CPUS"
  : >"$work/off" && : >"$work/on"
  for _ in $(seq "$ROUNDS"); do
    for mode in off on; do
      # shellcheck disable=SC2086
      if [[ $mode == on ]]; then start "$SERVER_CPUS" $ON_ARGS; else start "$SERVER_CPUS"; fi
      read -r rate non2xx < <(load "$DURATION")
      stop
      echo "$mode $rate requests/s, non-2xx $non2xx"
      [[ $non2xx == 0 ]] && echo "$rate" >>"$work/$mode"
    done
  done
  off=$(median <"$work/off")
  on=$(median <"$work/on")
  echo "medians: off $off, on $on requests/s; on/off $(python3 -c "print(f'{$on / $off:.3f}')")"
}

scenarios=("$@")
((${#scenarios[@]})) || scenarios=(instructions memory fairness load)
for s in "${scenarios[@]}"; do
  case $s in
    instructions) instructions ;;
    memory) memory ;;
    fairness) fairness ;;
    load) throughput ;;
    *) echo "bench: unknown scenario $s (instructions, memory, fairness, load)" >&2; exit 2 ;;
  esac
done
