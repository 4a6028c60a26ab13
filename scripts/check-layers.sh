#!/usr/bin/env bash
# Checks the shape of src/: which folder may include which (the table below,
# a graph without cycles), that only the libcurl transport includes libcurl's
# header, and that only the platform layer (and the WinHTTP transport)
# includes operating-system headers.
# Prints every breach and fails when there is one. Run by `make lint`.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each folder and the folders it may include besides itself. Tests beside the
# code may also include tests/support ("support/").
declare -A allowed=(
  [common]=""
  [platform]="common"
  [logger]="common platform"
  [http]="common"
  [api]="common http"
  [catalog]="common"
  [process]="common platform"
  [steps]="common platform http api catalog process"
  [run]="common http api catalog steps"
  [page]=""
  [journal]="common platform logger catalog run"
  [preflight]="common platform http api catalog process steps run"
  [server]="common platform logger http api catalog run page journal preflight"
  [entry]="common platform logger http api catalog steps run page journal server"
)

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# The table itself must have no cycle.
pairs=""
for folder in "${!allowed[@]}"; do
  pairs+="$folder $folder"$'\n'
  for dep in ${allowed[$folder]}; do pairs+="$dep $folder"$'\n'; done
done
if ! printf '%s' "$pairs" | tsort >/dev/null 2>&1; then fail "scripts/check-layers.sh: the table of allowed includes has a cycle"; fi

for dir in src/*/; do
  folder=$(basename "$dir")
  if [ -z "${allowed[$folder]+set}" ]; then
    fail "src/$folder: not in the table of scripts/check-layers.sh"
    continue
  fi
  for file in "$dir"*.h "$dir"*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r target; do
      to=${target%%/*}
      [ "$to" = "$folder" ] && continue
      case " ${allowed[$folder]} " in *" $to "*) continue ;; esac
      if [ "$to" = support ] && [[ "$file" == *_test.cpp ]]; then continue; fi
      fail "$file includes \"$target\": src/$folder may not include src/$to"
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
  done
done

# libcurl stays behind the transport.
while IFS= read -r file; do
  [ "$file" = src/http/transport_curl.cpp ] && continue
  fail "$file includes <curl/curl.h>: only src/http/transport_curl.cpp may"
done < <(grep -rlE '#[[:space:]]*include[[:space:]]*<curl/' src tests bench demo || true)

# Operating-system headers stay in the platform layer. The one exception is
# the WinHTTP transport, which is itself built on an operating-system
# interface (src/http/README.md).
os_headers='<(windows|winsock2|ws2tcpip|shellapi|bcrypt|wincrypt|winhttp|unistd|fcntl|spawn|dirent|pwd|signal|poll|netdb|termios)\.h>|<sys/|<arpa/|<netinet/'
while IFS= read -r file; do
  [ "$file" = src/http/transport_winhttp.cpp ] && continue
  fail "$file includes an operating-system header: only src/platform (and src/http/transport_winhttp.cpp) may"
done < <(grep -rlE "#[[:space:]]*include[[:space:]]*($os_headers)" src --include='*.h' --include='*.cpp' |
           grep -v '^src/platform/' || true)

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures problem(s)"
  exit 1
fi
echo "check-layers: folders, libcurl and operating-system headers as they should be"
