#!/usr/bin/env bash
# The daemon's gRPC server side by side with a synchronous grpc++ server (bench/grpc_reference_server.cpp), in one
# run: unary calls of a cheap method (robotc.RobotController/GetVelocityFactor, which reads the latest status
# snapshot) on loopback, at 1 connection and at 64 connections with one call in flight on each; calls/s and the
# p50/p99 of the call time (request sent to response ended), pooled over alternating rounds so that both servers
# see the same share of the machine's noise. The daemon runs in simulation-only mode (public service on 5181);
# both servers answer the same reply bytes (checked with python3-grpcio before measuring). The load comes from
# h2load (nghttp2-client) for both.
# Runs in a network namespace of its own (as root) so that no other daemon's port is in the way.
#   bench/grpc_compare.sh [build dir]      (default: build/release)
# The reference is built with the release preset and -DORVIK_BENCH_GRPCPP=ON once scripts/setup --bench has
# installed grpc++:
#   cmake --preset release -DORVIK_BENCH_GRPCPP=ON && cmake --build --preset release -j 2 --target orvikd grpcpp_reference_server
# Settings (environment): ORVIK_BENCH_SECONDS per round and server (default 5), ORVIK_BENCH_ROUNDS (default 3),
# ORVIK_BENCH_H2LOAD_THREADS for many connections (default 2), ORVIK_BENCH_CONNECTIONS (default "1 64"),
# ORVIK_BENCH_REQUEST_BYTES: each request an upload of this many bytes (google.protobuf.Empty carrying an unknown
# field, which both servers parse and skip; default 0, the empty request), e.g. 1048576 with
# ORVIK_BENCH_CONNECTIONS=1 for the rate of a large upload on a connection of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/side_by_side.sh
side_by_side_netns "$0" "$@"

build=${1:-build/release}
orvikd=$build/daemon/orvikd
reference=$build/bench/grpcpp_reference_server
for f in "$orvikd" "$reference"; do
  [[ -x "$f" ]] || { echo "missing $f: see the head of $0 for how to build it"; exit 1; }
done
command -v h2load >/dev/null || { echo "needs h2load (scripts/setup installs it)"; exit 1; }
seconds=${ORVIK_BENCH_SECONDS:-5}
rounds=${ORVIK_BENCH_ROUNDS:-3}
threads=${ORVIK_BENCH_H2LOAD_THREADS:-2}
request_bytes=${ORVIK_BENCH_REQUEST_BYTES:-0}
path=/robotc.RobotController/GetVelocityFactor
orvik_port=5181
ref_port=50051

side_by_side_start "$orvikd" "$reference" $ref_port

# The request message: empty, or one unknown length-delimited field (number 15) filling $request_bytes bytes.
/usr/bin/python3 -I - "$request_bytes" "$tmp/message" <<'PY'
import sys
size, out = int(sys.argv[1]), sys.argv[2]

def varint(v):
    b = bytearray()
    while True:
        b.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
        v >>= 7
        if not v:
            return bytes(b)

body = b""
if size > 0:
    # The tag (0x7a), the payload's length, the payload: as many length bytes as the payload that is left needs.
    payload = next((n for n in range(size - 2, size - 7, -1) if n >= 0 and 1 + len(varint(n)) + n == size), None)
    if payload is None:
        sys.exit(f"no message of {size} bytes")
    body = b"\x7a" + varint(payload) + b"x" * payload
open(out, "wb").write(body)
PY

# The reply bytes of one call (hex), once the server answers; fails after 60 s.
reply_of() {
  # Debian's python3-grpcio; -I keeps the grpc/ folder of this tree off the module path.
  /usr/bin/python3 -I - "$1" "$path" "$tmp/message" <<'PY'
import sys, time
import grpc
port, path, message = sys.argv[1], sys.argv[2], open(sys.argv[3], "rb").read()
channel = grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.enable_http_proxy", 0)])
call = channel.unary_unary(path)  # bytes in, bytes out
end = time.monotonic() + 60
while True:
    try:
        print(call(message, timeout=5).hex())
        break
    except grpc.RpcError as e:
        if e.code() != grpc.StatusCode.UNAVAILABLE or time.monotonic() > end:
            sys.exit(f"port {port}: {e.code()} {e.details()}")
        time.sleep(0.2)
PY
}
orvik_reply=$(reply_of "$orvik_port")
ref_reply=$(reply_of "$ref_port")
if [[ "$orvik_reply" != "$ref_reply" ]]; then
  echo "the servers answer different replies: orvikd $orvik_reply, grpc++ $ref_reply"
  exit 1
fi

# The request, framed.
/usr/bin/python3 -I -c 'import sys; m = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(b"\0" + len(m).to_bytes(4, "big") + m)' "$tmp/message" "$tmp/request"
# One round: h2load for $seconds against <port> with <connections>, its per-call log appended to <log>;
# prints the calls that succeeded and those that did not.
round() {  # <port> <connections> <log>
  local port=$1 c=$2 log=$3 t=1 out
  ((c > 1)) && t=$threads
  out=$(h2load -c "$c" -m 1 -t "$t" -D "$seconds" --warm-up-time=1 -d "$tmp/request" \
          -H 'content-type: application/grpc' -H 'te: trailers' --log-file="$tmp/round.log" \
          "http://127.0.0.1:$port$path" 2>&1)
  cat "$tmp/round.log" >> "$log"
  local ok failed
  ok=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")
  failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' <<<"$out")
  echo "${ok:-0} ${failed:-?}"
}
# calls/s, p50 and p99 in microseconds of the pooled per-call log (HTTP 200 rows only).
summary() {  # <log> <calls> <seconds>
  awk -F'\t' '$2 == 200 { print $3 }' "$1" | sort -n | awk -v calls="$2" -v secs="$3" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "0 - -"; exit }
      p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]
      printf "%.0f %d %d\n", calls / secs, p50, p99
    }'
}

side_by_side_table "grpc++" "$orvik_port" "$ref_port" ${ORVIK_BENCH_CONNECTIONS:-1 64}
if ((request_bytes > 0)); then
  echo "(each call uploads $request_bytes bytes: MiB/s = calls/s x $(awk -v b="$request_bytes" 'BEGIN { printf "%.4f", b / 1048576 }'))"
fi
