#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: packages already
# installed are skipped, and apt is not touched at all when nothing is missing.
#
# usage: scripts/install-deps.sh [run|test] [--print]
#   run    what building and running the wizard and the demo platform need
#   test   that, plus what the tests, benchmarks and checks add (the default)
#   --print  list the packages of the set, one a line, and install nothing
set -euo pipefail

set_name=test
print=0
for arg in "$@"; do
  case "$arg" in
    run | test) set_name=$arg ;;
    --print) print=1 ;;
    *) echo "usage: $0 [run|test] [--print]" >&2; exit 2 ;;
  esac
done

run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev libfmt-dev
  zlib1g-dev libbrotli-dev
)

test_packages=(
  libgtest-dev libgmock-dev
  # browser tests of the page
  chromium fonts-noto-color-emoji
  # lint, thread-safety analysis, fuzzing and sanitizer runtimes
  clang-16 clang-tidy-16 libclang-rt-16-dev
  # the Windows cross build and its tests under Wine
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  # signing the Windows program (Authenticode) and the throw-away certificate
  # its check signs with; Debian 12 offers osslsigncode 2.5, backports 2.9:
  # both serve
  osslsigncode openssl
  # benchmarks that compare with a plain web server
  nginx-light
)

packages=("${run_packages[@]}")
[ "$set_name" = test ] && packages+=("${test_packages[@]}")

if [ "$print" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# Node.js may come from another packaging that bundles npm; only ask Debian for
# it when the commands are missing. Only the browser tests need it.
if [ "$set_name" = test ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
