#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR, runs the installed camserver with
# the simulated camera and reads its API and web page; checks that nothing of
# the build or source tree is used, and the systemd unit where systemd-analyze
# exists.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d /tmp/qcam_install_XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$root/err" ] && tail -20 "$root/err" >&2; exit 1; }

dest=$root/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
usr=$dest/usr
for f in bin/camserver bin/camctl lib/quorin-camera/libquorin.so lib/quorin-camera/libqcamsdk.so \
         share/quorin-camera/web/index.html share/quorin-camera/examples/camserver.conf \
         share/doc/quorin-camera/README.md lib/systemd/system/camserver.service lib/systemd/system/camserver@.service \
         lib/sysusers.d/quorin-camera.conf; do
  [ -e "$usr/$f" ] || fail "not installed: $f"
done
for f in "$usr"/bin/* "$usr"/lib/quorin-camera/*.so; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then fail "$f still points into the build tree"; fi
done

# The installed example on a free port, with a small region: the camera keeps
# up with the fast clock.
sed -e 's/^port = .*/port = 0/' -e 's/^X.END = .*/X.END = 128/' -e 's/^Y.END = .*/Y.END = 128/' \
  "$usr/share/quorin-camera/examples/camserver.conf" > "$root/cam.conf"
QCAM_SIM_CAMERAS=exa-ultra:10001 VAROX_CLOCK_SCALE=100 \
  "$usr/bin/camserver" --config "$root/cam.conf" --data "$root/data" >"$root/out" 2>"$root/err" &
pid=$!
url=
for _ in $(seq 1 600); do
  url=$(sed -n 's/^camserver: serving \(http[^ ]*\).*/\1/p' "$root/out" 2>/dev/null || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || fail "camserver ended"
  sleep 0.05
done
[ -n "$url" ] || fail "no serving line"
grep -q "web page from $usr/share/quorin-camera/web" "$root/out" || fail "web page not from the installed tree"
grep -q "$usr/lib/quorin-camera/libquorin.so" "/proc/$pid/maps" || fail "plug-in not loaded from the installed tree"

/usr/bin/python3 - "$url" <<'PY' || fail "API check"
import json, sys, time, urllib.request
url = sys.argv[1]
locs = json.load(urllib.request.urlopen(url + "api/locations", timeout=10))
assert any(l.get("name") == "CAM1" for l in locs), locs
page = urllib.request.urlopen(url, timeout=10).read().decode()
assert "<html" in page.lower(), page[:200]
for _ in range(400):  # the camera comes up and acquires
    fc = json.load(urllib.request.urlopen(url + "api/locations/CAM1/properties/FRAME.COUNTER", timeout=10))
    if fc["value"] > 0:
        break
    time.sleep(0.05)
else:
    raise SystemExit("no image: " + json.dumps(fc))
PY

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "camserver exited with $rc"
grep -Eq "configuration (written back|unchanged)" "$root/out" || fail "no write-back"

# The unit, with its programs where this tree has them.
if command -v systemd-analyze >/dev/null 2>&1; then
  sed -e "s|/usr/bin/camserver|$usr/bin/camserver|g" "$usr/lib/systemd/system/camserver.service" > "$root/camserver.service"
  systemd-analyze verify "$root/camserver.service" || fail "systemd-analyze verify"
fi
echo "installed server ran from $usr and answered at $url"
