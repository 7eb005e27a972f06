#!/usr/bin/env bash
# Instructions korvel spends a request (valgrind --tool=callgrind), the figure to
# compare builds by on a shared machine, where wall-clock rates vary from run to run.
#
#   bench/instructions.sh [scenario ...]     scenarios: root json json-lang page (default:
#                                            root json page)
#
#   root       GET / with a curl User-Agent (the bare address)
#   json       GET /json
#   json-lang  GET /json with a browser's Accept-Language (de-DE first), for
#              KORVEL_ARGS=-localised-names
#   page       GET / with a browser's User-Agent and Accept (the HTML page)
#
# Each scenario runs korvel twice under callgrind on the real databases (data/) with
# -trusted-header X-Real-IP, and sends N1, then N2 requests over one kept-alive
# connection, X-Real-IP rotating over 1,030 public IPv4 addresses (the same every run);
# the difference of the two whole-process counts over N2 - N1 leaves out start-up and
# shutdown. Environment: KORVEL (binary, default build/cmd/korvel), KORVEL_ARGS (further
# flags, e.g. "-full-record -localised-names"), N1 and N2 (default 1030 and 3090), KEEP
# (a folder that keeps each run's profile as SCENARIO.N.out, for callgrind_annotate).
# Needs valgrind; takes about a minute a scenario. REVERSE_DNS=1 adds -reverse-dns with a
# name server of its own (dnsmasq, whose synthesised names, kept an hour, confirm
# every address): the first N1 requests fill the host-name cache, so the figure is
# that of a warm cache.
set -euo pipefail
cd "$(dirname "$0")/.."
KORVEL=${KORVEL:-build/cmd/korvel}
N1=${N1:-1030}
N2=${N2:-3090}
command -v valgrind >/dev/null || { echo "bench: valgrind is not installed" >&2; exit 1; }
[[ -x $KORVEL ]] || { echo "bench: no korvel binary at $KORVEL (build it, or set KORVEL)" >&2; exit 1; }
for db in data/GeoLite2-City.mmdb data/GeoLite2-ASN.mmdb; do
  [[ -f $db ]] || { echo "bench: $db is missing (scripts/fetch-data fetches it)" >&2; exit 1; }
done
work=$(mktemp -d)
pid=""
dns_pid=""
trap '[[ -z $pid ]] || kill "$pid" 2>/dev/null; [[ -z $dns_pid ]] || kill "$dns_pid" 2>/dev/null; rm -rf "$work"' EXIT
if [[ ${REVERSE_DNS:-} == 1 ]]; then
  dns_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  /usr/sbin/dnsmasq --no-daemon --port="$dns_port" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
    --no-hosts --conf-file=/dev/null --pid-file= --user="$(id -un)" --local-ttl=3600 \
    --synth-domain=bench.example,1.0.0.0,223.255.255.255,ip- >"$work/dnsmasq.log" 2>&1 &
  dns_pid=$!
  # A timeout that valgrind's pace never reaches: the first pass is answered, not cut short.
  KORVEL_ARGS="${KORVEL_ARGS:-} -reverse-dns -dns-server 127.0.0.1:$dns_port -reverse-dns-timeout 10s"
fi

cat >"$work/client.py" <<'PY'
import ipaddress, random, socket, sys, time
port, count, path, agent, extra = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
rng, addrs, seen = random.Random(42), [], set()
while len(addrs) < 1030:
    a = ipaddress.IPv4Address(rng.getrandbits(32))
    if a.is_global and not a.is_multicast and a not in seen:
        seen.add(a)
        addrs.append(str(a))
deadline = time.monotonic() + 120
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("bench: korvel did not start")
        time.sleep(0.2)
buf = b""
for i in range(count):
    s.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\nUser-Agent: %s\r\n%sX-Real-IP: %s\r\n\r\n"
               % (path, agent, extra, addrs[i % len(addrs)])).encode())
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode("latin-1").lower()
            length = int(head.split("content-length:")[1].split("\r\n")[0])
            if len(buf) >= end + 4 + length:
                if not head.startswith("http/1.1 200"):
                    sys.exit("bench: answer " + head.split("\r\n")[0])
                buf = buf[end + 4 + length:]
                break
        more = s.recv(65536)
        if not more:
            sys.exit("bench: korvel closed the connection")
        buf += more
s.close()
PY

# count N PATH AGENT HEADERS SCENARIO: the whole-process instruction count of korvel serving N
# requests.
count() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" "$KORVEL" -geoip2-city data/GeoLite2-City.mmdb \
    -geoip2-asn data/GeoLite2-ASN.mmdb -bind "127.0.0.1:$port" -trusted-header X-Real-IP ${KORVEL_ARGS:-} \
    >/dev/null 2>"$work/korvel.err" &
  pid=$!
  python3 "$work/client.py" "$port" "$1" "$2" "$3" "$4"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
  local out=("$work"/out.*)  # the one run's, removed below
  callgrind_annotate "${out[0]}" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'
  [[ -z ${KEEP:-} ]] || cp "${out[0]}" "$KEEP/$5.$1.out"
  rm -f "$work"/out.*
}

scenarios=("$@")
((${#scenarios[@]})) || scenarios=(root json page)
printf '%-9s %14s\n' scenario "instr/request"
for s in "${scenarios[@]}"; do
  case $s in
    root) path=/ agent=curl/8.4.0 headers="" ;;
    json) path=/json agent=curl/8.4.0 headers="" ;;
    json-lang) path=/json agent=curl/8.4.0 headers=$'Accept-Language: de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7\r\n' ;;
    page)
      path=/ agent="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
      headers=$'Accept: text/html\r\nAccept-Language: en\r\n'
      ;;
    *) echo "bench: unknown scenario $s (root, json, json-lang, page)" >&2; exit 2 ;;
  esac
  a=$(count "$N1" "$path" "$agent" "$headers" "$s")
  b=$(count "$N2" "$path" "$agent" "$headers" "$s")
  printf '%-9s %14d\n' "$s" $(((b - a) / (N2 - N1)))
done
