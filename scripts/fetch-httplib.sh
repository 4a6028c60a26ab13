#!/usr/bin/env bash
# Fetches the single-header cpp-httplib of one Debian source package version
# (upstream's header with Debian's patches applied) and checks its SHA-256.
# Debian's own libcpp-httplib-dev ships the declarations only, the code being
# in its shared library; builds without that library (the Windows cross
# build) compile the whole header instead.
#
# apt runs with a private configuration under the output directory (its own
# source list, package lists and cache), so the system's apt set-up is never
# changed. Needs apt-get and dpkg-source (dpkg-dev), and network access to the
# Debian archive.
#
# usage: scripts/fetch-httplib.sh OUT_DIR DEBIAN_VERSION SHA256
#   leaves OUT_DIR/httplib.h; does nothing when it is there with that digest.
set -euo pipefail

out=${1:?usage: fetch-httplib.sh OUT_DIR DEBIAN_VERSION SHA256}
version=${2:?usage: fetch-httplib.sh OUT_DIR DEBIAN_VERSION SHA256}
want=${3:?usage: fetch-httplib.sh OUT_DIR DEBIAN_VERSION SHA256}
mirror=${VELMO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=${VELMO_DEBIAN_SUITE:-bookworm}

header=$out/httplib.h
digest() { sha256sum "$1" | cut -d' ' -f1; }
if [ -f "$header" ] && [ "$(digest "$header")" = "$want" ]; then
  exit 0
fi

work=$out/apt
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/source"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$work/sources.list"
apt_opts=(
  -o "Dir::Etc::sourcelist=$work/sources.list" -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
  -o "Dir::State::status=$work/status" -o "APT::Sandbox::User=$(id -un)" -o "Debug::NoLocking=1"
)
: >"$work/status"
echo "Fetching cpp-httplib $version (Debian source package)"
apt-get -qq "${apt_opts[@]}" update
(cd "$work/source" && apt-get -qq "${apt_opts[@]}" source --download-only "cpp-httplib=$version" >/dev/null)
dsc=$(ls "$work"/source/*.dsc)
# The digest check below is what the build trusts; the archive's signature on
# the package lists was checked by apt.
dpkg-source --no-check -x "$dsc" "$work/source/tree" >/dev/null

got=$(digest "$work/source/tree/httplib.h")
if [ "$got" != "$want" ]; then
  echo "fetch-httplib.sh: httplib.h of cpp-httplib $version has SHA-256 $got, expected $want" >&2
  exit 1
fi
cp "$work/source/tree/httplib.h" "$header.tmp"
mv "$header.tmp" "$header"
rm -rf "$work"
