#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a given time, each from its
# committed seed corpus (tests/fuzz/corpus/<target>/) plus a working corpus of
# its own in the build directory, and prints the executions per target.
# Stops after the batch in which a target finds a fault; its input is saved as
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
# Each target runs on one core; FUZZ_JOBS of them (default: the number of
# cores) run side by side.
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}

run_target() {
  local t=$1
  local binary="$build/tests/fuzz/${t}_fuzz"
  local work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  # A slow input is a finding too: substitution and parsing must stay fast.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "$root/tests/fuzz/corpus/$t" \
    >"$build/fuzz-artifacts/$t.log" 2>&1
}

summary=()
failed=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for t in "${batch[@]}"; do
    echo "== $t: ${seconds}s"
    run_target "$t" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    t=${batch[$j]}
    log="$build/fuzz-artifacts/$t.log"
    if ! wait "${pids[$j]}"; then
      tail -n 60 "$log"
      echo "fuzz target $t found a fault (log: $log)" >&2
      failed+=("$t")
      continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    summary+=("$t: ${runs:-?} executions in ${seconds}s")
  done
  [ ${#failed[@]} -eq 0 ] || exit 1
done
printf '%s\n' "${summary[@]}"
