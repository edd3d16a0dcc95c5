#!/usr/bin/env bash
# Prints the CPU that an idle Pyrola uses (its 400 ms presence check running, no board attached)
# over a span of wall time, as a share of one core.
#   bench/pyrola/idle_cpu.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
seconds=${2:-60}
binary=$build/pyrola/pyrola
[[ -x $binary ]] || { echo "no $binary: build the default preset first" >&2; exit 1; }

measure() {
  "$binary" &
  local pid=$! ticks_per_s
  ticks_per_s=$(getconf CLK_TCK)
  sleep 2  # let start-up finish
  read -r -a before < "/proc/$pid/stat"
  sleep "$seconds"
  read -r -a after < "/proc/$pid/stat"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # Fields 14 and 15 (utime, stime) are at indexes 13 and 14.
  local ticks=$(( (after[13] + after[14]) - (before[13] + before[14]) ))
  awk -v t="$ticks" -v hz="$ticks_per_s" -v s="$seconds" \
    'BEGIN { printf "pyrola idle: %.3f s of CPU in %d s = %.3f %% of one core\n", t / hz, s, 100 * t / hz / s }'
}
export -f measure
export binary seconds
scripts/with-display bash -c measure
