#!/usr/bin/env bash
# How long Pyrola.exe and Ketrel.exe take to end under Wine, against the board stand-in, with the
# board attached and the reader waiting in a read: for each way of closing them (WM_CLOSE, taskkill
# without /F, a log-off), the time from the request to the end of the process over many closes,
# and the part of it after the request was delivered (taskkill's own start is in the first).
#   bench/windows/close-times.sh [build dir] [closes per program and way]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/mingw-x64}
export PANELS_CLOSES=${2:-50}
binary=$build/tests/e2e-windows/panels_close_times.exe
[[ -f $binary ]] || { echo "no $binary: build a mingw preset first" >&2; exit 1; }
# The prefix's Wine server ends before the display does, so that no program outlives it.
PANELS_PRIVATE_DISPLAY=1 scripts/with-display bash -c '
  status=0
  "$1" "$2" --gtest_brief=1 || status=$?
  "$1" --stop
  exit "$status"' close-times "$build/tests/e2e-windows/standin-wine" "$binary"
