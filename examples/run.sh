#!/usr/bin/env bash
# Installs what is missing, builds the server, then runs camserver on examples/camserver.conf with one
# simulated EMCCD camera. Images go to build/data/, the configuration in use
# (written back when the server stops) is build/run/camserver.conf.
#
#   examples/run.sh                    serve on 127.0.0.1:8801 until Ctrl-C
#   examples/run.sh --port 0 --seconds 120    extra options go to camserver
#
# Environment: BUILD_DIR (default build), QCAM_SIM_CAMERAS (simulated cameras,
# default one exa-ultra), VAROX_CLOCK_SCALE (e.g. 10: cooling and warm-up ten
# times faster than real time).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${BUILD_DIR:-build}
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac

# What the server needs: installed as root, otherwise the apt-get line to run.
scripts/packages.sh server install

# Only the server, camctl, the plug-in and the simulator; no tests or benchmarks.
# CMake's own output is shown when configuring fails (it names what is missing).
# A fresh build directory is configured without tests (they need more packages).
mkdir -p "$dir"
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -f "$dir/CMakeCache.txt" ] || opts+=(-DQCAM_BUILD_TESTS=OFF -DQCAM_BUILD_BENCH=OFF)
if ! cmake -S . -B "$dir" "${opts[@]}" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  echo "run.sh: configuring failed (output above; also in $dir/configure.log)" >&2
  exit 1
fi
cmake --build "$dir" -j "$(nproc)" --target camserver camctl quorin qcamsdk

run="$dir/run"
mkdir -p "$run" "$dir/data"
# The run keeps its own copy of the configuration: camserver writes the values
# in force back into it. A newer example replaces it.
if [ ! -f "$run/camserver.conf" ] || [ examples/camserver.conf -nt "$run/camserver.conf" ]; then
  cp examples/camserver.conf "$run/camserver.conf"
fi
# Writes need a token; a fresh random one is made once, readable only by you.
if [ ! -s "$run/token" ]; then
  (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$run/token")
fi
chmod 600 "$run/token"

# The address, camctl lines and token are shown after the capability report,
# where they stay on screen; the address is the one camserver reports.
show_info() {
  local url=$1
  cat <<INFO
------------------------------------------------------------------------
 camserver with a simulated EMCCD camera (location CAM1)
   browser:  $url
             writes from the page need the token in $run/token
   camctl:   export CAMCTL_URL=${url%/} CAMCTL_TOKEN_FILE=$run/token
             $dir/bin/camctl list
             $dir/bin/camctl watch CAM1 TEMP.RB FRAME.COUNTER IMAGE.RATE
             $dir/bin/camctl set CAM1 EXPOSURE 0.2
             $dir/bin/camctl snap CAM1 -o /tmp/cam1.tiff
   images:   not saved (SAVE.IMAGE = 0); $dir/bin/camctl set CAM1 SAVE.IMAGE 1
             writes each image as a TIFF file into $dir/data/ (about 10 MB/s)
   stop:     Ctrl-C: the sensor warms up first (about a minute and a half),
             then the camera is switched off and the configuration written
             back to $run/camserver.conf
------------------------------------------------------------------------
INFO
}

# camserver's standard output passes through unchanged; the block above comes
# once the capability report is complete (no line for a second after it began).
# The reader ignores Ctrl-C: camserver handles it and still has lines to print.
relay() {
  trap '' INT
  local line url="" report=0 shown=0 quiet=0
  while :; do
    if IFS= read -r -t 1 line; then
      printf '%s\n' "$line"
      quiet=0
      case "$line" in
        "camserver: serving "*) url=${line#camserver: serving }; url=${url%% *} ;;
        "Camera capabilities:"*) report=1 ;;
      esac
    elif [ $? -gt 128 ]; then
      quiet=$((quiet + 1))
      # No capability report within 30 s (the camera did not come up): show it anyway.
    else
      break
    fi
    if [ $shown = 0 ] && [ -n "$url" ] && { { [ $report = 1 ] && [ $quiet -ge 1 ]; } || [ $quiet -ge 30 ]; }; then
      show_info "$url"
      shown=1
    fi
  done
}

"$dir/bin/camserver" --config "$run/camserver.conf" --data "$dir/data" --token-file "$run/token" "$@" | relay
exit "${PIPESTATUS[0]}"
