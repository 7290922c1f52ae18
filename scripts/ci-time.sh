#!/usr/bin/env bash
# Times CI: clones a commit into a fresh directory, runs its .ci/run there on
# the given cores (two by default, as on the CI machine) and prints the time of
# each phase, with each scripts/test.sh phase split into build and tests.
#
#   scripts/ci-time.sh [COMMIT] [DIR]
#     COMMIT  what to clone (default: main of this repository)
#     DIR     the fresh clone (default: /tmp/ci-time-<commit>); must not exist
#   CI_TIME_CORES=0,1   the cores to run on (taskset -c)
#   CI_TIME_KEEP_GOING=1  run every phase even after one failed (.ci/run
#                       stops at the first), to time them all; the table
#                       marks the failed ones and the exit status is 1
#
# The full output with a time stamp per line is kept in DIR/ci-time.log, the
# table in DIR/ci-time.txt. Exit status: that of .ci/run.
set -euo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
commit=${1:-main}
sha=$(git -C "$repo" rev-parse --short=12 "$commit^{commit}")
dir=${2:-/tmp/ci-time-$sha}
cores=${CI_TIME_CORES:-0,1}
if [ -e "$dir" ]; then
  echo "$dir exists; give a fresh directory" >&2
  exit 2
fi
git clone -q --no-local "$repo" "$dir"
git -C "$dir" checkout -q --detach "$sha"
cd "$dir"

# Every line of output gets the seconds since the start; the top level of
# .ci/run is traced, so each of its commands marks the start of a phase.
marker='@ci-phase@ '
start=$EPOCHREALTIME
stamp() {
  START=$start perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.1f %s", time - $ENV{START}, $_'
}
set +e
# (bash as root takes no PS4 from the environment, hence the -c.)
run='PS4=$1; set -x; . .ci/run'
if [ "${CI_TIME_KEEP_GOING:-0}" = 1 ]; then
  # .ci/run without its -e; each failed command of its own is marked.
  run='PS4=$1; trap '\''echo "@ci-failed@ status $?"'\'' ERR; set -x; . <(sed "s/^set -euo pipefail/set -uo pipefail/" .ci/run)'
fi
taskset -c "$cores" bash -c "$run" .ci/run "$marker" 2>&1 | stamp >ci-time.log
rc=${PIPESTATUS[0]}
grep -q '^[0-9.]* @ci-failed@' ci-time.log && rc=1
set -e
end=$(awk -v start="$start" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.1f", now - start }')

# Phases: from one traced top-level command to the next (or the end). Inside a
# phase, ctest's "Test project" line splits the build from the tests.
# The commands of .ci/run itself are at the second level of the trace.
awk -v end="$end" -v marker="@$marker" -v rc="$rc" -v sha="$sha" -v cores="$cores" '
  function mmss(s) { return sprintf("%d:%02d", int(s / 60), int(s) % 60) }
  function close_phase(t) {
    if (name == "") return
    total = t - t0
    if (tp != "") printf "%-40s %8s %8s %8s  %s\n", name, mmss(total), mmss(tp - t0), mmss(t - tp), tests
    else if (total >= 1) printf "%-40s %8s\n", name, mmss(total)
    name = ""
  }
  BEGIN { printf "commit %s on cores %s\n%-40s %8s %8s %8s\n", sha, cores, "phase (m:ss)", "total", "build", "tests" }
  {
    t = $1; line = substr($0, length($1) + 2)
    if (index(line, marker) == 1) {
      close_phase(t)
      name = substr(line, length(marker) + 1); t0 = t; tp = ""; tests = ""
      if (name ~ /^(set|cd) /) name = ""
    } else if (line ~ /^Test project /) tp = t
    else if (line ~ /tests passed, .* tests failed out of/) tests = line
    else if (line ~ /^@ci-failed@/ && name != "") tests = tests " FAILED (" substr(line, 12) ")"
  }
  END { close_phase(end); printf "%-40s %8s  (exit status %d)\n", "all", mmss(end), rc }
' ci-time.log | tee ci-time.txt
exit "$rc"
