#!/usr/bin/env bash
# Installs what is missing (tools/setup.sh), builds everything and runs every
# test. Usage: tools/test.sh [BUILD_DIR [CMAKE_OPTION...]] (default: build,
# RelWithDebInfo). Prints the reason of every skipped test, then one line
# "N passed, N failed, N skipped", which it also writes to
# BUILD_DIR/test-summary. Fails when a test fails, and under CI=true also
# when one is skipped (a suite whose tools are missing tests nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
jobs=${JOBS:-$(nproc)}
if [ $# -eq 0 ]; then
  set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

rm -f "$build/test-summary"
tools/setup.sh
cmake -S . -B "$build" -DSKARN_WERROR=ON "$@"
cmake --build "$build" -j"$jobs"

junit=$(realpath -m "$build/test-results.xml")
rm -f "$junit"
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --output-junit "$junit" ||
  ctest_status=$?
if [ ! -f "$junit" ]; then
  echo "test: ctest wrote no results (status $ctest_status)" >&2
  exit 1
fi

# Counts from the summary element; the reasons from the skipped tests' output.
count() { sed -n "s/.*[[:space:]]$1=\"\([0-9]*\)\".*/\1/p" "$junit" | head -1; }
total=$(count tests)
failed=$(count failures)
skipped=$(count skipped)
passed=$((total - failed - skipped))
awk '
  /<testcase / { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
                 notrun = ($0 ~ /status="notrun"/) }
  notrun && /SKIPPED:/ { line = $0; sub(/.*SKIPPED: */, "", line); sub(/ *\*\*\* *$/, "", line)
                         gsub(/&lt;/, "<", line); gsub(/&gt;/, ">", line); gsub(/&amp;/, "\\&", line)
                         print "skipped " name ": " line }
' "$junit"
if [ "${CI:-}" = true ] && [ "$skipped" -gt 0 ]; then
  echo "test: $skipped test(s) skipped under CI=true count as failed" >&2
  failed=$((failed + skipped))
  skipped=0
fi
echo "$passed passed, $failed failed, $skipped skipped" | tee "$build/test-summary"
[ "$failed" -eq 0 ] && [ "$ctest_status" -eq 0 ]
