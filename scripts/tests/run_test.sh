#!/bin/sh
# scripts/run installs the build's packages (scripts/setup) before it configures or builds anything. Runs a copy
# of the script in a scratch tree whose setup and cmake only record that they were called.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$src/scripts/run" "$tmp/tree/scripts/run"
cat > "$tmp/tree/scripts/setup" <<EOS
#!/bin/sh
echo setup >> "$tmp/calls"
EOS
cat > "$tmp/bin/cmake" <<EOS
#!/bin/sh
echo "cmake \$*" >> "$tmp/calls"
exit 3
EOS
chmod +x "$tmp/tree/scripts/run" "$tmp/tree/scripts/setup" "$tmp/bin/cmake"
if PATH="$tmp/bin:$PATH" "$tmp/tree/scripts/run" > "$tmp/out" 2>&1; then
  echo "scripts/run went on past a failed build"; cat "$tmp/out"; exit 1
fi
first=$(head -n 1 "$tmp/calls" 2>/dev/null || true)
if [ "$first" != "setup" ]; then
  echo "scripts/run did not run scripts/setup first; calls:"; cat "$tmp/calls" 2>/dev/null || true; exit 1
fi
grep -q '^cmake ' "$tmp/calls" || { echo "scripts/run did not build after setup"; cat "$tmp/calls"; exit 1; }
echo ok
