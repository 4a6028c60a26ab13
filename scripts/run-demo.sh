#!/usr/bin/env bash
# `make run`: starts the demo platform and the wizard together, so that a
# newcomer can try the whole road (connect, pick a feature, run it) on one
# machine. Ctrl-C stops both; so does "Finish & close" in the wizard.
#
# usage: scripts/run-demo.sh BUILD_DIR
set -uo pipefail

build_dir=${1:-build}
platform="$build_dir/demo/velmo-demo-platform"
# The demo build of the wizard starts with the demo platform's address in its
# base URL field; the plain build works too, with the address typed in.
wizard="$build_dir/demo/velmo-setup-demo"
[ -x "$wizard" ] || wizard="$build_dir/velmo-setup"
port=$(sed -n 's/^VELMO_DEMO_PORT:STRING=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)
port=${port:-8787}

for program in "$platform" "$wizard"; do
  if [ ! -x "$program" ]; then
    echo "run-demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-demo-run.XXXXXX") || exit 1
platform_pid=
wizard_pid=
cleanup() {
  trap - EXIT INT TERM
  [ -n "$wizard_pid" ] && kill "$wizard_pid" 2>/dev/null
  [ -n "$platform_pid" ] && kill "$platform_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "Stopping the demo platform and the wizard."; exit 130' INT
trap 'exit 143' TERM

# Waits until a program's console holds a pattern; fails when the program
# ends first or after 15 seconds.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 150); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Each program's console goes to the terminal with a prefix, and to a file
# from which the addresses are read.
"$platform" --prefer-port "$port" > >(tee "$work/platform.out" | sed -u 's/^/[platform] /') 2>&1 &
platform_pid=$!
if ! wait_for "$work/platform.out" '^  API key:' "$platform_pid"; then
  echo "run-demo: the demo platform did not start" >&2
  exit 1
fi
api_base=$(sed -n 's/^  API base URL: *//p' "$work/platform.out" | head -n 1)
api_key=$(sed -n 's/^  API key: *//p' "$work/platform.out" | head -n 1)

"$wizard" > >(tee "$work/wizard.out" | sed -u 's/^/[wizard]   /') 2>&1 &
wizard_pid=$!
if ! wait_for "$work/wizard.out" '^  Open: ' "$wizard_pid"; then
  echo "run-demo: the wizard did not start" >&2
  exit 1
fi
open_url=$(sed -n 's/^  Open: *//p' "$work/wizard.out" | head -n 1)

if [ -n "${VELMO_SETUP_NO_BROWSER:-}" ]; then opened="open it in your browser"; else opened="opening in your browser"; fi
if [ "$api_base" = "http://127.0.0.1:$port/api" ] && [ "$wizard" = "$build_dir/demo/velmo-setup-demo" ]; then
  base_note="already in the field"
else
  base_note="type it into the field"
fi

rule=$(printf '%.0s=' $(seq 72))
cat <<EOF

$rule
  The VELMO demo is running.

    Wizard:        $open_url
                   ($opened)
    API base URL:  $api_base   ($base_note)
    API key:       $api_key

  Paste the key, click Connect, pick a feature and click "Run setup".
  What the wizard reports to the platform shows up in the [platform] lines.
  Ctrl-C stops both programs.
$rule

EOF

# Whichever ends first (the wizard after "Finish & close"), stop the other.
wait -n "$platform_pid" "$wizard_pid"
if ! kill -0 "$wizard_pid" 2>/dev/null; then
  echo "The wizard has finished; stopping the demo platform."
else
  echo "The demo platform has stopped; stopping the wizard."
fi
