#!/usr/bin/env bash
# Two registered cameras, change-event subscriptions held for 60 s (or $1 s)
# without a time-out or a missed value: the suite holds them 12 s, this is
# the long form. Starts a Tango database of its own (tango_db.py).
#
#   tests/tango/hold_subscriptions.sh [SECONDS]    (from a built tree: build/bin/camtango)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export CAMTANGO=${CAMTANGO:-$here/../../build/bin/camtango}
export TANGO_HOLD_S=${1:-60}
unset TANGO_DB_DIR
exec /usr/bin/python3 "$here/test_tango_db.py" TwoCamerasTest.test_subscriptions_held_without_a_timeout_or_a_missed_value
