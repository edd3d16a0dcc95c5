#!/usr/bin/env bash
# trend, the whole program with its window shown on a display of its own, while the virtual board
# sends 1,000 reports a second, beside a bare read loop on the same node: trend's CPU and memory,
# the display server's CPU and the window's redraws a second, each beside its goal (see
# rate_bench.cpp).
#   bench/trend/rate.sh [build dir] [seconds] [reports per second]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
for binary in trend/fltk/trend bench/trend/trend_rate_bench; do
  [[ -x $build/$binary ]] || { echo "no $build/$binary: build the default preset first" >&2; exit 1; }
done
source bench/common/private-display.sh
"$build/bench/trend/trend_rate_bench" "${@:2}"
