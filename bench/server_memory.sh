#!/usr/bin/env bash
# Memory of camserver over a long run: one simulated 1024 x 1024 camera (exa)
# acquiring full frames in run-till-abort mode, on the real clock.
#
#   bench/server_memory.sh [BUILD_DIR] [SECONDS]     (defaults: build, 60)
#
# Reports the peak resident memory beyond the image buffers (target: under
# 64 MiB) and the growth of the resident memory between the first and the
# last ten seconds of acquisition (target: none).
set -euo pipefail
build=${1:-build}
secs=${2:-60}
camserver="$build/bin/camserver"
camctl="$build/bin/camctl"
[ -x "$camserver" ] && [ -x "$camctl" ] || { echo "build camserver and camctl first ($build/bin)" >&2; exit 1; }
[ "$secs" -ge 25 ] || { echo "SECONDS must be at least 25" >&2; exit 1; }

W=1024 H=1024
. "$(dirname "$0")/camserver_run.sh"
start_camserver "$camserver" "$W" "$H"
# Acquisition runs once the first frame is counted.
for _ in $(seq 1 200); do
  n=$("$camctl" --url "$url" get CAM1 FRAME.COUNTER 2>/dev/null || echo 0)
  [ "${n:-0}" -gt 0 ] && break
  sleep 0.05
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
samples=()
frames0=$("$camctl" --url "$url" get CAM1 FRAME.COUNTER)
for ((t = 0; t < secs; t++)); do
  samples+=("$(rss_kib)")
  sleep 1
done
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
frames1=$("$camctl" --url "$url" get CAM1 FRAME.COUNTER)
rate=$("$camctl" --url "$url" get CAM1 IMAGE.RATE)
echo "  RSS samples (KiB): ${samples[*]}" >&2
kill -TERM "$pid"
wait "$pid" || true
pid=

mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1024 }'; }
max_of() { local m=0; for v in "$@"; do [ "$v" -gt "$m" ] && m=$v; done; echo "$m"; }
first=$(max_of "${samples[@]:0:10}")
last=$(max_of "${samples[@]: -10}")
# The server's image buffers: readout, copy and output buffer of the camera
# base, and the published copy of the newest image, 16 bits per pixel each.
buffers_kib=$((4 * W * H * 2 / 1024))
beyond=$((hwm - buffers_kib))
growth=$((last - first))

printf 'camserver, one %dx%d camera, %d s of run-till-abort acquisition\n' "$W" "$H" "$secs"
printf '  frames delivered         %d (last image rate %s Hz)\n' "$((frames1 - frames0))" "$rate"
printf '  peak resident memory     %s MiB\n' "$(mib "$hwm")"
printf '  image buffers            %s MiB (4 x %dx%d x 2 bytes)\n' "$(mib "$buffers_kib")" "$W" "$H"
printf '  peak beyond the buffers  %s MiB   (target < 64 MiB: %s)\n' "$(mib "$beyond")" \
  "$([ "$beyond" -lt $((64 * 1024)) ] && echo met || echo MISSED)"
printf '  growth, first to last 10 s (max RSS)  %+d KiB   (target: none: %s)\n' "$growth" \
  "$([ "$growth" -le 0 ] && echo met || echo "MISSED")"
