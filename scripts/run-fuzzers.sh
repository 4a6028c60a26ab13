#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a given time, each from its
# committed seed corpus (tests/fuzz/corpus/<target>/) plus a working corpus of
# its own in the build directory, and prints the executions per target.
# Stops at the first target that finds a fault; its input is saved as
# <build>/fuzz-artifacts/<target>-crash-… (or -leak-, -timeout-, -oom-).
#
# usage: scripts/run-fuzzers.sh <build dir> <seconds per target> [target…]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    targets+=("$name")
  done
fi

mkdir -p "$build/fuzz-artifacts"
# Readable stacks in the reports.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
summary=()
for t in "${targets[@]}"; do
  binary="$build/tests/fuzz/${t}_fuzz"
  seeds="$root/tests/fuzz/corpus/$t"
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz-artifacts/$t.log"
  echo "== $t: ${seconds}s"
  # A slow input is a finding too: substitution and parsing must stay fast.
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $t found a fault (log: $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$t: ${runs:-?} executions in ${seconds}s")
done
printf '%s\n' "${summary[@]}"
