#!/usr/bin/env bash
# The web server on port 3000 side by side with nginx from Debian, in one run: static file throughput over
# HTTP/1.1 and h2c (many connections), and the latency of one request at a time on one connection. Both
# servers serve ./deps/ui/dist (app.js, about 10 KB) with two worker threads or processes; the load comes from
# h2load (nghttp2-client). nginx runs with a configuration of this script's own in a temporary directory.
# The last line compares the two protocols on port 3000: h2c's mean latency over HTTP/1.1's. Goals: at least
# half of nginx's throughput, and h2c latency within twice HTTP/1.1's.
# Runs in a network namespace of its own (as root) so that no other daemon's port 3000 is in the way.
#   bench/web_static.sh [path/to/orvikd]      (default: build/release/daemon/orvikd)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${ORVIK_BENCH_NETNS:-}" != 1 ]]; then
  exec unshare -n env ORVIK_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

orvikd=${1:-build/release/daemon/orvikd}
for tool in nginx h2load; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
daemon_pid=""
cleanup() {
  [[ -n "$daemon_pid" ]] && kill -INT "$daemon_pid" 2>/dev/null || true
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$tmp"
}
trap cleanup EXIT

ui=$PWD/deps/ui/dist
cat > "$tmp/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
daemon on;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/javascript js; text/html html; text/css css; }
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server { listen 127.0.0.1:8080; root $ui; }
  # sendfile holds nginx's HTTP/2 replies back by a delayed ACK (about 40 ms a request): off for h2c.
  server { listen 127.0.0.1:8081 http2; root $ui; sendfile off; }
}
CONF
nginx -c "$tmp/nginx.conf" -e "$tmp/error.log"

mkdir -p "$tmp/root"
ORVIK_ROOT=$tmp/root "$orvikd" -s > "$tmp/orvikd.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/app.js && break
  sleep 0.1
done

# h2load's summary: "<req/s> <mean time per request>"
measure() {
  local out
  out=$(h2load "$@" 2>&1)
  local rps mean
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  mean=$(awk '/^time for request:/ {print $6}' <<<"$out")
  local failed
  failed=$(sed -n 's/.* \([0-9]*\) failed.*/\1/p' <<<"$out" | head -1)
  echo "$rps $mean ${failed:-?}"
}

printf '%-34s %14s %14s %8s\n' "case" "orvikd" "nginx" "ratio"
row() {  # <label> <orvik args> <nginx args>; ratio of req/s
  local label=$1 a b
  a=($(measure $2))
  b=($(measure $3))
  printf '%-34s %9s req/s %9s req/s %7.2f   (mean %s / %s, failed %s / %s)\n' "$label" "${a[0]}" "${b[0]}" \
    "$(awk -v a="${a[0]}" -v b="${b[0]}" 'BEGIN { print (b > 0 ? a / b : 0) }')" "${a[1]}" "${b[1]}" "${a[2]}" "${b[2]}"
  orvik_mean=${a[1]}
}
# h2load's time with its unit ("175us", "2.19ms", "1.2s") in microseconds.
micros() {
  awk -v t="$1" 'BEGIN { v = t + 0; u = t; sub(/^[0-9.]+/, "", u);
    print (u == "ms" ? v * 1000 : (u == "s" ? v * 1000000 : v)) }'
}
n=${ORVIK_BENCH_REQUESTS:-50000}
row "HTTP/1.1, 32 connections" "--h1 -n $n -c 32 -t 2 http://127.0.0.1:3000/app.js" \
    "--h1 -n $n -c 32 -t 2 http://127.0.0.1:8080/app.js"
row "h2c, 32 connections, 1 stream" "-n $n -c 32 -t 2 -m 1 http://127.0.0.1:3000/app.js" \
    "-n $n -c 32 -t 2 -m 1 http://127.0.0.1:8081/app.js"
row "h2c, 32 connections, 8 streams" "-n $n -c 32 -t 2 -m 8 http://127.0.0.1:3000/app.js" \
    "-n $n -c 32 -t 2 -m 8 http://127.0.0.1:8081/app.js"
row "HTTP/1.1, 1 connection (latency)" "--h1 -n 2000 -c 1 http://127.0.0.1:3000/app.js" \
    "--h1 -n 2000 -c 1 http://127.0.0.1:8080/app.js"
h1_mean=$orvik_mean
row "h2c, 1 connection (latency)" "-n 2000 -c 1 -m 1 http://127.0.0.1:3000/app.js" \
    "-n 2000 -c 1 -m 1 http://127.0.0.1:8081/app.js"
printf 'port 3000, h2c latency / HTTP/1.1 latency: %.2f (%s / %s)\n' \
  "$(awk -v a="$(micros "$orvik_mean")" -v b="$(micros "$h1_mean")" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
  "$orvik_mean" "$h1_mean"
