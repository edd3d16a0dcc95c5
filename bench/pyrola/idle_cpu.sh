#!/usr/bin/env bash
# Pyrola idle on a desktop full of HID devices: no board, and other HID interfaces (32 unless
# told) present, inside the virtual board's sandbox on a private display. Prints Pyrola's CPU over
# a span of wall time as a share of one core beside its goal, and the wake-ups of each of its
# threads: the UI thread (its 400 ms presence check), the reader (none while it has no handle)
# and the HID services' input thread (none while no report comes). Then, as the floors on this
# machine, the same for a bare FLTK window of Pyrola's size in the same sandbox with a timer every
# 400 ms that does nothing, and with one that reads the hidraw class folder's names (the least a
# presence check that looks among the system's entries can do).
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

# Runs the command in the sandbox with the other interfaces plugged in and prints, after start-up,
# "pid" and then its threads' samples before and after the span, separated by "--".
idle() {
  local socket=$folder/board.sock pidfile=$folder/pid vboard=$build/tools/vboard/vboard pid
  rm -f "$pidfile"
  "$vboard" sandbox --no-board --control "$socket" -- \
    sh -c 'echo $$ > "$0"; exec "$@"' "$pidfile" "$@" >/dev/null 2>&1 &
  local sandbox=$!
  for _ in $(seq 200); do [[ -s $pidfile && -S $socket ]] && break; sleep 0.05; done
  [[ -s $pidfile && -S $socket ]] || { echo "the sandbox did not start $1" >&2; exit 1; }
  pid=$(< "$pidfile")
  for ((k = 0; k < interfaces; k++)); do
    "$vboard" ctl --control "$socket" plug "other$k" vid=0x1234 pid=0x5678 >/dev/null
  done
  sleep 3  # start-up done, every interface seen at least once
  echo "$pid"
  sample "$pid"
  sleep "$seconds"
  echo --
  sample "$pid"
  "$vboard" ctl --control "$socket" quit >/dev/null 2>&1 || kill "$sandbox"
  wait "$sandbox" 2>/dev/null || true
}

# Reads idle's output: the share of one core, then, with `per_thread`, each thread's wake-ups.
report() {
  awk -v s="$seconds" -v per_thread="$1" '
    NR == 1 { pid = $1; next }
    $1 == "--" { after = 1; next }
    !after { cpu[$1] = $3; sw[$1] = $4; next }
    {
      used += $3 - cpu[$1]; woken += $4 - sw[$1]
      who = $1 == pid ? "UI thread" : $2 == "hid-input" ? "HID input thread" : "reader thread"
      line[++threads] = sprintf("  %s: %.1f wake-ups a second", who, ($4 - sw[$1]) / s)
    }
    END {
      printf "%.4f %% of one core, %.1f wake-ups a second\n", 100 * used / 1e9 / s, woken / s
      if (per_thread) for (i = 1; i <= threads; i++) print line[i]
    }'
}

measure() {
  set -euo pipefail  # a fresh shell: a run that fails ends the measurement
  local class=/sys/class/hidraw bare=$build/bench/e2e/bare_window
  printf "pyrola idle, %d other HID interfaces, no board, over %d s (goal: under 0.03 %%): " \
    "$interfaces" "$seconds"
  idle "$build/pyrola/pyrola" | report 1
  printf "floor: bare FLTK window, 400 ms timer that does nothing: "
  idle "$bare" 230 220 Bare 400 | report 0
  printf "floor: bare FLTK window, 400 ms timer that reads %s's names: " "$class"
  idle "$bare" 230 220 Bare 400 "$class" | report 0
}
# The board's control socket, in a folder of this user's alone.
folder=$(mktemp -d /tmp/pyrola-idle-XXXXXX)
trap 'rm -rf "$folder"' EXIT
export -f measure idle report sample
export build seconds interfaces folder
scripts/with-display bash -c measure
