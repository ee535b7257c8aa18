#!/bin/sh
# scripts/test builds what the tests run, then runs the tests while the rest builds: a failure of either fails the
# run, the tests run when only the rest fails to build, and nothing runs after a failed build of what they run.
# Runs copies of the script in a scratch tree whose setup, cmake, ctest and with-empty-data only record their calls.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$src/scripts/test" "$tmp/tree/scripts/test"
printf '#!/bin/sh\n' > "$tmp/tree/scripts/setup"
# with-empty-data runs its command as is; cmake and ctest fail as the variable FAIL says
# ("tested": the build of orvik_tested, "rest": the plain build, "ctest": the tests).
printf '#!/bin/sh\n"$@"\n' > "$tmp/tree/scripts/with-empty-data"
cat > "$tmp/bin/cmake" <<EOS
#!/bin/sh
echo "cmake \$*" >> "$tmp/calls"
case "\$*" in
  *--target\ orvik_tested*) [ "\$FAIL" != tested ] ;;
  --build*) sleep 1; echo "the rest's compile error"; [ "\$FAIL" != rest ] ;;
esac
EOS
cat > "$tmp/bin/ctest" <<EOS
#!/bin/sh
echo "ctest \$*" >> "$tmp/calls"
[ "\$FAIL" != ctest ]
EOS
chmod +x "$tmp/tree/scripts/"* "$tmp/bin/"*

# run <FAIL> <expected status: 0 or 1>: runs the copy, checks its status; the calls are in $tmp/calls.
run() {
  rm -f "$tmp/calls"
  status=0
  FAIL=$1 PATH="$tmp/bin:$PATH" "$tmp/tree/scripts/test" > "$tmp/out" 2>&1 || status=$?
  if { [ "$2" = 0 ] && [ "$status" != 0 ]; } || { [ "$2" = 1 ] && [ "$status" = 0 ]; }; then
    echo "with $1 failing, scripts/test exited with $status; output:"; cat "$tmp/out"; cat "$tmp/calls"; exit 1
  fi
}

run none 0
grep -q '^cmake --build --preset ci -j [0-9]* --target orvik_tested$' "$tmp/calls" || { cat "$tmp/calls"; exit 1; }
grep -q '^cmake --build --preset ci -j [0-9]*$' "$tmp/calls" || { echo "the rest was not built"; cat "$tmp/calls"; exit 1; }
grep -q '^ctest ' "$tmp/calls" || { echo "no tests ran"; exit 1; }

run rest 1
grep -q '^ctest ' "$tmp/calls" || { echo "the tests did not run beside the failed build"; cat "$tmp/calls"; exit 1; }
grep -q "the rest's compile error" "$tmp/out" || { echo "the failed build's messages were not shown"; cat "$tmp/out"; exit 1; }

run ctest 1

run tested 1
if grep -q '^ctest \|^cmake --build --preset ci -j [0-9]*$' "$tmp/calls"; then
  echo "scripts/test went on past a failed build of what the tests run:"; cat "$tmp/calls"; exit 1
fi
echo ok
