#!/usr/bin/env bash
# Builds everything, then runs camserver on examples/camserver.conf with one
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
mkdir -p "$dir"
if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1; then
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

port=8801
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "--port" ] && port=${args[$((i + 1))]:-$port}
done

cat <<INFO
------------------------------------------------------------------------
 camserver with a simulated EMCCD camera (location CAM1)
   browser:  http://127.0.0.1:$port/   (with --port 0: the address camserver prints)
             writes from the page need the token in $run/token
   camctl:   export CAMCTL_URL=http://127.0.0.1:$port CAMCTL_TOKEN_FILE=$run/token
             $dir/bin/camctl list
             $dir/bin/camctl watch CAM1 TEMP.RB FRAME.COUNTER IMAGE.RATE
             $dir/bin/camctl set CAM1 EXPOSURE 0.2
             $dir/bin/camctl snap CAM1 -o /tmp/cam1.tiff
   images:   $dir/data/  (each image a TIFF file, about 10 MB/s;
             $dir/bin/camctl set CAM1 SAVE.IMAGE 0  stops writing them)
   stop:     Ctrl-C (waits until the sensor has warmed up, then exits)
------------------------------------------------------------------------
INFO

exec "$dir/bin/camserver" --config "$run/camserver.conf" --data "$dir/data" --token-file "$run/token" "$@"
