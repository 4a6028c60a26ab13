#!/usr/bin/env bash
# Builds the Windows platform layer and the process runner with the MinGW
# cross compiler and runs tests/windows/platform_check.exe under Wine.
# Needs: apt-get install g++-mingw-w64-x86-64-posix wine
# Usage: scripts/check-windows-platform.sh [output directory]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-windows-check}
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++-posix
# nlohmann/json is header-only: the Debian copy serves the cross compiler too.
mkdir -p "$out/include"
ln -sfn /usr/include/nlohmann "$out/include/nlohmann"
flags=(-std=c++23 -O1 -Wall -Wextra -Wpedantic -I"$root/src" -I"$out/include" -DNOMINMAX -DWIN32_LEAN_AND_MEAN
       -static -static-libgcc -static-libstdc++)

# Every Windows implementation file must compile on its own.
for f in "$root"/src/platform/*_windows.cpp; do
  "$cxx" "${flags[@]}" -fsyntax-only "$f"
done

"$cxx" "${flags[@]}" -o "$out/argv_echo.exe" "$root/tests/windows/argv_echo.cpp" -lshell32
"$cxx" "${flags[@]}" -o "$out/platform_check.exe" "$root/tests/windows/platform_check.cpp" \
  "$root"/src/platform/*_windows.cpp "$root/src/platform/command_line.cpp" \
  "$root"/src/platform/*_common.cpp "$root/src/process/runner.cpp" \
  "$root/src/process/line_splitter.cpp" -lws2_32

export WINEPREFIX=${WINEPREFIX:-$out/wineprefix}
export WINEDEBUG=-all
cd "$out"
wine platform_check.exe 'Z:'"$(echo "$out/argv_echo.exe" | tr / '\\')"
