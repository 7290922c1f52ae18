"""/metrics across acquisition runs: every `_total` sample counts from the
server's start and never falls, although the camera starts its frame
counter again with each run; the settings-cycle summary's count and sum
grow; with promtool, every scrape passes `promtool check metrics`.

    /usr/bin/python3 metrics_counters_test.py CAMSERVER [PROMTOOL]
"""
import os
import re
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from camserver_process import Camserver  # noqa: E402
from polling import wait_for  # noqa: E402

CONF = """[server]
port = 0
[CAM1]
fct_code = 801
EXPOSURE = 0.01
ACQ.MODE = 5
READ.MODE = 4
X.START = 1
X.END = 64
Y.START = 1
Y.END = 64
COOLER.ON = 0
START = 0
"""

RUNS = 10
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$")


def scrape(base, promtool):
    with urllib.request.urlopen(base + "metrics", timeout=10) as r:
        body = r.read().decode()
    if promtool:
        p = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True, timeout=60)
        assert p.returncode == 0 and not p.stdout.strip() and not p.stderr.strip(), \
            "promtool check metrics:\n%s%s\n---\n%s" % (p.stdout, p.stderr, body)
    samples = {}
    for line in body.splitlines():
        if line.startswith("#") or not line:
            continue
        m = SAMPLE.match(line)
        assert m, "not a sample line: %r" % line
        samples[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return samples


def frame_counter(base):
    import json

    with urllib.request.urlopen(base + "api/locations/CAM1/properties/FRAME.COUNTER", timeout=10) as r:
        return json.loads(r.read())["value"]


def put(base, name, value):
    req = urllib.request.Request(base + "api/locations/CAM1/properties/" + name, data=b'{"value": %d}' % value,
                                 method="PUT", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def wait(what, cond, timeout=60):
    wait_for(what, cond, timeout, interval=0.02)


def check_never_fall(before, after, where):
    for name, v in before.items():
        if name.split("{")[0].endswith(("_total", "_count", "_sum")):
            assert name in after, "%s vanished %s" % (name, where)
            assert after[name] >= v, "%s fell from %g to %g %s" % (name, v, after[name], where)


def run(base, promtool):
    frames = 'camserver_frames_total{location="CAM1"}'
    cycles = 'camserver_settings_cycle_seconds_count{location="CAM1"}'
    last = scrape(base, promtool)
    assert cycles in last and 'camserver_settings_cycle_seconds_sum{location="CAM1"}' in last, sorted(last)
    for run_no in range(1, RUNS + 1):
        put(base, "START", 1)
        wait("frames of run %d" % run_no, lambda: frame_counter(base) >= 3)
        during = scrape(base, promtool)
        check_never_fall(last, during, "during run %d" % run_no)
        put(base, "START", 0)
        wait("the end of run %d" % run_no, lambda: frame_counter(base) == 0)
        after = scrape(base, promtool)
        check_never_fall(during, after, "after run %d" % run_no)
        assert after[frames] >= last[frames] + 3, (run_no, last[frames], after[frames])
        last = after
    assert last[frames] >= 3 * RUNS
    assert last[cycles] > 0
    assert any(k.startswith("camserver_cooler_status_info{") for k in last), "no cooler status"
    assert not any(k.startswith("camserver_cooler_status{") for k in last)


def main():
    camserver = sys.argv[1]
    promtool = sys.argv[2] if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as d:
        srv = Camserver(camserver, d, CONF, args=["--data", os.path.join(d, "data")], config_name="cam.conf",
                        env={"QCAM_SIM_CAMERAS": "exa-ultra:10001", "VAROX_CLOCK_SCALE": "100"})
        try:
            base = srv.wait_serving()
            wait("the camera online",
                 lambda: 'camserver_online{location="CAM1"} 1' in urllib.request.urlopen(base + "metrics").read().decode())
            run(base, promtool)
        except BaseException:
            sys.stderr.write(srv.err()[-3000:])
            raise
        finally:
            srv.stop(60)
    print("metrics: %d runs, no counter fell%s" % (RUNS, ", promtool clean" if promtool else ""))


if __name__ == "__main__":
    main()
