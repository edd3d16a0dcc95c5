#!/usr/bin/env bash
# A private display of scripts/with-display admits the command, which holds its cookie, and no one
# without it; the cookie lives in a folder only its user may enter; the command's exit code is
# passed on; afterwards the display and the folder are gone.
#
#   with_display_test.sh WITH_DISPLAY
set -euo pipefail
with_display=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

seen=$(mktemp)
trap 'rm -f "$seen"' EXIT
status=0
PANELS_PRIVATE_DISPLAY=1 "$with_display" bash -c '
  echo "$DISPLAY $XAUTHORITY" >"$1"
  xdpyinfo >/dev/null || { echo "the command cannot connect" >&2; exit 1; }
  if XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1; then
    echo "a client without the cookie got in" >&2
    exit 1
  fi
  [[ $(stat -c %a "$(dirname "$XAUTHORITY")") == 700 ]] || { echo "the folder is open" >&2; exit 1; }
  exit 7' with-display-test "$seen" || status=$?
((status == 7)) || fail "the command's checks failed or its exit code was lost (exit $status)"

read -r display authority <"$seen"
[[ ! -e $(dirname "$authority") ]] || fail "the authority folder was left behind"
[[ ! -e /tmp/.X${display#:}-lock ]] || fail "the display $display is still running"
echo PASS
