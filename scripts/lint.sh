#!/usr/bin/env bash
# The project's static checks (`make lint`):
#  1. the shape of src/ (scripts/check-layers.sh);
#  2. clang-tidy-16 over every source file of the build, with .clang-tidy's
#     checks (the naming convention among them), through a compile database
#     made for clang-16, and in the same pass clang's thread-safety analysis
#     as errors, which checks the GUARDED_BY annotations of common/mutex.h;
#  3. clang-tidy-16 over the Windows files (the platform layer, the WinHTTP
#     transport and the Windows tests), parsed as MinGW code (skipped, with a note, when the
#     MinGW headers are not installed).
# Usage: scripts/lint.sh [build directory]   (default build-lint)
# Needs: clang-16 clang-tidy-16 (and cmake, ninja as the build does).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-lint}
jobs=${LINT_JOBS:-2}
cd "$root"

for tool in clang++-16 clang-tidy-16 run-clang-tidy-16; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "lint: $tool is missing (apt-get install clang-16 clang-tidy-16)" >&2
    exit 1
  fi
done

echo "== folders and headers"
scripts/check-layers.sh

# libstdc++ 12's <expected> wants a newer __cpp_concepts than clang 16 reports.
concepts=(-U__cpp_concepts -D__cpp_concepts=202002L)

if [ ! -f "$out/compile_commands.json" ]; then
  cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_COMPILER_LAUNCHER= \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON "-DCMAKE_CXX_FLAGS=${concepts[*]}" >/dev/null
else
  cmake "$out" >/dev/null  # picks up added or removed sources
fi

# The project's own sources in the database; generated files are left out.
mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$out/compile_commands.json" |
                       grep -E "^$root/(src|tests|bench|demo)/" | sort -u)

echo "== clang-tidy and the thread-safety analysis (${#files[@]} files)"
# One parse per file serves both: the analysis's findings are compiler errors,
# which clang-tidy reports whatever its checks.
run-clang-tidy-16 -p "$out" -j "$jobs" -quiet -extra-arg=-Wthread-safety -extra-arg=-Werror=thread-safety \
  "^$root/(src|tests|bench|demo)/" >"$out/clang-tidy.log" 2>&1 || {
  grep -E "(error|warning):" "$out/clang-tidy.log" | sort -u
  echo "lint: clang-tidy or the thread-safety analysis found problems (whole log: $out/clang-tidy.log)" >&2
  exit 1
}

echo "== Windows files"
mingw=/usr/x86_64-w64-mingw32/include
gcc_mingw=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix 2>/dev/null | sort -V | tail -n 1 || true)
if [ ! -d "$mingw" ] || [ -z "$gcc_mingw" ]; then
  echo "skipped: the MinGW headers are not installed (apt-get install g++-mingw-w64-x86-64-posix)"
else
  mkdir -p "$out/mingw-include"
  # Header-only libraries of the build machine, one at a time (as the cross
  # build takes them).
  for lib in nlohmann fmt gtest gmock; do ln -sfn "/usr/include/$lib" "$out/mingw-include/$lib"; done
  # cpp-httplib's declarations, for the Windows tests that start the program.
  ln -sfn /usr/include/httplib.h "$out/mingw-include/httplib.h"
  windows_args=(--target=x86_64-w64-mingw32 -std=c++2b "${concepts[@]}" -I"$root/src" -I"$root/tests"
                -isystem "$out/mingw-include" -DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00
                -DFMT_HEADER_ONLY -DVELMO_TEST_HELPER_DIR='"."' -isystem "$gcc_mingw/include/c++"
                -isystem "$gcc_mingw/include/c++/x86_64-w64-mingw32" -isystem "$mingw")
  status=0
  windows_files=(src/platform/*_windows.cpp src/http/transport_winhttp.cpp tests/windows/*.cpp)
  for f in "${windows_files[@]}"; do
    clang-tidy-16 -quiet "$f" -- "${windows_args[@]}" >"$out/windows-tidy.log" 2>&1 || {
      grep -E "(error|warning):" "$out/windows-tidy.log" || cat "$out/windows-tidy.log"
      status=1
    }
  done
  [ "$status" -eq 0 ] || { echo "lint: clang-tidy found problems in the Windows files" >&2; exit 1; }
  echo "${#windows_files[@]} files"
fi

echo "lint: all checks passed"
