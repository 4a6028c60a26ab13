#!/usr/bin/env bash
# Demo script: pretends to configure the inventory collector with what the
# platform returned. It changes nothing and prints no secret.
# Arguments: collector id, platform key, mode, subnet, interval, remediation,
# enrollment secret (may be empty), proxy password (may be empty).
set -euo pipefail

if [ $# -lt 6 ]; then
  echo "usage: configure-collector.sh ID KEY MODE SUBNET MINUTES REMEDIATION [SECRET] [PROXY_PASSWORD]" >&2
  exit 2
fi
collector=$1 key=$2 mode=$3 subnet=$4 minutes=$5 remediation=$6
secret=${7:-} proxy_password=${8:-}

echo "Configuring collector $collector"
echo "  platform key:      ${key:0:6}... (${#key} characters)"
echo "  mode:              $mode"
if [ "$mode" = agentless ]; then
  echo "  subnet:            $subnet"
fi
echo "  scan every:        $minutes minutes"
echo "  remediation:       $remediation"
if [ -n "$secret" ]; then
  echo "  enrollment secret: given (${#secret} characters; it stays on this machine)"
else
  echo "  enrollment secret: none given; a real script would create one here"
fi
if [ -n "$proxy_password" ]; then
  echo "  proxy:             with a password"
fi

for i in 1 2 3; do
  echo "  applying settings ($i/3)"
  sleep 0.3
done

echo "##VELMO-RESULT## siteId=site-${collector#collectors-}"
echo "##VELMO-RESULT## remediationEnabled=$remediation"
echo "Collector configured."
