#!/usr/bin/env bash
# Builds link_fuzzer with clang into build-fuzz/ and fuzzes for the given
# number of seconds (default 600) with at most 4 processes (FUZZ_JOBS).
# Findings go to build-fuzz/crashes/, the growing corpus to build-fuzz/corpus_run/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-600}"
jobs="${FUZZ_JOBS:-4}"

cmake -S "$root/tools/fuzz" -B "$out" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" -j"${BUILD_JOBS:-4}"
[ -d "$out/corpus" ] || python3 "$root/tools/fuzz/make_corpus.py" "$out/corpus"
mkdir -p "$out/corpus_run" "$out/crashes" "$out/tmp"

# Every path absolute: each run works in a scratch folder of its own.
cd "$out"
TMPDIR="$out/tmp" SKARN_FUZZ_CONSISTENCY=1 "$out/bin/link_fuzzer" \
  -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -max_len=16384 -use_value_profile=1 -dict="$root/tools/fuzz/skarn.dict" -artifact_prefix="$out/crashes/" \
  "$out/corpus_run" "$out/corpus"
