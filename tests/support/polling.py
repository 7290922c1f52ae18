"""Waiting in tests and benchmarks: a check polled until it holds.

    sys.path.insert(0, "<source tree>/tests/support")
    from polling import wait_for

    value = wait_for("the first frame", lambda: api.get("FRAMES") > 0, timeout=20)

Runs under any Python 3 from 3.7 on; needs nothing beyond the standard library.
"""

import time


def wait_for(what, check, timeout, interval=0.05, errors=(), error_text=str):
    """Calls check() every `interval` seconds until it returns a true value,
    and returns that value. An exception of a type in `errors` counts as not
    yet (the server may still be coming up); `error_text` turns it into the
    text kept as the last result. After `timeout` seconds an AssertionError
    names `what` and the last result."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except errors as e:
            last = error_text(e)
        time.sleep(interval)
    raise AssertionError("timed out waiting for %s (last: %s)" % (what, repr(last)[:1000]))
