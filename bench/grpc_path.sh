#!/usr/bin/env bash
# Where one connection's unary call spends its time, for the daemon and for the grpc++ reference server of
# bench/grpc_compare.sh (same build, same call, same h2load load): per call, the context switches of the server's
# threads (/proc/<pid>/task/*/status), the CPU time of the server (/proc/<pid>/stat) and the system calls by name
# (strace -c -f; its own cost slows the calls, the counts stay).
# Runs in a network namespace of its own, as root.
#   bench/grpc_path.sh [build dir]      (default: build/release)
# Settings (environment): ORVIK_BENCH_CALLS per measurement (default 20000), ORVIK_BENCH_CONNECTIONS (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/side_by_side.sh
side_by_side_netns "$0" "$@"

build=${1:-build/release}
orvikd=$build/daemon/orvikd
reference=$build/bench/grpcpp_reference_server
for f in "$orvikd" "$reference"; do
  [[ -x "$f" ]] || { echo "missing $f: see the head of bench/grpc_compare.sh for how to build it"; exit 1; }
done
calls=${ORVIK_BENCH_CALLS:-20000}
conns=${ORVIK_BENCH_CONNECTIONS:-1}
path=/robotc.RobotController/GetVelocityFactor

side_by_side_start "$orvikd" "$reference" 50051
printf '\0\0\0\0\0' > "$tmp/request"

load() {  # <port> <calls>
  h2load -c "$conns" -m 1 -t 1 -n "$2" -d "$tmp/request" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$1$path" 2>&1 | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p'
}
# Waits until the port answers calls.
ready() {
  for _ in $(seq 1 300); do
    [[ "$(load "$1" 1)" == 1 ]] && return 0
    sleep 0.2
  done
  echo "port $1 does not answer"; exit 1
}
cpu() {  # <pid>: user + system time of the process, in clock ticks
  awk '{ print $14 + $15 }' /proc/"$1"/stat
}
switches() {  # <pid>: voluntary + involuntary context switches of all its threads
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n }'
}

for entry in "orvikd $daemon_pid 5181" "grpc++ $ref_pid 50051"; do
  read -r name pid port <<<"$entry"
  ready "$port"
  load "$port" "$calls" >/dev/null  # warm-up
  echo "== $name ($conns connection(s), $calls calls; load: $(cut -d' ' -f1-3 /proc/loadavg))"
  before=$(switches "$pid"); cpu_before=$(cpu "$pid"); start=$(date +%s.%N)
  ok=$(load "$port" "$calls")
  after=$(switches "$pid"); cpu_after=$(cpu "$pid"); end=$(date +%s.%N)
  awk -v a="$before" -v b="$after" -v c="$cpu_before" -v d="$cpu_after" -v s="$start" -v e="$end" -v n="$ok" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN {
      printf "calls/s: %.0f\ncontext switches per call: %.2f\nCPU time per call: %.1f us\n", n / (e - s), (b - a) / n,
        (d - c) / hz * 1e6 / n }'
  if command -v strace >/dev/null; then
    strace_calls=$((calls / 4))
    strace -q -c -f -p "$pid" -o "$tmp/strace.txt" 2>/dev/null &
    strace_pid=$!
    sleep 0.5
    ok=$(load "$port" "$strace_calls")
    kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
    awk -v n="$ok" 'NF >= 5 && $4 ~ /^[0-9]+$/ && $NF != "total" {
      printf "syscall %-16s per call: %.2f\n", $NF, $4 / n }' \
      "$tmp/strace.txt" | sort -k5 -rn | head -12
  fi
done
