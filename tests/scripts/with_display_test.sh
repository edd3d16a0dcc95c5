#!/usr/bin/env bash
# A private display of scripts/with-display admits the command, which holds its cookie, and no one
# without it; the cookie lives in a folder only its user may enter and is never on a command
# line; the command's exit code is passed on; afterwards the display and the folder are gone, and
# they go with the command when with-display is sent TERM while the command runs.
#
#   with_display_test.sh WITH_DISPLAY
set -euo pipefail
with_display=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

seen=$(mktemp)
# An xauth that writes down its command lines before it does the work.
spy=$(mktemp -d)
trap 'rm -rf "$seen" "$spy"' EXIT
real_xauth=$(command -v xauth)
printf '#!/bin/sh\necho "$*" >>%s/command-lines\nexec %s "$@"\n' "$spy" "$real_xauth" >"$spy/xauth"
chmod +x "$spy/xauth"

status=0
PATH=$spy:$PATH PANELS_PRIVATE_DISPLAY=1 "$with_display" bash -c '
  echo "$DISPLAY $XAUTHORITY" >"$1"
  xauth list | awk "{print \$3}" >"$1.cookie"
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
cookie=$(cat "$seen.cookie")
rm -f "$seen.cookie"
[[ $cookie =~ ^[0-9a-f]{32}$ ]] || fail "no cookie read back: '$cookie'"
! grep -q "$cookie" "$spy/command-lines" || fail "the cookie was on xauth's command line"

# Whether a process runs: an ended one may stay a zombie until a reaper gets to it.
running() { [[ -r /proc/$1/stat && $(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1) != Z ]]; }

# TERM while the command runs: the command, the display and the folder end within seconds.
: >"$seen"
PANELS_PRIVATE_DISPLAY=1 "$with_display" bash -c '
  sleep 300 &
  echo "$$ $! $DISPLAY $XAUTHORITY" >"$1"
  wait' with-display-test "$seen" &
runner=$!
for _ in $(seq 300); do [[ -s $seen ]] && break; sleep 0.1; done
read -r command child display authority <"$seen" || fail "the command did not start"
kill -TERM "$runner"
for _ in $(seq 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
kill -0 "$runner" 2>/dev/null && { kill -KILL "$runner"; fail "with-display outlived a TERM by 10 s"; }
status=0
wait "$runner" || status=$?
((status == 143)) || fail "exit $status after TERM, not 143"
! running "$command" || fail "the command outlived with-display"
! running "$child" || fail "what the command started outlived with-display"
[[ ! -e $(dirname "$authority") ]] || fail "the authority folder was left behind after TERM"
[[ ! -e /tmp/.X${display#:}-lock ]] || fail "the display $display outlived a TERM"

# In a root with a /tmp of its own (a container, a chroot) the X servers outside are still reached
# through their abstract sockets: the display picked must be one no server serves yet. :90 is
# kept busy here, where a display picked by the files in /tmp alone would land.
unshare=(unshare --mount)
[[ $(id -u) -eq 0 ]] || unshare=(unshare --mount --map-root-user)
"${unshare[@]}" true 2>/dev/null || { echo "SKIP: no mount namespace here"; exit 77; }
busy() { grep -o '@/tmp/.X11-unix/X[0-9]*' /proc/net/unix | sed 's/.*X/:/' | sort -u; }
decoy=
if ! busy | grep -qx ':90'; then
  Xvfb :90 -nolisten tcp -auth /dev/null >/dev/null 2>&1 &
  decoy=$!
  trap 'kill "$decoy" 2>/dev/null; rm -f "$seen"' EXIT
  for _ in $(seq 200); do busy | grep -qx ':90' && break; sleep 0.05; done
fi
in_use=$(busy)
display=$("${unshare[@]}" bash -c 'mount -t tmpfs tmpfs /tmp &&
  PANELS_PRIVATE_DISPLAY=1 "$1" bash -c "echo \$DISPLAY"' private-tmp "$with_display") ||
  fail "with-display failed in a private /tmp"
! grep -qx "$display" <<<"$in_use" || fail "it picked $display, which another X server serves"
echo PASS
