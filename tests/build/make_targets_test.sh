#!/usr/bin/env bash
# Checks what `make run` and `make test` install and build, without running
# either: the package sets printed by the installer and the commands make would
# run (make -n).
set -uo pipefail
root=${1:?usage: make_targets_test.sh SOURCE_DIR}
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has_line() { grep -qx -- "$2" <<<"$1"; }
lacks_line() { ! grep -qx -- "$2" <<<"$1"; }

run_set=$(bash "$root/scripts/install-deps.sh" run --print)
test_set=$(bash "$root/scripts/install-deps.sh" test --print)
check "the run set lists packages" test -n "$run_set"
for p in cmake libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev; do
  check "run set has $p" has_line "$run_set" "$p"
  check "test set has $p" has_line "$test_set" "$p"
done
for p in chromium fonts-noto-color-emoji libgtest-dev libgmock-dev wine; do
  check "run set lacks $p" lacks_line "$run_set" "$p"
  check "test set has $p" has_line "$test_set" "$p"
done
check "no set has libbenchmark-dev" lacks_line "$test_set" libbenchmark-dev

fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
run_plan=$(make -n -C "$root" run BUILD_DIR="$fresh/b" 2>&1)
check "make run installs only the run set" grep -q -- "install-deps.sh run" <<<"$run_plan"
check "make run configures a new tree without tests" grep -q -- "-DVELMO_BUILD_TESTS=OFF" <<<"$run_plan"
check "make run builds only the programs it starts" \
  grep -q -- "--build $fresh/b --target velmo-demo-platform velmo-setup-demo" <<<"$run_plan"
check "make run builds nothing else" bash -c '! grep -E -- "--build [^ ]+\$" <<<"$1"' _ "$run_plan"

test_plan=$(make -n -C "$root" build BUILD_DIR="$fresh/b" 2>&1)
check "make test installs the test set" grep -q -- "install-deps.sh test" <<<"$test_plan"
check "make test turns the tests on" grep -q -- "-DVELMO_BUILD_TESTS=ON" <<<"$test_plan"
check "make test builds everything" grep -qE -- "--build $fresh/b\$" <<<"$test_plan"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
