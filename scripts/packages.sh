#!/usr/bin/env bash
# The one list of Debian packages the project needs, and their installation.
#
#   scripts/packages.sh [server|all] list      print the packages, one a line
#   scripts/packages.sh [server|all] missing   print those not installed
#   scripts/packages.sh [server|all] [install] install the missing ones
#
# "server" is what building and running camserver needs; "all" (the default)
# adds the tests, benchmarks and sanitizer builds. As root, install runs
# apt-get; otherwise it prints the exact apt-get line and exits with 1.
# Set QCAM_NO_INSTALL=1 to only check (exit 1 when something is missing).
set -euo pipefail

# Building and running the server.
server_pkgs=(cmake g++ make pkg-config
             libtiff-dev libpng-dev libcpp-httplib-dev nlohmann-json3-dev libboost-dev
             libtango-dev libhdf5-dev libcfitsio-dev libzmq3-dev cppzmq-dev libblosc-dev
             hdf5-filter-plugin-blosc-serial)
# Tests, benchmarks, web page tests; clang and libFuzzer for the fuzz targets;
# Ninja and lld for the faster builds of scripts/test.sh.
test_pkgs=(ninja-build lld libgtest-dev libgmock-dev libbenchmark-dev chromium
           python3-prometheus-client prometheus clang libfuzzer-14-dev
           python3-pytest python3-numpy python3-pip python3-venv python3-tango python3-h5py python3-astropy python3-zmq python3-blosc
           mariadb-server tango-db libtango-tools tango-starter tango-accesscontrol
           fitsverify hdf5-tools python3-silx python3-tifffile)
# The machine may bring its own Node.js with npm; Debian's would conflict with it.
if ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  test_pkgs+=(nodejs npm)
fi

set_name=all
case "${1:-}" in server|all) set_name=$1; shift ;; esac
action=${1:-install}

pkgs=("${server_pkgs[@]}")
[ "$set_name" = all ] && pkgs+=("${test_pkgs[@]}")

missing_pkgs() {
  local p status
  for p in "${pkgs[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || echo "$p"
  done
}

case "$action" in
  list) printf '%s\n' "${pkgs[@]}" ;;
  missing) missing_pkgs ;;
  install)
    mapfile -t missing < <(missing_pkgs)
    [ ${#missing[@]} -eq 0 ] && exit 0
    line="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "${QCAM_NO_INSTALL:-0}" = 1 ] || [ "$(id -u)" != 0 ]; then
      echo "Missing packages: ${missing[*]}" >&2
      echo "Install them with:" >&2
      echo "  sudo apt-get update && sudo $line" >&2
      exit 1
    fi
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
    ;;
  *) echo "usage: $0 [server|all] [list|missing|install]" >&2; exit 2 ;;
esac
