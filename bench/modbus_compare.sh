#!/usr/bin/env bash
# The daemon's Modbus TCP server side by side with a plain libmodbus server (bench/modbus_reference_server.c, one
# thread serving every connection through select()), in one run: reads of 10 holding registers (from 300, the
# connection's register block; all zero on both servers) by a libmodbus client (bench/modbus_load.c) at 1 and at
# 16 connections with one request in flight on each; requests/s and the p50/p99 of one read's time, pooled over
# alternating rounds so that both servers see the same share of the machine's noise. The daemon runs in
# simulation-only mode (Modbus on 3050); both servers' reply bytes are compared before measuring.
# Runs in a network namespace of its own (as root) so that no other daemon's port is in the way.
#   bench/modbus_compare.sh [build dir]      (default: build/release)
# Built with the release preset:
#   cmake --preset release && cmake --build --preset release -j 2 --target orvikd modbus_reference_server modbus_load
# Settings (environment): ORVIK_BENCH_SECONDS per round and server (default 5), ORVIK_BENCH_ROUNDS (default 3),
# ORVIK_BENCH_CONNECTIONS (default "1 16"), ORVIK_BENCH_ADDRESS (first register read, default 300),
# ORVIK_BENCH_ORVIKD (the daemon to run instead of the build's, e.g. an older build to compare).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/side_by_side.sh
side_by_side_netns "$0" "$@"

build=${1:-build/release}
orvikd=${ORVIK_BENCH_ORVIKD:-$build/daemon/orvikd}
reference=$build/bench/modbus_reference_server
load=$build/bench/modbus_load
for f in "$orvikd" "$reference" "$load"; do
  [[ -x "$f" ]] || { echo "missing $f: see the head of $0 for how to build it"; exit 1; }
done
seconds=${ORVIK_BENCH_SECONDS:-5}
rounds=${ORVIK_BENCH_ROUNDS:-3}
address=${ORVIK_BENCH_ADDRESS:-300}
orvik_port=3050
ref_port=1502

side_by_side_start "$orvikd" "$reference" $ref_port

orvik_reply=$("$load" "$orvik_port" check "$address")
ref_reply=$("$load" "$ref_port" check "$address")
if [[ "$orvik_reply" != "$ref_reply" ]]; then
  echo "the servers answer different replies: orvikd $orvik_reply, libmodbus $ref_reply"
  exit 1
fi

# One round against <port> with <connections>: the latency bins appended to <log>; prints the requests that
# succeeded and those that failed.
round() {  # <port> <connections> <log>
  "$load" "$1" "$2" "$seconds" "$address" > "$tmp/round.out"
  tail -n +2 "$tmp/round.out" >> "$3"
  sed -n '1s/^requests \([0-9]*\) failed \([0-9]*\)$/\1 \2/p' "$tmp/round.out"
}
# requests/s, p50 and p99 in microseconds of the pooled latency bins.
summary() {  # <log> <requests> <seconds>
  sort -n "$1" | awk -v calls="$2" -v secs="$3" '
    { us[NR] = $1; n[NR] = $2; total += $2 }
    END {
      if (total == 0) { print "0 - -"; exit }
      for (i = 1; i <= NR; ++i) {
        seen += n[i]
        if (p50 == "" && seen >= total * 0.50) p50 = us[i]
        if (p99 == "" && seen >= total * 0.99) p99 = us[i]
      }
      printf "%.0f %d %d\n", calls / secs, p50, p99
    }'
}

echo "load: $(uptime | sed 's/.*load average/load average/')"
side_by_side_table "libmodbus" "$orvik_port" "$ref_port" ${ORVIK_BENCH_CONNECTIONS:-1 16}
echo "load: $(uptime | sed 's/.*load average/load average/')"
