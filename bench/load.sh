#!/usr/bin/env bash
# Load benchmark on loopback: korvel against nginx on the same CPUs, run alternately
# (A B C A B C ...), bounded in time. Prints one table of medians and the ratios.
#
#   bench/load.sh [scenario ...]     scenarios: root json json1000 page (default: all)
#
#   root      GET / with a curl User-Agent (the bare address), 64 connections; nginx
#             answers `return 200 $remote_addr`
#   json      GET /json, 64 connections, X-Real-IP rotating over the address list;
#             nginx+geoip2 builds the same document from the same two databases
#             (bench/nginx_geoip2.sh), nginx answers a fixed body of its size
#   json1000  the same with 1,000 connections
#   page      GET / with User-Agent "Mozilla/5.0" (the HTML page), 64 connections,
#             X-Real-IP rotating; nginx answers a fixed page of the same size
#
# Both servers write their access logs to files. Environment: KORVEL (binary,
# default build/cmd/korvel), KORVEL_ARGS (further flags for korvel, e.g.
# "-access-log-buffer 64k"), KORVEL_B_ARGS (when set, a second korvel with these flags
# takes part as korvel-b, e.g. KORVEL_B_ARGS="-access-log-buffer 64k" beside the
# default one write a line), KORVEL_B (the binary korvel-b runs, default KORVEL; setting
# it alone also brings korvel-b in, to compare two builds), NGINX_LOG_BUFFER (nginx's access_log parameters, e.g.
# "buffer=64k flush=100ms"; default one write a line), ADDRESSES (how many public
# IPv4 addresses X-Real-IP rotates over, default 1000), ROUNDS (default 3),
# DURATION (seconds per run, default 10), SERVER_CPUS / CLIENT_CPUS (taskset lists;
# by default 4 CPUs of those the process may use for the server and twice as many for
# wrk when it may use 12 or more, 4 and 4 when 8 to 11, otherwise half and half: wrk
# needs about as much CPU as a server that keeps up with it, and a client at its limit
# measures itself; give lists clear of other work on a shared machine), WRK_THREADS
# (default one a client CPU),
# SPIN=1 (keep every benchmark CPU awake with a SCHED_IDLE spinner, `chrt --idle 0`,
# which any real thread preempts: an idle vCPU of a virtual machine is slow to wake).
# Needs nginx's geoip2 module (libnginx-mod-http-geoip2), which scripts/setup leaves
# out as a benchmark-only package; syscalls per request come from `perf stat` when it
# works here, else from `strace -c`.
#
# Columns: wrk% is wrk's CPU use as a share of its CPUs: a run counts only with wrk
# below 90 % and zero non-2xx answers. foreign% is the CPU time other processes took
# on the benchmark's CPUs during the run, in % of one CPU (spinners not counted): on a
# shared machine, runs with more than a few % of it measure the neighbours, so the
# medians are taken over the quiet runs when there are some (raise ROUNDS on a busy
# machine). steal% is the benchmark CPUs' steal time in % of their time. cpu-us is the
# server's CPU time per request; sys/req its system calls per request, from a short
# run of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_geoip2.sh
KORVEL=${KORVEL:-build/cmd/korvel}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
ADDRESSES=${ADDRESSES:-1000}
for tool in wrk curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
need_nginx_geoip2
[[ ${SPIN:-0} == 0 ]] || command -v chrt >/dev/null || { echo "bench: SPIN=1 needs chrt (util-linux)" >&2; exit 1; }
[[ -x $KORVEL ]] || { echo "bench: no korvel binary at $KORVEL (build it, or set KORVEL)" >&2; exit 1; }

mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${#cpus[@]}
half=$((n >= 8 ? 4 : n / 2)); ((half >= 1)) || half=1
count_cpus() { taskset -c "$1" python3 -c 'import os; print(len(os.sched_getaffinity(0)))'; }
if [[ -n ${SERVER_CPUS:-} ]]; then server_n=$(count_cpus "$SERVER_CPUS"); else
  server_n=$half; SERVER_CPUS=$(IFS=,; echo "${cpus[*]:0:server_n}"); fi
if [[ -n ${CLIENT_CPUS:-} ]]; then client_n=$(count_cpus "$CLIENT_CPUS"); else
  want=$half; ((n < 12)) || want=$((2 * half))
  client_n=$((n - server_n < want ? n - server_n : want)); ((client_n >= 1)) || client_n=1
  CLIENT_CPUS=$(IFS=,; echo "${cpus[*]:server_n:client_n}"); [[ -n $CLIENT_CPUS ]] || CLIENT_CPUS=${cpus[0]}; fi

work=$(mktemp -d)
pids=() spinners=()
cleanup() { for p in "${spinners[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

[[ -f data/GeoLite2-City.mmdb ]] || scripts/fetch-data
# Free ports, not fixed ones: another run of a benchmark on the machine may hold those.
read -r KPORT NPORT BPORT < <(python3 -c 'import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')

# ADDRESSES public IPv4 addresses, the same every run.
/usr/bin/python3 - "$work/addrs.txt" "$ADDRESSES" <<'PY'
import ipaddress, random, sys
rng, want = random.Random(42), int(sys.argv[2])
out, seen = [], set()
while len(out) < want:
    a = ipaddress.IPv4Address(rng.getrandbits(32))
    if a.is_global and not a.is_multicast and a not in seen:
        seen.add(a)
        out.append(str(a))
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY
# rotate.lua: GET $WRK_PATH as $WRK_AGENT with X-Real-IP taken from the list in turn,
# each wrk thread from its own place in it.
cat > "$work/rotate.lua" <<'LUA'
local addrs, i = {}, 0
for line in io.lines(os.getenv("ADDRS")) do addrs[#addrs + 1] = line end
local path, agent = os.getenv("WRK_PATH"), os.getenv("WRK_AGENT")
init = function() i = math.random(#addrs) end
request = function()
  i = i % #addrs + 1
  return wrk.format("GET", path, { ["User-Agent"] = agent, ["X-Real-IP"] = addrs[i] })
end
LUA

write_nginx_conf "$work/nginx" "$server_n" data/GeoLite2-City.mmdb data/GeoLite2-ASN.mmdb "$NPORT"

# shellcheck disable=SC2086  # KORVEL_ARGS is a list of flags
taskset -c "$SERVER_CPUS" "$KORVEL" -geoip2-city data/GeoLite2-City.mmdb -geoip2-asn data/GeoLite2-ASN.mmdb \
  -bind "127.0.0.1:$KPORT" -trusted-header X-Real-IP ${KORVEL_ARGS:-} >"$work/korvel-access.log" 2>"$work/korvel.err" &
kpid=$!; pids+=("$kpid")
bpid=""
if [[ -n ${KORVEL_B_ARGS:-} || -n ${KORVEL_B:-} ]]; then
  # shellcheck disable=SC2086
  taskset -c "$SERVER_CPUS" "${KORVEL_B:-$KORVEL}" -geoip2-city data/GeoLite2-City.mmdb -geoip2-asn data/GeoLite2-ASN.mmdb \
    -bind 127.0.0.1:$BPORT -trusted-header X-Real-IP ${KORVEL_B_ARGS:-} >"$work/korvel-b-access.log" 2>"$work/korvel-b.err" &
  bpid=$!; pids+=("$bpid")
fi
taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
npid=$!; pids+=("$npid")
# Each server answers and still runs: had another program taken its port, the answers
# would be that program's.
for who in korvel:$KPORT:$kpid nginx:$NPORT:$npid ${bpid:+korvel-b:$BPORT:$bpid}; do
  IFS=: read -r name port pid <<<"$who"
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null || { echo "bench: $name did not start:" >&2; cat "$work/${name}.err" >&2; exit 1; }
done
curl -sf -o /dev/null "http://127.0.0.1:$NPORT/json" || { cat "$work/nginx.err" >&2; exit 1; }

if [[ ${SPIN:-0} != 0 ]]; then
  for c in $(taskset -c "$SERVER_CPUS,$CLIENT_CPUS" python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'); do
    taskset -c "$c" chrt --idle 0 bash -c 'while :; do :; done' &
    spinners+=("$!")
  done
fi

# The processes of a contender: korvel, or nginx's master and workers.
server_pids() {
  case $1 in korvel) echo "$kpid" ;; korvel-b) echo "$bpid" ;; *) echo "$npid" $(pgrep -P "$npid") ;; esac
}
ticks_of() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo "$t"; }
# "busy steal total" clock ticks of the benchmark's CPUs: busy is user, nice, system and
# steal, not interrupts, which are mostly the benchmark's own loopback traffic and are
# charged to no process
cpu_ticks() {
  python3 - "$SERVER_CPUS,$CLIENT_CPUS" <<'PY'
import sys
want = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    want.update(range(int(a), int(b or a) + 1))
busy = steal = total = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0].startswith("cpu") and f[0] != "cpu" and int(f[0][3:]) in want:
        v = list(map(int, f[1:9])) + [0] * 8
        busy += v[0] + v[1] + v[2] + v[7]
        steal += v[7]
        total += sum(v[:8])
print(busy, steal, total)
PY
}
hz=$(getconf CLK_TCK)

# wrk_args <connections> <path> <agent> <rotate|fixed> <seconds>
wrk_args() {
  local threads=${WRK_THREADS:-$client_n}
  (( threads <= $1 )) || threads=$1
  echo "-t$threads -c$1 -d${5}s --latency --timeout 5s"
  if [[ $4 == rotate ]]; then echo "-s $work/rotate.lua"; fi
}

# run <contender> <port> <connections> <path> <agent> <rotate|fixed>: prints
# "req/s p50 p99 non2xx wrk_cpu% foreign% steal% cpu_us_per_request"
run() {
  local who=$1 port=$2 conns=$3 path=$4 agent=$5 how=$6 threads=${WRK_THREADS:-$client_n}
  (( threads <= conns )) || threads=$conns
  (( threads <= client_n )) || threads=$client_n  # the CPUs wrk's threads can use
  local real user sys
  TIMEFORMAT='%R %U %S'
  local c0 c1 s0 s1 sp0 sp1
  local servers mine
  read -r -a servers <<<"$(server_pids korvel) $(server_pids nginx) $bpid"
  read -r -a mine <<<"$(server_pids "$who")"
  read -r -a c0 <<<"$(cpu_ticks)"; s0=$(ticks_of "${servers[@]}"); sp0=$(ticks_of "${spinners[@]}")
  local mine0; mine0=$(ticks_of "${mine[@]}")
  # shellcheck disable=SC2046
  { time ADDRS="$work/addrs.txt" WRK_PATH=$path WRK_AGENT=$agent taskset -c "$CLIENT_CPUS" \
      wrk $(wrk_args "$conns" "$path" "$agent" "$how" "$DURATION") -H "User-Agent: $agent" \
      "http://127.0.0.1:$port$path" >"$work/wrk.out" 2>&1; } 2>"$work/time"
  read -r -a servers <<<"$(server_pids korvel) $(server_pids nginx) $bpid"
  read -r -a mine <<<"$(server_pids "$who")"
  read -r -a c1 <<<"$(cpu_ticks)"; s1=$(ticks_of "${servers[@]}"); sp1=$(ticks_of "${spinners[@]}")
  local mine1; mine1=$(ticks_of "${mine[@]}")
  read -r real user sys <"$work/time"
  local out rps p50 p99 non2xx requests
  out=$(<"$work/wrk.out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $4}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $p50 $p99 ${non2xx:-0} $(awk -v u="$user" -v s="$sys" -v r="$real" -v t="$threads" -v hz="$hz" \
    -v b=$((c1[0] - c0[0])) -v k=$((s1 - s0 + sp1 - sp0)) -v st=$((c1[1] - c0[1])) -v tt=$((c1[2] - c0[2])) \
    -v m=$((mine1 - mine0)) -v q="${requests:-0}" 'BEGIN {printf "%.0f", 100 * (u + s) / (r * t);
    f = 100 * ((b - k) / hz - u - s) / r; if (f < 0) f = 0; printf " %.0f", f;
    printf " %.1f", (tt > 0 ? 100 * st / tt : 0); printf " %.1f", (q > 0 ? 1e6 * m / hz / q : 0)}')"
}

# syscalls <contender> <port> <connections> <path> <agent> <how>: system calls of the
# server per request over a 2 s run of their own (counting slows the server)
syscalls() {
  local who=$1 port=$2 conns=$3 path=$4 agent=$5 how=$6 list
  list=$(server_pids "$who" | tr ' ' ',')
  local counter
  if perf stat -e raw_syscalls:sys_enter -x, -- true >/dev/null 2>&1; then
    counter=(perf stat -e raw_syscalls:sys_enter -x ',' -o "$work/sys.out" -p "$list")
  else
    counter=(strace -c -f -o "$work/sys.out")
    local p t traced
    read -r -a traced <<<"$(server_pids "$who")"
    for p in "${traced[@]}"; do
      for t in "/proc/$p/task/"*; do counter+=(-p "${t##*/}"); done
    done
  fi
  # counts from before wrk starts until it has ended (its start can take a while with a
  # long address list); an interrupt makes perf and strace print their counts
  "${counter[@]}" 2>/dev/null &
  local cpid=$!
  sleep 0.3
  # shellcheck disable=SC2046
  ADDRS="$work/addrs.txt" WRK_PATH=$path WRK_AGENT=$agent taskset -c "$CLIENT_CPUS" \
    wrk $(wrk_args "$conns" "$path" "$agent" "$how" 2) -H "User-Agent: $agent" "http://127.0.0.1:$port$path" \
    >"$work/wrk.sys" 2>&1
  kill -INT "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  local requests calls
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.sys")
  if [[ ${counter[0]} == perf ]]; then calls=$(awk -F, '/raw_syscalls/ {print $1}' "$work/sys.out")
  else calls=$(awk '$NF == "total" {print $(NF-2)}' "$work/sys.out"); fi
  awk -v c="${calls:-0}" -v q="${requests:-0}" 'BEGIN {printf "%.2f", (q > 0 ? c / q : 0)}'
}

pss_kb() { local t=0 p; for p in "$@"; do t=$((t + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0))); done; echo "$t"; }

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
declare -A rate
row() { printf '%-9s %-12s %10s %9s %9s %6s %4s %8s %6s %7s %7s %8s %s\n' "$@"; }
row scenario server req/s p50 p99 non2xx wrk% foreign% steal% cpu-us sys/req PSS-MB runs
for sc in "${scenarios[@]}"; do
  case $sc in
    root) conns=64; agent=curl/8.4.0; how=fixed; contenders=("korvel $KPORT /" "nginx $NPORT /") ;;
    json|json1000)
      conns=64; [[ $sc == json ]] || conns=1000; agent=curl/8.4.0; how=rotate
      contenders=("korvel $KPORT /json" "nginx+geoip2 $NPORT /json" "nginx-fixed $NPORT /json-fixed") ;;
    page) conns=64; agent=Mozilla/5.0; how=rotate; contenders=("korvel $KPORT /" "nginx-fixed $NPORT /page") ;;
    *) echo "unknown scenario $sc" >&2; exit 2 ;;
  esac
  if [[ -n $bpid ]]; then
    b=${contenders[0]/korvel $KPORT/korvel-b $BPORT}
    contenders=("${contenders[0]}" "$b" "${contenders[@]:1}")
  fi
  declare -A sys=()
  i=0
  for c in "${contenders[@]}"; do
    read -r who port path <<<"$c"
    : >"$work/$i.txt"
    # warm-up, not counted: the first lookups fault the database pages in
    DURATION=1 run "$who" "$port" $conns "$path" $agent $how >/dev/null
    sys[$i]=$(syscalls "$who" "$port" $conns "$path" $agent $how)
    i=$((i + 1))
  done
  for _ in $(seq "$ROUNDS"); do
    i=0
    for c in "${contenders[@]}"; do
      read -r who port path <<<"$c"
      run "$who" "$port" $conns "$path" $agent $how >>"$work/$i.txt"
      i=$((i + 1))
    done
  done
  # Medians over the quiet runs (other processes below 10 % of a CPU) when each
  # contender had one; otherwise over all runs, and the scenario counts as noisy.
  use=quiet
  for ((i = 0; i < ${#contenders[@]}; i++)); do
    awk '$6 < 10' "$work/$i.txt" >"$work/$i.quiet"
    [[ -s $work/$i.quiet ]] || use=txt
  done
  [[ $use == quiet ]] || noisy=yes
  for ((i = 0; i < ${#contenders[@]}; i++)); do
    read -r who port path <<<"${contenders[$i]}"
    f="$work/$i.$use" all="$work/$i.txt"
    rate[$sc.$i]=$(median 1 "$f"); rate[$sc.$i.p99]=$(as_ms "$(median 3 "$f")")
    read -r -a mine <<<"$(server_pids "$who")"
    row "$sc" "$who" "$(median 1 "$f")" "$(median 2 "$f")" "$(median 3 "$f")" \
      "$(awk '{s+=$4} END {print s}' "$all")" "$(awk '{if ($5 > m) m = $5} END {print m}' "$all")" \
      "$(awk '{if ($6 > m) m = $6} END {print m + 0}' "$all")" "$(median 7 "$f")" "$(median 8 "$f")" "${sys[$i]}" \
      "$(awk -v k="$(pss_kb "${mine[@]}")" 'BEGIN {printf "%.1f", k / 1024}')" \
      "$(wc -l <"$work/$i.quiet")/$(wc -l <"$all")"
    awk '$4 != 0 || $5 >= 90 {bad=1} END {exit !bad}' "$all" && valid=no
  done
  korvels=1; [[ -z $bpid ]] || korvels=2
  for ((j = 0; j < korvels; j++)); do
    read -r mine _ <<<"${contenders[$j]}"
    for ((i = korvels; i < ${#contenders[@]}; i++)); do
      read -r who _ <<<"${contenders[$i]}"
      awk -v k="${rate[$sc.$j]}" -v n="${rate[$sc.$i]}" -v kp="${rate[$sc.$j.p99]}" -v np="${rate[$sc.$i.p99]}" \
        -v s="$sc" -v m="$mine" -v w="$who" \
        'BEGIN {if (n > 0 && np > 0) printf "%-9s ratio %s/%s: req/s %.2f, p99 %.2f\n", s, m, w, k/n, kp/np}'
    done
  done
  echo "korvel peak RSS so far: $(awk '/VmHWM/ {print $2, $3}' "/proc/$kpid/status")"
done
if [[ -n ${rate[page.0]:-} && -n ${rate[json.0]:-} ]]; then
  awk -v p="${rate[page.0]}" -v j="${rate[json.0]}" 'BEGIN {printf "korvel page/json req/s: %.2f\n", p / j}'
fi
echo "server CPUs $SERVER_CPUS, client CPUs $CLIENT_CPUS (wrk threads ${WRK_THREADS:-$client_n}); spinners ${SPIN:-0}; korvel ${KORVEL_ARGS:-(no flags)};"
[[ -z $bpid ]] || echo "korvel-b ${KORVEL_B:-$KORVEL} ${KORVEL_B_ARGS:-};"
echo "nginx access_log ${NGINX_LOG_BUFFER:-(one write a line)}; $ADDRESSES addresses; wrk% and foreign% are the"
echo "highest of the runs, the other columns medians; foreign% is the CPU time other processes took on these CPUs,"
echo "in % of one CPU; the medians are those of the quiet runs (foreign below 10 %; runs: quiet/all) when each"
echo "server had one."
if [[ $valid == yes ]]; then echo "valid: every answer 2xx, wrk below 90 % of its CPUs"
else echo "NOT VALID: a run had non-2xx answers or wrk at 90 % of its CPUs or more"; fi
[[ $noisy == no ]] || echo "NOISY: a scenario had no quiet run of a server; its figures measure the neighbours too"
