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

tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -INT "$pid" 2>/dev/null; sleep 1; kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

cat > "$tmp/bench.conf" <<CONF
[server]
update_period_ms = 1000
port = 0
[CAM1]
fct_code = 801
CAMERA.ID = 0
INIT.PATH = "/usr/local/etc/quorin"
EXPOSURE = 0.01
ACQ.MODE = 5
READ.MODE = 4
N.ACCUM = 1
HBIN = 1
VBIN = 1
X.START = 1
X.END = 1024
Y.START = 1
Y.END = 1024
TEMP.SET = 20
COOLER.ON = 0
SAVE.IMAGE = 0
START = 1
CONF

env -u VAROX_CLOCK_SCALE QCAM_SIM_CAMERAS=exa:20001 \
  "$camserver" --config "$tmp/bench.conf" --data "$tmp/data" >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 1 400); do
  grep -q "serving http" "$tmp/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/err" >&2; echo "camserver ended" >&2; exit 1; }
  sleep 0.05
done
port=$(grep -o 'http://[0-9.]*:[0-9]*' "$tmp/out" | head -1 | sed 's/.*://')
[ -n "$port" ] || { echo "camserver printed no address" >&2; exit 1; }
if [ "$mode" = figures ]; then
  "$bench" --port "$port" --seconds "$secs" --image-seconds "$((secs + 1))"
else
  # The load bench waits for nothing: give the camera its first image.
  sleep 3
  "$bench" --port "$port" --seconds "$secs" ${HTTP_LOAD_ARGS:-}
fi
