#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode (osslsigncode), SHA-256,
# and optionally an RFC 3161 time stamp, so that the signature stays valid
# after the certificate expires. A signature already on the file is replaced.
#
# usage: scripts/sign-windows.sh [--timestamp URL]... [--description TEXT] PKCS12 FILE
#   PKCS12   the code-signing key and certificate chain (.p12 / .pfx)
#   --timestamp URL   a time-stamping server; give several to have fall-backs
#   --description TEXT   the program's name in the signature (default: the
#                        product name)
# The PKCS#12 password comes from the environment variable VELMO_SIGN_PASSWORD
# (set it to an empty value for a file without a password). It reaches
# osslsigncode through a file readable by the owner only and removed at once,
# never on a command line that other users could see.
set -euo pipefail

usage="usage: sign-windows.sh [--timestamp URL]... [--description TEXT] PKCS12 FILE"
timestamps=()
description="VELMO Setup Wizard"
while [ $# -gt 0 ]; do
  case "$1" in
    --timestamp) timestamps+=("${2:?$usage}"); shift 2 ;;
    --description) description=${2:?$usage}; shift 2 ;;
    --) shift; break ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
pkcs12=$1
file=$2

fail() { echo "sign-windows: $*" >&2; exit 1; }
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (apt-get install osslsigncode)"
[ -f "$pkcs12" ] || fail "no PKCS#12 file at $pkcs12"
[ -f "$file" ] || fail "no file to sign at $file"
[ -n "${VELMO_SIGN_PASSWORD+set}" ] ||
  fail "VELMO_SIGN_PASSWORD is not set (the PKCS#12 file's password; set it empty for none)"

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-sign.XXXXXX")
signed="$file.signing"
trap 'rm -rf "$work"; rm -f "$signed"' EXIT

args=(sign -pkcs12 "$pkcs12" -h sha256 -n "$description")
if [ -n "$VELMO_SIGN_PASSWORD" ]; then
  (umask 077 && printf '%s' "$VELMO_SIGN_PASSWORD" >"$work/password")
  args+=(-readpass "$work/password")
fi
for url in "${timestamps[@]}"; do args+=(-ts "$url"); done
args+=(-in "$file" -out "$signed")

if ! output=$(osslsigncode "${args[@]}" 2>&1); then
  echo "$output" >&2
  fail "signing $file failed"
fi
chmod --reference="$file" "$signed"
mv -f "$signed" "$file"
if [ ${#timestamps[@]} -gt 0 ]; then
  echo "sign-windows: signed $file (time-stamped)"
else
  echo "sign-windows: signed $file (not time-stamped: Windows accepts the signature only while the certificate is valid)"
fi
