"""camserver on a camera library that has only the required calls, as the
camera maker's may be: the simulator built without its optional calls
(lib/required-calls-only/libqcamsdk.so), found first through LD_LIBRARY_PATH.
The plug-in loads, every family comes up and acquires in each acquisition
mode the plug-in reads images in, a capture is written to files, and the
frame count shows as unavailable (FRAMES.LOST -1, "supported": false, no
counter in /metrics, one line at bring-up). On the full simulator the same
server counts frames.

    /usr/bin/python3 camera_library_test.py CAMSERVER REQUIRED_ONLY_DIR
"""
import json
import os
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from camserver_process import Camserver  # noqa: E402
from polling import wait_for  # noqa: E402
from families import simulated_families  # noqa: E402

# Single scan, accumulate, run till abort.
MODES = [1, 2, 5]
NO_COUNT_LINE = "camera_init(): The camera library has no GetNumberFramesAcquired, so it cannot count frames"
TIMEOUT_S = 60


CONFIG = """[server]
port = 0
bind = "127.0.0.1"
[CAM1]
fct_code = 801
CAMERA.ID = 0
EXPOSURE = 0.01
ACQ.MODE = 5
READ.MODE = 4
N.ACCUM = 2
X.START = 1
X.END = 32
Y.START = 1
Y.END = 32
START = 1
"""


class Api:
    def __init__(self, base):
        self.base = base

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as r:
            return r.read().decode()

    def prop(self, loc, name):
        return json.loads(self.get("api/locations/%s/properties/%s" % (loc, name)))

    def value(self, loc, name):
        return self.prop(loc, name)["value"]

    def put(self, loc, name, value):
        req = urllib.request.Request(self.base + "api/locations/%s/properties/%s" % (loc, name),
                                     data=json.dumps({"value": value}).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.status == 200, r.status

    def until(self, what, check, timeout=TIMEOUT_S):
        wait_for(what, check, timeout, interval=0.02)


def loaded_camera_library(pid):
    with open("/proc/%d/maps" % pid, encoding="utf-8") as f:
        paths = {line.split()[-1] for line in f if line.rstrip().endswith("/libqcamsdk.so")}
    assert len(paths) == 1, paths
    return os.path.realpath(paths.pop())


def up(api, loc):
    return any(l["name"] == loc and l["online"] for l in json.loads(api.get("api/locations")))


def acquires_in_every_mode(api, loc):
    for mode in MODES:
        api.put(loc, "ACQ.MODE", mode)
        api.until("%s in acquisition mode %d" % (loc, mode), lambda: api.value(loc, "ACQ.MODE") == mode)
        start = api.value(loc, "FRAMES.ACQUIRED")
        api.until("%s reads images in acquisition mode %d" % (loc, mode),
                  lambda: api.value(loc, "FRAMES.ACQUIRED") >= start + 3)


def captures_to_files(api, loc, data):
    api.put(loc, "CAPTURE.COUNT", 3)
    api.until("%s writes its capture" % loc, lambda: api.value(loc, "CAPTURE.DONE") == 1)
    files = [os.path.join(d, f) for d, _, fs in os.walk(data) for f in fs]
    assert files, "no file in " + data
    return files


def frame_count_unavailable(api, srv, loc):
    p = api.prop(loc, "FRAMES.LOST")
    assert p["value"] == -1, p
    assert p.get("supported") is False, p
    assert 'camserver_frames_lost_total{location="%s"}' % loc not in api.get("metrics")
    said = [l for l in srv.err().splitlines() if NO_COUNT_LINE in l and " %s " % loc in l]
    assert len(said) == 1, said


def start(camserver, d, family, env=None):
    return Camserver(camserver, d, CONFIG, args=["--data", os.path.join(d, "data")],
                     env=dict({"QCAM_SIM_CAMERAS": family + ":10001", "VAROX_CLOCK_SCALE": "20"}, **(env or {})))


def check_without_count(srv, required_dir):
    api = Api(srv.wait_serving())
    lib = loaded_camera_library(srv.pid)
    assert lib == os.path.realpath(os.path.join(required_dir, "libqcamsdk.so")), lib
    api.until("CAM1 up", lambda: up(api, "CAM1"))
    assert "   GetNumberFramesAcquired not available\n" in srv.out(), "the report does not show the call missing"
    acquires_in_every_mode(api, "CAM1")
    frame_count_unavailable(api, srv, "CAM1")
    captures_to_files(api, "CAM1", os.path.join(srv.dir, "data"))
    frame_count_unavailable(api, srv, "CAM1")


def check_with_count(srv):
    api = Api(srv.wait_serving())
    api.until("CAM1 up", lambda: up(api, "CAM1"))
    api.until("CAM1 reads images", lambda: api.value("CAM1", "FRAMES.ACQUIRED") >= 3)
    p = api.prop("CAM1", "FRAMES.LOST")
    assert p["value"] >= 0 and p.get("supported") is True, p
    assert "   GetNumberFramesAcquired available\n" in srv.out()
    assert NO_COUNT_LINE not in srv.err()
    assert 'camserver_frames_lost_total{location="CAM1"}' in api.get("metrics")


def run(name, srv, check, *args):
    """Runs one server's checks; the server is stopped in any case."""
    try:
        check(srv, *args)
        return True
    except BaseException as e:
        sys.stderr.write("%s: %s: %r\n%s\n" % (name, type(e).__name__, e, srv.err_tail(40)))
        return False
    finally:
        srv.stop(60)


def main():
    camserver, required_dir = sys.argv[1], sys.argv[2]
    path = required_dir + os.pathsep + os.environ.get("LD_LIBRARY_PATH", "")
    with tempfile.TemporaryDirectory() as d:
        # One camserver per camera, side by side: one per family on the
        # library without the optional calls, one on the full simulator.
        families = [f["name"] for f in simulated_families(camserver)]
        servers = [(f, start(camserver, os.path.join(d, f), f, {"LD_LIBRARY_PATH": path})) for f in families]
        full = start(camserver, os.path.join(d, "full"), "exa-ultra")
        ok = [run(f, srv, check_without_count, required_dir) for f, srv in servers]
        ok.append(run("full simulator", full, check_with_count))
    if not all(ok):
        return 1
    print("camserver runs every family on a camera library with only the required calls")
    return 0


if __name__ == "__main__":
    sys.exit(main())
