#!/usr/bin/env bash
# End-to-end latency of each panel: from the virtual board sending a temperature report to the
# new temperature text being on screen, median and 99th percentile over many reports, sent back
# to back and spaced out; then the age of the reading shown while the board streams 5 and 1,000
# reports a second, and after it stops mid-stream. Each panel runs inside the board's sandbox on a
# private display (scripts/with-display); e2e_latency drives the board and watches the temperature
# field (see latency.cpp for what exactly is timed). The load average is printed beside the
# figures: under load they grow.
#   bench/e2e/latency.sh [build dir] [reports per panel] [seconds per stream] [stops]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
reports=${2:-1000}
stream_seconds=${3:-10}
stops=${4:-20}
for binary in tools/vboard/vboard pyrola/pyrola ketrel/ketrel bench/e2e/e2e_latency; do
  [[ -x $build/$binary ]] || { echo "no $build/$binary: build the default preset first" >&2; exit 1; }
done

# measure PANEL TITLE X Y WIDTH HEIGHT: the region is the temperature field in the client area.
measure() {
  local panel=$1 title=$2 socket window status=0
  socket=$folder/$(basename "$panel").sock
  "$build/tools/vboard/vboard" sandbox --control "$socket" -- "$build/$panel" >/dev/null 2>&1 &
  local sandbox=$!
  window=$(timeout 15 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) || true
  if [[ -z $window ]]; then
    echo "$(basename "$panel"): its window did not appear" >&2
    status=1
  else
    # The panel opens the board on its presence check: let it take hold before timing.
    sleep 2
    echo "$(basename "$panel") (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
    "$build/bench/e2e/e2e_latency" "$socket" "$window" "${@:3}" "$reports" "$stream_seconds" \
      "$stops" || status=1
  fi
  "$build/tools/vboard/vboard" ctl --control "$socket" quit >/dev/null 2>&1 || kill "$sandbox"
  wait "$sandbox" 2>/dev/null || true
  return "$status"
}
# The board's control sockets, in a folder of this user's alone.
folder=$(mktemp -d /tmp/e2e-latency-XXXXXX)
trap 'rm -rf "$folder"' EXIT
export -f measure
export build reports stream_seconds stops folder
# Regions as the end-to-end tests read them.
scripts/with-display bash -c '
  status=0
  measure pyrola/pyrola "Quelvo" 22 30 126 28 || status=1
  measure ketrel/ketrel "Vindar Ketrel Sample  tav3" 26 31 101 25 || status=1
  exit $status'
