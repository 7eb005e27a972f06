#!/usr/bin/env bash
# Load benchmark on loopback: korvel against nginx on the same CPUs, run alternately
# (A B A B ...), bounded in time. Prints one table of medians and the ratios.
#
#   bench/load.sh [scenario ...]     scenarios: root json json1000 (default: all)
#
# Environment: KORVEL (binary, default build/cmd/korvel), ROUNDS (default 3),
# DURATION (seconds per run, default 10), SERVER_CPUS / CLIENT_CPUS (taskset lists).
set -euo pipefail
cd "$(dirname "$0")/.."
KORVEL=${KORVEL:-build/cmd/korvel}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
cpus=$(nproc)
if (( cpus >= 8 )); then
  SERVER_CPUS=${SERVER_CPUS:-0-3}; CLIENT_CPUS=${CLIENT_CPUS:-4-7}; server_n=4; client_n=4
else
  half=$(( cpus / 2 )); (( half >= 1 )) || half=1
  SERVER_CPUS=${SERVER_CPUS:-0-$((half - 1))}; CLIENT_CPUS=${CLIENT_CPUS:-$half-$((cpus - 1))}
  server_n=$half; client_n=$(( cpus - half )); (( client_n >= 1 )) || client_n=1
fi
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
cat > "$work/rotate.lua" <<'LUA'
local addrs, i = {}, 0
for line in io.lines(os.getenv("ADDRS")) do addrs[#addrs + 1] = line end
request = function()
  i = i % #addrs + 1
  return wrk.format("GET", "/json", { ["User-Agent"] = "curl/8.4.0", ["X-Real-IP"] = addrs[i] })
end
LUA

body400=$(/usr/bin/python3 -c 'print(("{\"ip\":\"203.0.113.7\",\"pad\":\"" + "x" * 400)[:398] + "\"}", end="")')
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
  }
}
EOF

taskset -c "$SERVER_CPUS" "$KORVEL" -geoip2-city data/GeoLite2-City.mmdb -geoip2-asn data/GeoLite2-ASN.mmdb \
  -bind 127.0.0.1:$KPORT -trusted-header X-Real-IP >"$work/korvel-access.log" 2>"$work/korvel.err" &
kpid=$!; pids+=("$kpid")
taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=("$!")
for port in $KPORT $NPORT; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done

# run <port> <connections> <path|rotate>: prints "req/s p50 p99 non2xx"
run() {
  local port=$1 conns=$2 what=$3 out threads=$client_n
  (( threads <= conns )) || threads=$conns
  local args=(-t"$threads" -c"$conns" -d"${DURATION}s" --latency --timeout 5s)
  if [[ $what == rotate ]]; then
    out=$(ADDRS="$work/addrs.txt" taskset -c "$CLIENT_CPUS" wrk "${args[@]}" -s "$work/rotate.lua" \
      "http://127.0.0.1:$port" 2>&1)
  else
    out=$(taskset -c "$CLIENT_CPUS" wrk "${args[@]}" -H 'User-Agent: curl/8.4.0' "http://127.0.0.1:$port$what" 2>&1)
  fi
  local rps p50 p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $4}' <<<"$out")
  echo "$rps $p50 $p99 ${non2xx:-0}"
}

# median of column $1 of a file; latencies such as 1.2ms and 850us sort by unit-aware value
median() {
  cut -d' ' -f"$1" "$2" | awk '{v=$1; u=1; if (v ~ /us$/) u=0.001; else if (v ~ /ms$/) u=1; else if (v ~ /s$/) u=1000;
    gsub(/[a-z]+$/, "", v); print v*u, $1}' | sort -g | awk '{a[NR]=$2} END {print a[int((NR+1)/2)]}'
}

scenarios=("$@")
[[ $# -gt 0 ]] || scenarios=(root json json1000)
printf "%-9s %-7s %12s %10s %10s %7s\n" scenario server req/s p50 p99 non2xx
for sc in "${scenarios[@]}"; do
  case $sc in
    root) conns=64; kpath=/; npath=/ ;;
    json) conns=64; kpath=rotate; npath=/json ;;
    json1000) conns=1000; kpath=rotate; npath=/json ;;
    *) echo "unknown scenario $sc" >&2; exit 2 ;;
  esac
  : >"$work/k.txt"; : >"$work/n.txt"
  for _ in $(seq "$ROUNDS"); do
    run $KPORT $conns $kpath >>"$work/k.txt"
    run $NPORT $conns $npath >>"$work/n.txt"
  done
  for who in korvel nginx; do
    f="$work/${who:0:1}.txt"
    printf "%-9s %-7s %12s %10s %10s %7s\n" "$sc" "$who" "$(median 1 "$f")" "$(median 2 "$f")" "$(median 3 "$f")" \
      "$(awk '{s+=$4} END {print s}' "$f")"
  done
  awk -v k="$(median 1 "$work/k.txt")" -v n="$(median 1 "$work/n.txt")" -v s="$sc" \
    'BEGIN {if (n > 0) printf "%-9s ratio korvel/nginx req/s: %.2f\n", s, k/n}'
done
echo "korvel peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/$kpid/status")"
echo "server CPUs $SERVER_CPUS, client CPUs $CLIENT_CPUS; a result counts only with zero non-2xx answers."
