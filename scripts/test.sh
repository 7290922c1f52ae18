#!/usr/bin/env bash
# Builds everything and runs the test suite.
#   scripts/test.sh                      plain build in build/
#   scripts/test.sh address,undefined    sanitizer build in build-address-undefined/
#   scripts/test.sh thread               ThreadSanitizer build in build-thread/
# CI runs all three (.ci/run); scripts/ci-time.sh times them (tests/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
san="${1:-}"
# No comma in the directory: the linker splits -Wl,-rpath,<dir> at commas.
dir=build${san:+-${san//,/-}}
jobs=$(nproc)
# Installs what is missing as root; otherwise prints the apt-get line and stops.
scripts/packages.sh all install
# The tests on, whatever an earlier examples/run.sh left in the cache.
bench=ON
[ -n "$san" ] && bench=OFF
# Faster builds: Ninja (a build directory keeps the generator it was made
# with), lld, line tables only.
gen=()
[ -f "$dir/CMakeCache.txt" ] || ! command -v ninja >/dev/null || gen=(-G Ninja)
linker=""
command -v ld.lld >/dev/null && linker=lld
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCAM_BUILD_TESTS=ON -DQCAM_BUILD_BENCH=$bench \
  -DQCAM_LINE_TABLES=ON -DQCAM_LINKER=$linker ${san:+-DSANITIZE=$san} >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
# Twice as many tests as cores: most of them wait on servers, clients and
# clocks, and the suite is held to pass at that load (tests/README.md).
status=0
ctest --test-dir "$dir" --output-on-failure -j "$((2 * jobs))" --timeout 300 || status=$?
# CTest lists skipped tests without their reasons; print them, so that a run on
# another machine shows why a test did not run there.
log="$dir/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3; gtest = 0; next }
       /^SKIP: / { print "  " name ": " substr($0, 7); next }
       / skipped .*$/ && name != "" && /\.\.\. skipped / { print "  " name ": " $0; next }
       /: Skipped$/ { gtest = 1; next }
       gtest == 1 { print "  " name ": " $0; gtest = 0 }' "$log" | sort -u > "$dir/skip-reasons.txt"
  if [ -s "$dir/skip-reasons.txt" ]; then
    echo "Skipped tests and why:"
    cat "$dir/skip-reasons.txt"
  fi
fi
exit "$status"
