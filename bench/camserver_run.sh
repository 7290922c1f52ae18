# Sourced by the camserver benchmarks: starts camserver on loopback with one
# simulated W x H camera (exa) acquiring full frames in run-till-abort mode on
# the real clock, in a scratch directory removed at exit.
#
#   start_camserver CAMSERVER W H      sets pid, url and port; exits on failure
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

start_camserver() {
  local camserver=$1 w=$2 h=$3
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
X.END = $w
Y.START = 1
Y.END = $h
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
  url=$(grep -o 'http://[0-9.]*:[0-9]*' "$tmp/out" | head -1)
  port=${url##*:}
  [ -n "$port" ] || { echo "camserver printed no address" >&2; exit 1; }
}
