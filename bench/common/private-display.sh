# Sourced by a benchmark script from the project's folder: runs the script again on a private
# display (scripts/with-display), so that its server draws for this run alone, and exports that
# server's process id as BENCH_DISPLAY_SERVER (empty when it cannot be told).
if [[ -z ${BENCH_ON_PRIVATE_DISPLAY:-} ]]; then
  BENCH_ON_PRIVATE_DISPLAY=1 PANELS_PRIVATE_DISPLAY=1 exec scripts/with-display "$0" "$@"
fi
# The private server is the Xvfb that reads its cookie beside ours.
BENCH_DISPLAY_SERVER=$(pgrep -n -f "^Xvfb .*-auth $(dirname "$XAUTHORITY")/server( |\$)" || true)
export BENCH_DISPLAY_SERVER
