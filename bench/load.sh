#!/usr/bin/env bash
# Load benchmark on loopback: korvel against nginx on the same CPUs, run alternately
# (A B A B ...), bounded in time. Prints one table of medians and the ratios.
#
#   bench/load.sh [scenario ...]     scenarios: root json json1000 page (default: all)
#
#   root      GET / with a curl User-Agent (the bare address), 64 connections
#   json      GET /json, 64 connections, X-Real-IP rotating over 1,000 public addresses
#   json1000  the same with 1,000 connections
#   page      GET / with User-Agent "Mozilla/5.0" (the HTML page), 64 connections,
#             X-Real-IP rotating; nginx answers a fixed page of the same size
#
# Environment: KORVEL (binary, default build/cmd/korvel), KORVEL_ARGS (further flags
# for korvel, e.g. "-admin-bind 127.0.0.1:18090"), ROUNDS (default 3),
# DURATION (seconds per run, default 10), SERVER_CPUS / CLIENT_CPUS (taskset lists;
# by default 4 and 4 of the CPUs the process may use when it may use 8 or more,
# otherwise half and half; give lists clear of other work on a shared machine).
# The wrk column is wrk's CPU use as a share of its CPUs: a run counts only with
# wrk below 90 % and zero non-2xx answers. The foreign column is the CPU time other
# processes took on the benchmark's CPUs during the run: on a shared machine, runs
# with more than a few % of it measure the neighbours, so the medians are taken over
# the quiet runs when there are some (raise ROUNDS on a busy machine).
set -euo pipefail
cd "$(dirname "$0")/.."
KORVEL=${KORVEL:-build/cmd/korvel}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
for tool in wrk nginx curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
[[ -x $KORVEL ]] || { echo "bench: no korvel binary at $KORVEL (build it, or set KORVEL)" >&2; exit 1; }

mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${#cpus[@]}
half=$((n >= 8 ? 4 : n / 2)); ((half >= 1)) || half=1
count_cpus() { taskset -c "$1" python3 -c 'import os; print(len(os.sched_getaffinity(0)))'; }
if [[ -n ${SERVER_CPUS:-} ]]; then server_n=$(count_cpus "$SERVER_CPUS"); else
  server_n=$half; SERVER_CPUS=$(IFS=,; echo "${cpus[*]:0:server_n}"); fi
if [[ -n ${CLIENT_CPUS:-} ]]; then client_n=$(count_cpus "$CLIENT_CPUS"); else
  client_n=$((n - server_n < half ? n - server_n : half)); ((client_n >= 1)) || client_n=1
  CLIENT_CPUS=$(IFS=,; echo "${cpus[*]:server_n:client_n}"); [[ -n $CLIENT_CPUS ]] || CLIENT_CPUS=${cpus[0]}; fi

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

[[ -f data/GeoLite2-City.mmdb ]] || scripts/fetch-data
KPORT=18080; NPORT=18081

# 1,000 public IPv4 addresses, the same every run.
/usr/bin/python3 - "$work/addrs.txt" <<'PY'
import ipaddress, random, sys
rng = random.Random(42)
out = []
while len(out) < 1000:
    a = ipaddress.IPv4Address(rng.getrandbits(32))
    if a.is_global and not a.is_multicast:
        out.append(str(a))
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY
# rotate.lua: GET $WRK_PATH as $WRK_AGENT with X-Real-IP taken from the list in turn.
cat > "$work/rotate.lua" <<'LUA'
local addrs, i = {}, 0
for line in io.lines(os.getenv("ADDRS")) do addrs[#addrs + 1] = line end
local path, agent = os.getenv("WRK_PATH"), os.getenv("WRK_AGENT")
request = function()
  i = i % #addrs + 1
  return wrk.format("GET", path, { ["User-Agent"] = agent, ["X-Real-IP"] = addrs[i] })
end
LUA

body400=$(/usr/bin/python3 -c 'print(("{\"ip\":\"203.0.113.7\",\"pad\":\"" + "x" * 400)[:398] + "\"}", end="")')
page950=$(/usr/bin/python3 -c 'print(("<!DOCTYPE html><html><body><p>" + "x" * 950)[:936] + "</p></body></html>", end="")')
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes $server_n;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  server {
    listen 127.0.0.1:$NPORT;
    location = / { default_type text/plain; return 200 "127.0.0.1"; }
    location = /json { default_type application/json; return 200 '$body400'; }
    location = /page { default_type text/html; return 200 '$page950'; }
  }
}
EOF

taskset -c "$SERVER_CPUS" "$KORVEL" -geoip2-city data/GeoLite2-City.mmdb -geoip2-asn data/GeoLite2-ASN.mmdb \
  -bind 127.0.0.1:$KPORT -trusted-header X-Real-IP ${KORVEL_ARGS:-} >"$work/korvel-access.log" 2>"$work/korvel.err" &
kpid=$!; pids+=("$kpid")
taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=("$!")
for port in $KPORT $NPORT; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done

# Busy time (clock ticks) of the benchmark's CPUs, and of the servers' processes.
busy_ticks() {
  python3 - "$SERVER_CPUS,$CLIENT_CPUS" <<'PY'
import sys
want = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    want.update(range(int(a), int(b or a) + 1))
total = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0].startswith("cpu") and f[0] != "cpu" and int(f[0][3:]) in want:
        v = list(map(int, f[1:]))
        # user, nice, system and steal; not interrupts, which are mostly the benchmark's
        # own loopback traffic and are charged to no process
        total += v[0] + v[1] + v[2] + (v[7] if len(v) > 7 else 0)
print(total)
PY
}
server_ticks() {
  local t=0 p
  for p in "${pids[@]}" $(pgrep -P "${pids[1]}"); do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
hz=$(getconf CLK_TCK)

# run <port> <connections> <path> <agent> <rotate|fixed>: prints
# "req/s p50 p99 non2xx wrk_cpu% foreign%", foreign being the CPU time that other
# processes took on the benchmark's CPUs meanwhile, in % of one CPU
run() {
  local port=$1 conns=$2 path=$3 agent=$4 how=$5 threads=$client_n
  (( threads <= conns )) || threads=$conns
  local args=(-t"$threads" -c"$conns" -d"${DURATION}s" --latency --timeout 5s)
  if [[ $how == rotate ]]; then args+=(-s "$work/rotate.lua"); else args+=(-H "User-Agent: $agent"); fi
  local real user sys
  TIMEFORMAT='%R %U %S'
  local busy0 srv0 busy1 srv1
  busy0=$(busy_ticks); srv0=$(server_ticks)
  { time ADDRS="$work/addrs.txt" WRK_PATH=$path WRK_AGENT=$agent taskset -c "$CLIENT_CPUS" wrk "${args[@]}" \
      "http://127.0.0.1:$port$path" >"$work/wrk.out" 2>&1; } 2>"$work/time"
  busy1=$(busy_ticks); srv1=$(server_ticks)
  read -r real user sys <"$work/time"
  local out rps p50 p99 non2xx
  out=$(<"$work/wrk.out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $4}' <<<"$out")
  echo "$rps $p50 $p99 ${non2xx:-0} $(awk -v u="$user" -v s="$sys" -v r="$real" -v t="$threads" -v hz="$hz" \
    -v b=$((busy1 - busy0)) -v k=$((srv1 - srv0)) 'BEGIN {printf "%.0f", 100 * (u + s) / (r * t);
    f = 100 * ((b - k) / hz - u - s) / r; if (f < 0) f = 0; printf " %.0f", f}')"
}

# median of column $1 of a file; latencies such as 1.2ms and 850us sort by unit-aware value
median() {
  cut -d' ' -f"$1" "$2" | awk '{v=$1; u=1; if (v ~ /us$/) u=0.001; else if (v ~ /ms$/) u=1; else if (v ~ /s$/) u=1000;
    gsub(/[a-z]+$/, "", v); print v*u, $1}' | sort -g | awk '{a[NR]=$2} END {print a[int((NR+1)/2)]}'
}
# the value of a latency such as 1.2ms or 850us in milliseconds
as_ms() { awk -v v="$1" 'BEGIN {u=1; if (v ~ /us$/) u=0.001; else if (v ~ /ms$/) u=1; else if (v ~ /s$/) u=1000;
  gsub(/[a-z]+$/, "", v); print v*u}'; }

scenarios=("$@")
[[ $# -gt 0 ]] || scenarios=(root json json1000 page)
valid=yes noisy=no
printf "%-9s %-7s %12s %10s %10s %7s %5s %8s %s\n" scenario server req/s p50 p99 non2xx wrk% foreign% runs
for sc in "${scenarios[@]}"; do
  case $sc in
    root) conns=64; kpath=/; npath=/; agent=curl/8.4.0; how=fixed ;;
    json) conns=64; kpath=/json; npath=/json; agent=curl/8.4.0; how=rotate ;;
    json1000) conns=1000; kpath=/json; npath=/json; agent=curl/8.4.0; how=rotate ;;
    page) conns=64; kpath=/; npath=/page; agent=Mozilla/5.0; how=rotate ;;
    *) echo "unknown scenario $sc" >&2; exit 2 ;;
  esac
  : >"$work/k.txt"; : >"$work/n.txt"
  # warm-up, not counted: the first lookups fault the database pages in
  DURATION=1 run $KPORT $conns $kpath $agent $how >/dev/null
  DURATION=1 run $NPORT $conns $npath $agent $how >/dev/null
  for _ in $(seq "$ROUNDS"); do
    run $KPORT $conns $kpath $agent $how >>"$work/k.txt"
    run $NPORT $conns $npath $agent $how >>"$work/n.txt"
  done
  # Medians over the quiet runs (other processes below 10 % of a CPU) when each
  # contender had one; otherwise over all runs, and the scenario counts as noisy.
  for who in k n; do awk '$6 < 10' "$work/$who.txt" >"$work/$who.quiet"; done
  use=quiet
  if [[ ! -s $work/k.quiet || ! -s $work/n.quiet ]]; then use=txt; noisy=yes; fi
  for who in korvel nginx; do
    f="$work/${who:0:1}.$use"
    all="$work/${who:0:1}.txt"
    printf "%-9s %-7s %12s %10s %10s %7s %5s %8s %s\n" "$sc" "$who" "$(median 1 "$f")" "$(median 2 "$f")" \
      "$(median 3 "$f")" "$(awk '{s+=$4} END {print s}' "$all")" "$(awk '{if ($5 > m) m = $5} END {print m}' "$all")" \
      "$(awk '{if ($6 > m) m = $6} END {print m + 0}' "$all")" "$(wc -l <"$work/${who:0:1}.quiet")/$(wc -l <"$all")"
    awk '$4 != 0 || $5 >= 90 {bad=1} END {exit !bad}' "$all" && valid=no
  done
  awk -v k="$(median 1 "$work/k.$use")" -v n="$(median 1 "$work/n.$use")" -v s="$sc" \
    -v kp="$(as_ms "$(median 3 "$work/k.$use")")" -v np="$(as_ms "$(median 3 "$work/n.$use")")" \
    'BEGIN {if (n > 0 && np > 0) printf "%-9s ratio korvel/nginx: req/s %.2f, p99 %.2f\n", s, k/n, kp/np}'
  echo "korvel peak RSS so far: $(awk '/VmHWM/ {print $2, $3}' "/proc/$kpid/status")"
done
echo "server CPUs $SERVER_CPUS, client CPUs $CLIENT_CPUS; wrk% and foreign% are the highest of the runs;"
echo "foreign% is the CPU time other processes took on these CPUs, in % of one CPU; the medians are"
echo "those of the quiet runs (foreign below 10 %; runs: quiet/all) when each server had one."
if [[ $valid == yes ]]; then echo "valid: every answer 2xx, wrk below 90 % of its CPUs"
else echo "NOT VALID: a run had non-2xx answers or wrk at 90 % of its CPUs or more"; fi
[[ $noisy == no ]] || echo "NOISY: a scenario had no quiet run of a server; its figures measure the neighbours too"
