#!/usr/bin/python3
"""One start and one clean stop of camtango through Tango's Starter
(Debian's tango-starter), on a Tango database (tango_db.py).

Starter starts a server as `<StartDsPath>/<server> <instance>`: here a
wrapper named camtango that runs the built camtango with the instance's
configuration. Starter's stop is the admin device's Kill, which camtango
takes as its clean stop (the sensor warmed up, the configuration written
back); the check shows those lines of the server's log.

    starter_check.py            (CAMTANGO: the camtango executable; default build/bin/camtango)

Exit 0 when the start and the clean stop were seen, 77 when something it
needs is missing (the reason printed), 1 otherwise.
"""

import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import polling  # noqa: E402
from tango_db import Fixture, Unavailable  # noqa: E402

STARTER = "/usr/lib/tango/Starter"
CAMTANGO = os.path.abspath(os.environ.get("CAMTANGO", os.path.join(HERE, "..", "..", "build", "bin", "camtango")))
WAIT_S = 60.0
CONFIG = """[server]
update_period_ms = 1000

[CAM]
fct_code = 801
tango_device = lab/camera/str1
EXPOSURE = 0.5
COOLER.ON = 1
TEMP.SET = 15
START = 0
"""
WRAPPER = """#!/bin/sh
# What Starter runs for camtango/<instance>: the instance's configuration and log.
exec env VAROX_CLOCK_SCALE=50 QCAM_SIM_CAMERAS=exa-ultra:50001 "{camtango}" "$1" --config "{dir}/$1.conf" \\
  --tango-host 127.0.0.1 --tango-writable --port 0 --data "{dir}/data" \\
  >"{dir}/$1.out" 2>"{dir}/$1.err"
"""


def wait_for(what, check, timeout=WAIT_S):
    # Any exception is "not yet": DevFailed while a server comes up.
    return polling.wait_for(what, check, timeout, interval=0.1, errors=(Exception,))


def end_servers_in(d):
    """Ends what is left of the servers Starter started from `d` (after a
    failed check), found by the check's own directory in their command line."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if d.encode() in f.read():
                    os.kill(int(pid), 15)
        except OSError:
            pass


def show_logs(d, lines=40):
    """Prints the end of the server's and Starter's logs, so that a failed
    check says what the server did."""
    for name in ("str1.err", "str1.out", "starter.log"):
        try:
            with open(os.path.join(d, name), errors="replace") as f:
                tail = f.read().splitlines()[-lines:]
        except OSError as e:
            tail = ["(not there: %s)" % e]
        print("--- %s (last %d lines)" % (name, lines))
        for line in tail:
            print("  " + line)


def show_starter_lines(d, lines=15):
    """Prints the end of Starter's output and of its own log file."""
    for name in ("starter.log", os.path.join("ds.log", "Starter.log")):
        try:
            with open(os.path.join(d, name), errors="replace") as f:
                for line in f.read().splitlines()[-lines:]:
                    print("  %s: %s" % (name, line))
        except OSError as e:
            print("  %s: (not there: %s)" % (name, e))


def skip_reason():
    """Why the check cannot run here, or None."""
    try:
        import tango  # noqa: F401
    except ImportError as e:
        return "PyTango cannot be imported: %s" % e
    if os.environ.get("CAMTANGO_SKIP"):
        return os.environ["CAMTANGO_SKIP"]
    for path, pkg in ((STARTER, "tango-starter"), (CAMTANGO, "a built camtango")):
        if not os.path.exists(path):
            return "%s not found (%s)" % (path, pkg)
    return None


def register(tango, d, host, env):
    """The instance's configuration and wrapper in `d`, camtango/str1 and
    this host's Starter in the database."""
    with open(os.path.join(d, "str1.conf"), "w") as f:
        f.write(CONFIG)
    wrapper = os.path.join(d, "camtango")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.format(camtango=CAMTANGO, dir=d))
    os.chmod(wrapper, stat.S_IRWXU)
    admin = "tango/admin/" + host
    for argv in (["--add-server", "camtango/str1", "QuorinCamera", "lab/camera/str1"],
                 ["--add-server", "Starter/" + host, "Starter", admin],
                 ["--add-property", admin, "StartDsPath", d],
                 ["--add-property", admin, "LogFileHome", d],
                 ["--add-property", admin, "StartServersAtStartup", "false"]):
        subprocess.run(["tango_admin"] + argv, env=env, check=True, capture_output=True, timeout=30)
    # Starter controls the servers of its host with a start-up level.
    info = tango.DbServerInfo()
    info.name, info.host, info.mode, info.level = "camtango/str1", host, 1, 1
    tango.Database().put_server_info(info)
    return admin


def start_through(tango, s, d):
    t0 = time.monotonic()
    cam = tango.DeviceProxy("lab/camera/str1")
    # On a loaded machine Starter now and then takes a DevStart and never runs
    # the wrapper (no log of the server appears): asked again then, as an
    # operator would, and said so.
    launched = lambda: os.path.exists(os.path.join(d, "str1.err"))  # noqa: E731
    for attempt in range(3):
        try:
            s.command_inout("DevStart", "camtango/str1")
        except tango.DevFailed:
            if attempt == 0:
                raise  # a refusal of the first request is an answer, not a lost request
        try:
            polling.wait_for("Starter to run the server", launched, 15.0, interval=0.1)
            break
        except AssertionError:
            print("Starter did not run the server within 15 s (attempt %d); asked again. Starter's lines:" % (attempt + 1))
            show_starter_lines(d)
    wait_for("the camera ON", lambda: cam.state() == tango.DevState.ON)
    wait_for("Starter to see it running", lambda: "camtango/str1" in s.command_inout("DevGetRunningServers", True))
    print("started through Starter in %.1f s: %s is %s" % (time.monotonic() - t0, cam.name(), cam.state()))
    cam.write_attribute("EXPOSURE", 0.25)  # kept by the clean stop's write-back


def stop_through(s, d):
    """Whether Starter's stop was the server's clean stop, its lines shown."""
    t0 = time.monotonic()
    s.command_inout("DevStop", "camtango/str1")
    wait_for("Starter to see it stopped", lambda: "camtango/str1" in s.command_inout("DevGetStopServers", True))
    err_path = os.path.join(d, "str1.err")
    wait_for("the server's end", lambda: "Camera  THREAD finished" in open(err_path).read())
    print("stopped through Starter in %.1f s; the server's log:" % (time.monotonic() - t0))
    err = open(err_path).read()
    out = open(os.path.join(d, "str1.out")).read()
    lines = [l for l in (err + out).splitlines()
             if any(k in l for k in ("shutting down", "camera off", "written back", "THREAD finished"))]
    for line in lines:
        print("  " + line)
    with open(os.path.join(d, "str1.conf")) as f:
        kept = "EXPOSURE = 0.25" in f.read()
    ok = any("shutting down" in l for l in lines) and any("camera off" in l for l in lines) and kept
    print("clean stop: %s (EXPOSURE 0.25 %s in the configuration)" % ("yes" if ok else "NO",
                                                                      "written back" if kept else "NOT"))
    return ok


def main():
    reason = skip_reason()
    if reason:
        print("SKIP: " + reason)
        return 77
    import tango
    try:
        db = Fixture()  # the test run's (TANGO_DB_DIR), else one of its own
    except Unavailable as e:
        print("SKIP: no Tango database: %s" % e)
        return 77
    host = socket.gethostname().split(".")[0]
    work = tempfile.TemporaryDirectory(prefix="starter-check-")
    d = work.name
    env = dict(os.environ, TANGO_HOST=db.host)
    os.environ["TANGO_HOST"] = db.host
    starter = None
    try:
        admin = register(tango, d, host, env)
        starter = subprocess.Popen([STARTER, host, "-ORBendPoint", "giop:tcp:127.0.0.1:"], env=env,
                                   stdout=open(os.path.join(d, "starter.log"), "wb"), stderr=subprocess.STDOUT)
        s = tango.DeviceProxy(admin)
        wait_for("Starter", lambda: s.state() is not None)
        start_through(tango, s, d)
        return 0 if stop_through(s, d) else 1
    except Exception:
        show_logs(d)
        raise
    finally:
        end_servers_in(d)
        if starter:
            starter.terminate()
            try:
                starter.wait(timeout=20)
            except subprocess.TimeoutExpired:
                starter.kill()
        db.close()
        work.cleanup()


if __name__ == "__main__":
    sys.exit(main())
