#!/usr/bin/env bash
# Pyrola idle on a desktop full of HID devices: no board, and other HID interfaces (32 unless
# told) present, inside the virtual board's sandbox on a private display. Prints Pyrola's CPU over
# a span of wall time as a share of one core beside its goal, and the wake-ups of each of its
# threads: the UI thread (its 400 ms presence check), the reader (none while it has no handle)
# and the HID services' input thread (none while no handle is read). Then, as the floor on this
# machine, the same for a bare FLTK window of Pyrola's size with a timer that does nothing every
# 400 ms.
#   bench/pyrola/idle_cpu.sh [build dir] [seconds] [other interfaces]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
seconds=${2:-60}
interfaces=${3:-32}
for binary in pyrola/pyrola tools/vboard/vboard bench/e2e/bare_window; do
  [[ -x $build/$binary ]] || { echo "no $build/$binary: build the default preset first" >&2; exit 1; }
done
[[ -r /proc/self/schedstat ]] || { echo "no /proc/self/schedstat: the kernel keeps no run times" >&2; exit 1; }

# Per thread of PID: "tid name cpu_ns switches", one line each.
sample() {
  local pid=$1 task name cpu switches
  for task in /proc/"$pid"/task/*; do
    name=$(< "$task/comm")
    read -r cpu _ < "$task/schedstat"
    switches=$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$task/status")
    echo "${task##*/} $name $cpu $switches"
  done
}

measure() {
  local socket pidfile pid vboard=$build/tools/vboard/vboard
  socket=$folder/board.sock
  pidfile=$(mktemp /tmp/pyrola-idle-XXXXXX.pid)
  "$vboard" sandbox --no-board --control "$socket" -- \
    sh -c 'echo $$ > "$0"; exec "$1"' "$pidfile" "$build/pyrola/pyrola" >/dev/null 2>&1 &
  local sandbox=$!
  for _ in $(seq 200); do [[ -s $pidfile && -S $socket ]] && break; sleep 0.05; done
  pid=$(< "$pidfile")
  rm -f "$pidfile"
  for ((k = 0; k < interfaces; k++)); do
    "$vboard" ctl --control "$socket" plug "other$k" vid=0x1234 pid=0x5678 >/dev/null
  done
  sleep 3  # start-up done, every interface seen at least once
  local before after
  before=$(sample "$pid")
  sleep "$seconds"
  after=$(sample "$pid")
  "$vboard" ctl --control "$socket" quit >/dev/null 2>&1 || kill "$sandbox"
  wait "$sandbox" 2>/dev/null || true
  "$build/bench/e2e/bare_window" 230 220 Bare 400 &
  local bare=$! bare_before bare_after
  sleep 3
  bare_before=$(sample "$bare")
  sleep "$seconds"
  bare_after=$(sample "$bare")
  kill "$bare"
  wait "$bare" 2>/dev/null || true
  awk -v pid="$pid" -v s="$seconds" -v n="$interfaces" '
    NR == FNR { cpu[$1] = $3; sw[$1] = $4; next }
    {
      used += $3 - cpu[$1]
      who = $1 == pid ? "UI thread" : $2 == "hid-input" ? "HID input thread" : "reader thread"
      line[++threads] = sprintf("  %s: %.1f wake-ups a second", who, ($4 - sw[$1]) / s)
    }
    END {
      printf "pyrola idle, %d other HID interfaces, no board: %.4f %% of one core over %d s " \
             "(goal: under 0.03 %%)\n", n, 100 * used / 1e9 / s, s
      for (i = 1; i <= threads; i++) print line[i]
    }' <(echo "$before") <(echo "$after")
  awk -v s="$seconds" '
    NR == FNR { cpu[$1] = $3; sw[$1] = $4; next }
    { used += $3 - cpu[$1]; woken += $4 - sw[$1] }
    END {
      printf "bare FLTK window, 400 ms timer (the floor here): %.4f %% of one core, " \
             "%.1f wake-ups a second\n", 100 * used / 1e9 / s, woken / s
    }' <(echo "$bare_before") <(echo "$bare_after")
}
# The board's control socket, in a folder of this user's alone.
folder=$(mktemp -d /tmp/pyrola-idle-XXXXXX)
trap 'rm -rf "$folder"' EXIT
export -f measure sample
export build seconds interfaces folder
scripts/with-display bash -c measure
