#!/usr/bin/env bash
# Packs the Windows program for administrators: a zip holding velmo-setup.exe,
# README.txt (resources/windows/README-administrators.txt.in with the version
# filled in) and SHA256SUMS (the SHA-256 of both, in sha256sum's format).
# The zip is written with CMake, which the build needs anyway.
#
# usage: scripts/package-windows.sh [--exe FILE] [--out DIR] WINDOWS_BUILD_DIR
#   WINDOWS_BUILD_DIR  the cross build's tree: the version comes from its
#                      CMakeCache.txt, the program from it unless --exe names one
#   --out DIR          where the zip goes (default: WINDOWS_BUILD_DIR/package)
# Prints the zip's path and SHA-256. Warns when the program is not signed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: package-windows.sh [--exe FILE] [--out DIR] WINDOWS_BUILD_DIR"
exe=
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe=${2:?$usage}; shift 2 ;;
    --out) out=${2:?$usage}; shift 2 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$1
exe=${exe:-$build/velmo-setup.exe}
out=${out:-$build/package}

fail() { echo "package-windows: $*" >&2; exit 1; }
[ -f "$exe" ] || fail "no program at $exe (make windows builds it)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

stage=$(mktemp -d "${TMPDIR:-/tmp}/velmo-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# (osslsigncode writes only to a file that does not exist yet.)
if command -v osslsigncode >/dev/null &&
   ! osslsigncode extract-signature -in "$exe" -out "$stage/signature" >/dev/null 2>&1; then
  echo "package-windows: warning: $exe is not signed (README.md, Windows: \"Signing with the organization's certificate\")" >&2
fi
rm -f "$stage/signature"
cp "$exe" "$stage/velmo-setup.exe"
sed "s/@VERSION@/$version/g" "$root/resources/windows/README-administrators.txt.in" >"$stage/README.txt"
(cd "$stage" && sha256sum velmo-setup.exe README.txt >SHA256SUMS)

mkdir -p "$out"
zip="$(cd "$out" && pwd)/velmo-setup-$version-windows-x64.zip"
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip velmo-setup.exe README.txt SHA256SUMS)
echo "package-windows: $zip"
echo "package-windows: SHA-256 $(sha256sum "$zip" | cut -d' ' -f1)"
