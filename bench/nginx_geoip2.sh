# shellcheck shell=bash
# The nginx peer of the load benchmarks, sourced by bench/load.sh and bench/h2.sh:
# nginx with Debian's geoip2 module (libnginx-mod-http-geoip2) building the document
# of GET /json from the same two databases through X-Real-IP, beside the fixed
# answers the benchmarks compared with before. Benchmark-only: scripts/setup does not
# install the module; need_nginx_geoip2 says how to.

geoip2_module=/usr/lib/nginx/modules/ngx_http_geoip2_module.so

need_nginx_geoip2() {
  command -v nginx >/dev/null || { echo "bench: nginx is not installed (scripts/setup test)" >&2; exit 1; }
  [[ -f $geoip2_module ]] || {
    echo "bench: nginx's geoip2 module is not installed: apt-get install -y --no-install-recommends libnginx-mod-http-geoip2" >&2
    exit 1
  }
}

# write_nginx_conf DIR WORKERS CITY ASN PORT [TLS_PORT CRT KEY]: DIR/nginx.conf, its
# access log in DIR/logs/access.log (one write a line, or NGINX_LOG_BUFFER, e.g.
# "buffer=64k flush=100ms"). Locations:
#   /json        the document korvel's /json gives, from the databases (the ASN
#                organisation unescaped: nginx has no JSON escaping)
#   /json-fixed  a fixed body of the same size
#   /            the client address, as `return 200`
#   /page        a fixed page of the size of korvel's
write_nginx_conf() {
  local dir=$1 workers=$2 city=$3 asn=$4 port=$5 tls_port=${6:-} crt=${7:-} key=${8:-}
  local body400 page950 tls=""
  body400=$(/usr/bin/python3 -c 'print(("{\"ip\":\"203.0.113.7\",\"pad\":\"" + "x" * 400)[:398] + "\"}", end="")')
  page950=$(/usr/bin/python3 -c 'print(("<!DOCTYPE html><html><body><p>" + "x" * 950)[:936] + "</p></body></html>", end="")')
  [[ -z $tls_port ]] || tls="listen 127.0.0.1:$tls_port ssl http2; ssl_certificate $crt; ssl_certificate_key $key;"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
load_module $geoip2_module;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $dir/logs/access.log combined ${NGINX_LOG_BUFFER:-};
  # nginx closes a connection after 1,000 requests by default; korvel does not
  keepalive_requests 1000000000;
  geoip2 $(realpath "$city") {
    \$g_country source=\$http_x_real_ip country names en;
    \$g_country_code source=\$http_x_real_ip country iso_code;
    \$g_city source=\$http_x_real_ip city names en;
    \$g_latitude default=0 source=\$http_x_real_ip location latitude;
    \$g_longitude default=0 source=\$http_x_real_ip location longitude;
    \$g_postal source=\$http_x_real_ip postal code;
    \$g_time_zone source=\$http_x_real_ip location time_zone;
  }
  geoip2 $(realpath "$asn") {
    \$g_asn default=0 source=\$http_x_real_ip autonomous_system_number;
    \$g_asn_org source=\$http_x_real_ip autonomous_system_organization;
  }
  map \$http_x_real_ip \$g_ip_version { "~:" 6; default 4; }
  server {
    listen 127.0.0.1:$port;
    $tls
    location = / { default_type text/plain; return 200 "\$remote_addr"; }
    location = /json {
      default_type "application/json; charset=utf-8";
      return 200 '{"ip":"\$http_x_real_ip","ip_version":\$g_ip_version,"client_port":"\$remote_port","country":"\$g_country","country_code":"\$g_country_code","city":"\$g_city","latitude":\$g_latitude,"longitude":\$g_longitude,"postal_code":"\$g_postal","time_zone":"\$g_time_zone","asn":\$g_asn,"asn_organization":"\$g_asn_org","host":"\$http_host","headers":{"User-Agent":["\$http_user_agent"],"X-Real-Ip":["\$http_x_real_ip"]}}';
    }
    location = /json-fixed { default_type application/json; return 200 '$body400'; }
    location = /page { default_type text/html; return 200 '$page950'; }
  }
}
CONF
}
