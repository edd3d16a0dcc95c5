#!/usr/bin/env bash
# demo-board-panels, the command that starts the panels, says in a line or two what is missing and
# exits non-zero, starting nothing: without a display, and without the programs.
#
#   launcher_test.sh DEMO_BOARD_PANELS
set -euo pipefail
launcher=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs the launcher with the given environment; prints its output, gives its exit code.
run() { env "$@" "$launcher" 2>&1 && return 0 || return $?; }

status=0
output=$(run -u DISPLAY -u WAYLAND_DISPLAY) || status=$?
((status != 0)) || fail "it started without a display"
grep -q "DISPLAY is not set" <<<"$output" || fail "no word about the display: $output"
(($(wc -l <<<"$output") <= 2)) || fail "more than two lines: $output"

status=0
output=$(run DISPLAY=:99 PATH=/usr/bin:/bin) || status=$?
((status != 0)) || fail "it started without the panels"
grep -q "pyrola is not installed" <<<"$output" || fail "no word about the programs: $output"
echo PASS
