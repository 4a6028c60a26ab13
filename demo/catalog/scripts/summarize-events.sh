#!/usr/bin/env bash
# Demo script: summarizes what the optional PowerShell step found.
# Arguments: the level to forward, the PowerShell version (empty when the
# PowerShell step failed or was not run).
set -euo pipefail

level=${1:-Warning}
ps_version=${2:-}

if [ -n "$ps_version" ]; then
  echo "The PowerShell step ran with PowerShell $ps_version."
else
  echo "The PowerShell step reported nothing (no PowerShell here?); carrying on without it."
fi
echo "Events from level \"$level\" up would be forwarded to the platform."
sleep 0.3
echo "##VELMO-RESULT## forwardingLevel=$level"
