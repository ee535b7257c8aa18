#!/bin/sh
# scripts/with-empty-data: the command sees an empty /data of its own, its status is kept, and anything it leaves
# under /data fails the run with the path listed; the machine's /data is as it was. Skipped (77) where the
# script cannot replace /data (not root, no unshare).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
run=$src/scripts/with-empty-data
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
before=$(ls -A /data 2>&1 || true)

if "$run" sh -c 'test -z "$(ls -A /data)"' 2> "$tmp/err"; then :; else
  echo "the command did not see an empty /data:"; cat "$tmp/err"; exit 1
fi
if grep -q '^note:' "$tmp/err"; then echo "skipped: $(cat "$tmp/err")"; exit 77; fi

status=0
"$run" sh -c 'exit 3' 2> "$tmp/err" || status=$?
[ "$status" = 3 ] || { echo "the command's status 3 came back as $status"; cat "$tmp/err"; exit 1; }

status=0
"$run" sh -c 'mkdir -p /data/data/rc && echo 1 > /data/data/rc/pos.dat' 2> "$tmp/err" || status=$?
[ "$status" != 0 ] || { echo "a file left under /data did not fail the run"; exit 1; }
grep -q '^  /data/data/rc/pos.dat$' "$tmp/err" || { echo "the file left was not listed:"; cat "$tmp/err"; exit 1; }

after=$(ls -A /data 2>&1 || true)
[ "$before" = "$after" ] || { echo "the machine's /data changed: '$before' before, '$after' after"; exit 1; }
echo ok
