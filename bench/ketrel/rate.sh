#!/usr/bin/env bash
# Ketrel's form and HID controller, its window shown on a display of its own, reading the virtual
# board at steady report rates, against a bare reader on the same node, with the display server's
# CPU (see rate_bench.cpp). One run prints every rate beside its limits.
#   bench/ketrel/rate.sh [build dir] [seconds] [rounds] [reports per second...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
seconds=${2:-4}
rounds=${3:-3}
for binary in tools/vboard/vboard bench/ketrel/ketrel_rate_bench; do
  [[ -x $build/$binary ]] || { echo "no $build/$binary: build the default preset first" >&2; exit 1; }
done
source bench/common/private-display.sh
# The board's control socket, in a folder of this user's alone.
folder=$(mktemp -d /tmp/ketrel-rate-XXXXXX)
trap 'rm -rf "$folder"' EXIT
socket=$folder/board.sock
"$build/tools/vboard/vboard" sandbox --control "$socket" -- \
  "$build/bench/ketrel/ketrel_rate_bench" "$seconds" "$rounds" "${@:4}"
