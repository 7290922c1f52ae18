#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz for a bounded time each.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]      default: all targets, 300 s each
#   scripts/fuzz.sh config 3600                 one target for an hour
#   options before the target:
#     --bin DIR    take the fuzz binaries from DIR (default: build them in build-fuzz/ with clang)
#     --work DIR   corpus and findings go to DIR/<target> (default: build-fuzz/work)
#     --jobs N     run N targets at once (default 1)
#
# Each target starts from its committed seeds (tests/fuzz/corpus/<target>)
# plus what earlier runs found; new inputs are kept under the work directory,
# never in the source tree. A finding is written to DIR/<target>/findings/ and
# the script exits 1; copy that input into tests/fuzz/regressions/<target>/ so
# the replay test keeps it, and fix the fault. Needs clang and libFuzzer
# (scripts/packages.sh installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="" work="" jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
which=${1:-all}
seconds=${2:-300}
targets=(config property_json tiff http frame_meta frame_stream endpoint)
[ "$which" = all ] || targets=("$which")

if [ -z "$bin" ]; then
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz.sh: clang++ not found (scripts/packages.sh installs it)" >&2
    exit 2
  fi
  dir=$root/build-fuzz
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCAM_FUZZ=ON \
    -DSANITIZE=address,undefined -DQCAM_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" --target fuzz_all -j "$(nproc)"
  bin=$dir/bin
fi
work=${work:-$root/build-fuzz/work}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 exe=$bin/fuzz_$1 out=$work/$1
  if [ ! -x "$exe" ]; then
    echo "fuzz.sh: no fuzz target $exe" >&2
    return 2
  fi
  mkdir -p "$out/corpus" "$out/findings"
  local log=$out/last-run.log rc=0
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$out/findings/" "$out/corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local execs rate
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    echo "fuzz $t: FINDING after ${execs:-?} executions (exit $rc); log: $log"
    grep -m1 -A30 -E '^==[0-9]+==|fuzz finding|runtime error' "$log" || tail -30 "$log"
    return 1
  fi
  echo "fuzz $t: ${seconds} s, ${execs:-?} executions, ${rate:-?} per second, corpus $(ls "$out/corpus" | wc -l) inputs, no finding"
}

status=0
if [ "$jobs" -le 1 ] || [ ${#targets[@]} -le 1 ]; then
  for t in "${targets[@]}"; do run_one "$t" || status=1; done
else
  pids=()
  for t in "${targets[@]}"; do
    run_one "$t" & pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
fi
exit $status
