#!/usr/bin/env bash
# camserver's HTTP API on loopback: starts a camserver with one simulated
# 1024 x 1024 camera (exa) acquiring on the real clock, then runs against it
#   figures: http_bench, the table of figures beside their limits
#   load:    http_load_bench, a probe's latency and the frame rate, quiet and
#            under 500 clients, slow clients, writers and long polls
#
#   bench/http/run.sh [BUILD_DIR] [SECONDS] [figures|load]   (defaults: build, 2, figures)
set -euo pipefail
build=${1:-build}
secs=${2:-2}
mode=${3:-figures}
camserver="$build/bin/camserver"
case "$mode" in
  figures) bench="$build/bin/http_bench" ;;
  load) bench="$build/bin/http_load_bench" ;;
  *) echo "mode must be figures or load" >&2; exit 2 ;;
esac
[ -x "$camserver" ] && [ -x "$bench" ] || { echo "build camserver and $(basename "$bench") first ($build/bin)" >&2; exit 1; }
# Room for the load's connections on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

. "$(dirname "$0")/../camserver_run.sh"
start_camserver "$camserver" 1024 1024
if [ "$mode" = figures ]; then
  "$bench" --port "$port" --seconds "$secs" --image-seconds "$((secs + 1))"
else
  # HTTP_LOAD_ARGS: more options of http_load_bench (--writers N).
  "$bench" --port "$port" --seconds "$secs" ${HTTP_LOAD_ARGS:-}
fi
