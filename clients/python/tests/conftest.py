"""A camserver with one simulated camera on a free loopback port, for the tests.

The server binary comes from $CAMSERVER (set by CTest), else build/bin/camserver
of the source tree. The clock runs fast ($CAMCLIENT_TEST_CLOCK_SCALE, default 20).
"""

import os
import pathlib
import re
import signal
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the package from the source tree

REPO = HERE.parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))  # the process helper shared with the other tests

from camclient import Camera  # noqa: E402
from camserver_process import Camserver, CamserverFailed  # noqa: E402

TOKEN = "test-token-5f2c"

CAMERA = {
    "CAMERA.ID": "0", "INIT.PATH": '"/usr/local/etc/quorin"',
    "EXPOSURE": "0.05", "ACQ.MODE": "5", "READ.MODE": "4", "TRIGGER.MODE": "0", "N.ACCUM": "1",
    "HBIN": "1", "VBIN": "1", "X.START": "1", "X.END": "512", "Y.START": "1", "Y.END": "512",
    # Cooler off: the sensor stays warm, so the server stops at once.
    "TEMP.SET": "-20", "COOLER.ON": "0", "SAVE.IMAGE": "0", "START": "1",
}


def camserver_path():
    p = os.path.abspath(os.environ.get("CAMSERVER") or str(REPO / "build" / "bin" / "camserver"))
    if not os.access(p, os.X_OK):
        pytest.exit(f"camserver not found at {p} (build it, or set CAMSERVER)", returncode=1)
    return p


class Server:
    """One camserver process; its standard error collected in a file."""

    def __init__(self, directory, camera=None, server=None, env=None):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "token").write_text(TOKEN + "\n")
        os.chmod(self.dir / "token", 0o600)
        srv = {"update_period_ms": "1000", "bind": '"127.0.0.1"', "port": "0",
               "data_dir": '"data"', "token_file": '"token"'}
        srv.update(server or {})
        cam = dict(CAMERA)
        cam.update(camera or {})
        text = "[server]\n" + "".join(f"{k} = {v}\n" for k, v in srv.items() if v is not None)
        text += "\n[CAM1]\nfct_code = 801\n" + "".join(f"{k} = {v}\n" for k, v in cam.items() if v is not None)
        e = {"VAROX_CLOCK_SCALE": os.environ.get("CAMCLIENT_TEST_CLOCK_SCALE", "20"),
             "QCAM_SIM_CAMERAS": "exa-ultra:10001"}
        e.update(env or {})
        self.process = Camserver(camserver_path(), self.dir, text, env=e, cwd=self.dir)
        self.proc = self.process.proc  # the Popen, for tests that signal the server themselves
        try:
            self.process.wait_serving(timeout=30)
        except CamserverFailed:
            self.stop()
            raise RuntimeError(f"camserver did not start:\n{self.err()}")
        self.port = self.process.port
        self.url = f"http://127.0.0.1:{self.port}"

    def err(self):
        return self.process.err()

    def camera(self, token=TOKEN, **kw):
        return Camera(self.url, "CAM1", token=token, **kw)

    def wait_online(self, timeout=30, image=True):
        """The camera, once it is online and (with `image`) has published an image."""
        cam = self.camera()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if cam.online and (not image or cam.snap()):
                    return cam
            except Exception:
                pass
            time.sleep(0.02)
        raise RuntimeError(f"CAM1 did not come online with an image:\n{self.err()}")

    def stop(self):
        """Stops the server; what was wrong with its end ("" when nothing)."""
        killed_by_test = self.proc.poll() == -signal.SIGKILL
        code = self.process.stop(timeout=60)
        return end_problem(code, killed_by_test, self.err())


# The first line of a report by a sanitizer build's runtime (AddressSanitizer,
# LeakSanitizer, ThreadSanitizer, UndefinedBehaviorSanitizer).
SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|\w+Sanitizer:DEADLYSIGNAL|"
                              r"\S+:\d+:\d+: runtime error: )", re.M)


def end_problem(code, killed_by_test, err):
    """What was wrong with a server's end: a sanitizer's report in its standard
    error (its first lines), else an exit status other than 0 (a SIGKILL the
    test sent itself excepted); "" when nothing."""
    m = SANITIZER_REPORT.search(err)
    if m:
        return "camserver's standard error holds a sanitizer report:\n" + "\n".join(
            err[m.start():].splitlines()[:25])
    if code == 0 or (killed_by_test and code == -signal.SIGKILL):
        return ""
    status = "did not stop within 60 s" if code is None else f"ended with status {code}"
    tail = "".join(err.splitlines(keepends=True)[-20:])
    return f"camserver {status}; the end of its standard error:\n{tail}"


def stop_servers(servers):
    """Stops the servers; the test fails when one of them did not end cleanly."""
    problems = [p for p in (s.stop() for s in servers) if p]
    if problems:
        pytest.fail("\n\n".join(problems), pytrace=False)


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("camserver"))
    try:
        s.wait_online()
        yield s
    finally:
        stop_servers([s])


@pytest.fixture
def cam(server):
    return server.camera()


@pytest.fixture
def start_server(tmp_path):
    """Starts servers of their own (other settings); stopped after the test."""
    started = []

    def start(**kw):
        s = Server(tmp_path / f"server{len(started)}", **kw)
        started.append(s)
        return s

    yield start
    stop_servers(started)
