# Shared by the scripts that measure the daemon side by side with a reference server (sourced, not run).
#   source bench/side_by_side.sh
#   side_by_side_netns "$0" "$@"                  re-runs the script in a network namespace of its own (as root)
#   side_by_side_start <orvikd> <reference> <port> starts the daemon (simulation only, fresh data root) and the
#                                                  reference on <port>; sets tmp, daemon_pid, ref_pid; both end
#                                                  and tmp is removed when the script exits
#   side_by_side_table <name> <orvik port> <ref port> <connections...>
#                                                  alternating rounds of `round` at each connection count, then
#                                                  the rate, p50 and p99 of each server (from `summary`) and
#                                                  their ratio; the script defines round and summary:
#     round <port> <connections> <log>    one round's per-call records appended to <log>; prints "<ok> <failed>"
#     summary <log> <calls> <seconds>     prints "<rate> <p50 us> <p99 us>"

side_by_side_netns() {
  if [[ "${ORVIK_BENCH_NETNS:-}" != 1 ]]; then
    exec unshare -n env ORVIK_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
  fi
}

side_by_side_cleanup() {
  [[ -n "${daemon_pid:-}" ]] && kill -INT "$daemon_pid" 2>/dev/null || true
  [[ -n "${ref_pid:-}" ]] && kill "$ref_pid" 2>/dev/null || true
  sleep 0.5
  rm -rf "$tmp"
}

side_by_side_start() {  # <orvikd> <reference> <reference port>
  tmp=$(mktemp -d)
  daemon_pid=""
  ref_pid=""
  trap side_by_side_cleanup EXIT
  mkdir -p "$tmp/root"
  ORVIK_ROOT=$tmp/root "$1" -s > "$tmp/orvikd.log" 2>&1 &
  daemon_pid=$!
  "$2" "$3" > "$tmp/reference.log" 2>&1 &
  ref_pid=$!
}

side_by_side_table() {  # <reference name> <orvik port> <reference port> <connections...>
  local name=$1 orvik_port=$2 ref_port=$3 c r ok failed
  shift 3
  printf '%-16s %-10s %12s %10s %10s %8s\n' "connections" "server" "calls/s" "p50 us" "p99 us" "failed"
  for c in "$@"; do
    : > "$tmp/orvik.log"
    : > "$tmp/ref.log"
    local orvik_calls=0 ref_calls=0 orvik_failed=0 ref_failed=0
    for ((r = 0; r < rounds; ++r)); do
      read -r ok failed < <(round "$orvik_port" "$c" "$tmp/orvik.log")
      orvik_calls=$((orvik_calls + ok)); orvik_failed=$((orvik_failed + ${failed/\?/0}))
      read -r ok failed < <(round "$ref_port" "$c" "$tmp/ref.log")
      ref_calls=$((ref_calls + ok)); ref_failed=$((ref_failed + ${failed/\?/0}))
    done
    local total=$((seconds * rounds)) a_rate a_p50 a_p99 b_rate b_p50 b_p99
    read -r a_rate a_p50 a_p99 < <(summary "$tmp/orvik.log" "$orvik_calls" "$total")
    read -r b_rate b_p50 b_p99 < <(summary "$tmp/ref.log" "$ref_calls" "$total")
    printf '%-16s %-10s %12s %10s %10s %8s\n' "$c" "orvikd" "$a_rate" "$a_p50" "$a_p99" "$orvik_failed"
    printf '%-16s %-10s %12s %10s %10s %8s\n' "$c" "$name" "$b_rate" "$b_p50" "$b_p99" "$ref_failed"
    printf '%-16s %-10s %12.2f %10.2f %10.2f\n' "$c" "ratio" \
      "$(awk -v a="$a_rate" -v b="$b_rate" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$a_p50" -v b="$b_p50" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$a_p99" -v b="$b_p99" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
  echo "(ratio: orvikd / $name; calls/s above 1 and latencies below 1 favour orvikd)"
}
