#!/usr/bin/env bash
# Start-up and memory of both panels beside a bare FLTK window of the same size, the floor they
# are held to: time from start to the window being viewable, and resident memory once settled
# (see startup.cpp). No board is attached. Runs on a private display (scripts/with-display).
#   bench/e2e/startup.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
runs=${2:-10}
for binary in pyrola/pyrola ketrel/ketrel bench/e2e/e2e_startup bench/e2e/bare_window; do
  [[ -x $build/$binary ]] || { echo "no $build/$binary: build the default preset first" >&2; exit 1; }
done

measure() {
  local tool=$build/bench/e2e/e2e_startup bare=$build/bench/e2e/bare_window
  local ketrel_title="Vindar Ketrel Sample  tav3"
  echo -n "pyrola:                      "; "$tool" "$runs" Quelvo -- "$build/pyrola/pyrola"
  echo -n "bare FLTK window, 230 x 220: "; "$tool" "$runs" Bare -- "$bare" 230 220 Bare
  echo -n "ketrel:                      "; "$tool" "$runs" "$ketrel_title" -- "$build/ketrel/ketrel"
  echo -n "bare FLTK window, 227 x 219: "; "$tool" "$runs" Bare -- "$bare" 227 219 Bare
}
export -f measure
export build runs
scripts/with-display bash -c measure
