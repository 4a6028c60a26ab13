#!/usr/bin/env bash
# Demo script: looks at this machine and reports an identifier for it.
# It changes nothing. Argument: the site name.
set -euo pipefail

site=${1:-}
host=$(uname -n 2>/dev/null || echo unknown)

echo "Checking this machine for site \"$site\""
echo "  system: $(uname -srm 2>/dev/null || echo unknown)"
echo "  host:   $host"
echo "  bash:   $BASH_VERSION"
sleep 0.5

# A stable identifier from the host name: a small string hash in plain bash.
hash=5381
for ((i = 0; i < ${#host}; i++)); do
  printf -v c '%d' "'${host:i:1}"
  hash=$(( (hash * 33 + c) & 0xffffffff ))
done
printf -v id 'col-%08x' "$hash"
echo "Collector identifier: $id"

# Result markers: the wizard keeps these as results for later steps.
echo "##VELMO-RESULT## collectorId=$id"
echo "##VELMO-RESULT## hostName=$host"
