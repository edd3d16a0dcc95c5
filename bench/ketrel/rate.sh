#!/usr/bin/env bash
# Ketrel's form and HID controller reading the virtual board at a steady report rate: reports
# lost or out of order, hand-over latency and CPU (see rate_bench.cpp). Needs no display.
#   bench/ketrel/rate.sh [build dir] [seconds] [reports per second]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
seconds=${2:-10}
rate=${3:-1000}
for binary in tools/vboard/vboard bench/ketrel/ketrel_rate_bench; do
  [[ -x $build/$binary ]] || { echo "no $build/$binary: build the default preset first" >&2; exit 1; }
done
socket=$(mktemp -u /tmp/ketrel-rate-XXXXXX.sock)
exec "$build/tools/vboard/vboard" sandbox --control "$socket" -- \
  "$build/bench/ketrel/ketrel_rate_bench" "$seconds" "$rate"
