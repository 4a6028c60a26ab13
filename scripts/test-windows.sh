#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: the C++ suite (velmo_tests.exe),
# then the end-to-end smoke test of velmo-setup.exe against the Linux demo
# platform; then, without Wine, the checks of the program as it is shipped
# (signature, resources, package: tests/windows/trust.test.mjs). Wine runs with
# a private prefix in the Windows build tree, made on first use (about 10 s),
# and without its debug output.
#
# usage: scripts/test-windows.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR [gtest options…]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:?usage: test-windows.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR}" && pwd)
linux=$(cd "${2:?usage: test-windows.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR}" && pwd)
shift 2

export WINEPREFIX=${WINEPREFIX:-$win/wineprefix}
export WINEDEBUG=-all
# Proxies of the machine running the tests have no business in them.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# Wine's own processes (wineserver and services) end with this script.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi

start=$(date +%s)
echo "== C++ suite under Wine"
(cd "$win/tests" && wine velmo_tests.exe "$@")
echo "== C++ suite under Wine: $(($(date +%s) - start)) s"

start=$(date +%s)
echo "== Smoke test: velmo-setup.exe under Wine against the demo platform"
VELMO_SETUP_EXE="$win/velmo-setup.exe" VELMO_PWSH_STANDIN="$win/tests/pwsh_standin.exe" \
  VELMO_DEMO_PLATFORM="$linux/demo/velmo-demo-platform" \
  node --test "$root/tests/windows/smoke.test.mjs"
echo "== Smoke test: $(($(date +%s) - start)) s"

start=$(date +%s)
echo "== velmo-setup.exe: signature, version information, manifest, icon and package"
VELMO_WINDOWS_BUILD="$win" node --test "$root/tests/windows/trust.test.mjs"
echo "== velmo-setup.exe checks: $(($(date +%s) - start)) s"
