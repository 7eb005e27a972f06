#!/usr/bin/env bash
# Scaling over cores: bench/load.sh at 1, 2, 4 and 6 server CPUs, korvel (one write a
# line, and -access-log-buffer 64k as korvel-b) against nginx+geoip2, all logging to
# files, the load generator on the same 8 other CPUs every time (at least 1.25 times
# the server's; fewer when the machine has fewer), the rest of the machine idle. Ends
# with one table of the rates, the ratios, and each contender's gain from the
# fewest CPUs to the most.
#
#   bench/scaling.sh [scenario ...]     scenarios of bench/load.sh (default: root json)
#
# Environment: CPU_COUNTS (default "1 2 4 6"), CLIENT_N (load generator CPUs, default
# 8), and everything bench/load.sh takes (ROUNDS, DURATION, SPIN, KORVEL...). Takes
# about ROUNDS x DURATION x 3 contenders x scenarios x counts seconds, plus warm-ups.
set -euo pipefail
cd "$(dirname "$0")/.."
scenarios=("$@")
[[ $# -gt 0 ]] || scenarios=(root json)
read -ra counts <<<"${CPU_COUNTS:-1 2 4 6}"
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
most=0
for c in "${counts[@]}"; do ((c > most)) && most=$c; done
left=$((${#cpus[@]} - most))
client_n=${CLIENT_N:-8}
((client_n <= left)) || client_n=$left
((client_n >= 1)) || { echo "bench: $most server CPUs leave none for the load generator" >&2; exit 1; }
need=$(((most * 5 + 3) / 4))
((client_n >= need)) || echo "bench: only $client_n CPUs for wrk, fewer than 1.25 x $most" >&2
client=$(IFS=,; echo "${cpus[*]:most:client_n}")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for n in "${counts[@]}"; do
  server=$(IFS=,; echo "${cpus[*]:0:n}")
  echo "=== $n server CPUs ($server), wrk on $client_n ($client)"
  SERVER_CPUS=$server CLIENT_CPUS=$client WRK_THREADS=$client_n KORVEL_B_ARGS=${KORVEL_B_ARGS:--access-log-buffer 64k} \
    bench/load.sh "${scenarios[@]}" | tee /dev/stderr | awk -v n="$n" '$2 ~ /^(korvel|korvel-b|nginx|nginx\+geoip2)$/ {print n, $1, $2, $3}' >>"$out"
done 2>&1
echo
printf "%-9s %5s %10s %10s %10s %14s\n" scenario cpus korvel korvel-b nginx "ratios"
for sc in "${scenarios[@]}"; do
  peer=nginx
  [[ $sc == root ]] || peer=nginx+geoip2
  for n in "${counts[@]}"; do
    awk -v n="$n" -v sc="$sc" -v peer="$peer" '$1 == n && $2 == sc {r[$3] = $4}
      END {printf "%-9s %5s %10s %10s %10s %7.2f / %.2f\n", sc, n, r["korvel"], r["korvel-b"], r[peer],
           r["korvel"] / r[peer], r["korvel-b"] / r[peer]}' "$out"
  done
  awk -v lo="${counts[0]}" -v hi="$most" -v sc="$sc" -v peer="$peer" '$2 == sc && ($1 == lo || $1 == hi) {r[$1, $3] = $4}
    END {printf "%-9s gain %s to %s CPUs: korvel %.2fx, korvel-b %.2fx, %s %.2fx\n", sc, lo, hi,
         r[hi, "korvel"] / r[lo, "korvel"], r[hi, "korvel-b"] / r[lo, "korvel-b"], peer, r[hi, peer] / r[lo, peer]}' "$out"
done
