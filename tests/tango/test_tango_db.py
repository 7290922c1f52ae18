#!/usr/bin/python3
"""camtango registered in a real Tango database (tango_db.py): two cameras
found by name, subscriptions held, a restart while subscribed, and Tango's
access control. PyTango under Debian's own interpreter.

    test_tango_db.py TwoCamerasTest.test_...   one test (as CTest runs them)

TANGO_HOLD_S sets how long the subscriptions are held (default 12 s, past
the 10 s after which a client without database loses its events);
tests/tango/hold_subscriptions.sh runs the hold test with 60 s.
"""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from camserver_process import Camserver, end_with_parent  # noqa: E402
import polling  # noqa: E402
from tango_db import Fixture, Unavailable  # noqa: E402

try:
    import tango
except ImportError as error:
    print("SKIP: PyTango (Debian package python3-tango) cannot be imported by %s: %s" % (sys.executable, error))
    sys.exit(77)

CAMTANGO = os.environ.get("CAMTANGO", "")
CLOCK_SCALE = "50"
WAIT_S = 30.0
HOLD_S = float(os.environ.get("TANGO_HOLD_S", "12"))
# A client notices a server that went away by the missing heartbeat (checked
# every 10 s) and subscribes again by itself once it is back.
RESUME_S = 45.0
DB = None  # the Fixture

CONFIG = """[server]
update_period_ms = 1000

[CAM]
fct_code = 801
tango_device = {device}
EXPOSURE = 1.0
ACQ.MODE = 5
READ.MODE = 4
TRIGGER.MODE = 0
X.START = 1
X.END = 64
Y.START = 1
Y.END = 48
COOLER.ON = 1
TEMP.SET = 15
SAVE.IMAGE = 0
START = 0
"""


def wait_for(what, check, timeout=WAIT_S):
    return polling.wait_for(what, check, timeout, errors=(tango.DevFailed,), error_text=lambda e: e.args[0].desc)


def register(instance, device):
    """Registers server camtango/INSTANCE with its device, as a facility does."""
    subprocess.run(["tango_admin", "--add-server", "camtango/" + instance, "QuorinCamera", device],
                   check=True, env=dict(os.environ, TANGO_HOST=DB.host), capture_output=True, timeout=30)


class Camera:
    """One camtango instance registered in the database, with its own
    configuration file, HTTP port and simulated camera family."""

    def __init__(self, instance, device, family, serial):
        self.instance, self.device = instance, device
        self.dir = tempfile.TemporaryDirectory(prefix="camtango-db-%s-" % instance)
        self.family, self.serial = family, serial
        register(instance, device)
        self.process = None
        self.start()

    def start(self):
        self.process = Camserver(
            CAMTANGO, self.dir.name, CONFIG.format(device=self.device),
            args=["--port", "0", "--data", os.path.join(self.dir.name, "data"), "--tango-instance", self.instance,
                  "--tango-host", "127.0.0.1", "--tango-writable"],
            env={"VAROX_CLOCK_SCALE": CLOCK_SCALE, "QCAM_SIM_CAMERAS": "%s:%d" % (self.family, self.serial),
                 "TANGO_HOST": DB.host},
            preexec_fn=end_with_parent, config_name=self.instance + ".conf", out_name="out.txt", err_name="err.txt")

    def wait_up(self):
        self.process.wait_serving(timeout=WAIT_S)
        self.process.wait_for(r"camtango: Tango device", "its device", timeout=WAIT_S)
        return self

    def stop(self):
        code = self.process.stop(timeout=60)
        if code != 0:
            sys.stderr.write("%s exit %r:\n%s\n" % (self.instance, code, self.process.err()[-4000:]))
        return code

    def close(self):
        self.stop()
        self.dir.cleanup()


class Changes:
    """Change events of one attribute: the values and the errors received."""

    def __init__(self, proxy, attribute):
        self.values, self.errors = [], []
        self.lock = threading.Lock()
        self.proxy = proxy
        self.id = proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, self._push)

    def _push(self, event):
        with self.lock:
            if event.err:
                self.errors.append(event.errors[0].reason)
            elif event.attr_value is not None:
                self.values.append(event.attr_value.value)

    def has(self, value):
        with self.lock:
            return value in self.values

    def close(self):
        self.proxy.unsubscribe_event(self.id)


def on_state(proxy, state=tango.DevState.ON):
    wait_for("%s %s" % (proxy.name(), state), lambda: proxy.state() == state)


class TwoCamerasTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cams = []
        try:
            cls.cams = [Camera("cam1", "lab/camera/cam1", "exa-ultra", 10001),
                        Camera("cam2", "lab/camera/cam2", "norra", 20001)]
            for c in cls.cams:
                c.wait_up()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        codes = [c.stop() for c in cls.cams]
        for c in cls.cams:
            c.dir.cleanup()
        assert all(code == 0 for code in codes), "a camtango did not stop cleanly: %r" % codes

    def test_each_camera_found_by_name_reads_and_writes(self):
        self.assertNotEqual(self.cams[0].process.port, self.cams[1].process.port)
        models = []
        for cam, exposure in zip(self.cams, (0.5, 2.0)):
            with self.subTest(device=cam.device):
                dev = tango.DeviceProxy(cam.device)  # by name: the database knows where it is
                on_state(dev)
                self.assertEqual(dev.info().server_id, "camtango/" + cam.instance)
                dev.write_attribute("EXPOSURE", exposure)
                self.assertEqual(dev.read_attribute("EXPOSURE").value, exposure)
                models.append(dev.read_attribute("MODEL").value)
        self.assertEqual(len(set(models)), 2, models)  # two families, two cameras
        self.assertEqual(tango.DeviceProxy("lab/camera/cam1").read_attribute("EXPOSURE").value, 0.5)

    def test_subscriptions_held_without_a_timeout_or_a_missed_value(self):
        devs = [tango.DeviceProxy(c.device) for c in self.cams]
        for d in devs:
            on_state(d)
        subs = [Changes(d, "EXPOSURE") for d in devs]
        # A subscription reaches the server a moment after subscribe_event()
        # returns; the writes begin once the first event (the value then) is there.
        for s in subs:
            wait_for("the subscription's first event", lambda: s.values)
        time.sleep(0.5)
        try:
            written = []
            t0 = time.monotonic()
            i = 0
            while time.monotonic() - t0 < HOLD_S:
                value = round(1.0 + 0.01 * (i % 90 + 1), 2)
                for d in devs:
                    d.write_attribute("EXPOSURE", value)  # returns once in force
                written.append(value)
                i += 1
                time.sleep(0.5)
            last = written[-1]
            for s in subs:
                wait_for("the last write as an event", lambda: s.has(last), timeout=10)
        finally:
            for s in subs:
                s.close()
        for dev, s in zip(devs, subs):
            with self.subTest(device=dev.name()):
                self.assertEqual(s.errors, [])
                got = [v for v in s.values if v in written]
                # Consecutive equal writes give one event; every other value arrives, in order.
                expected = [v for k, v in enumerate(written) if k == 0 or written[k - 1] != v]
                self.assertEqual(got[-len(expected):], expected)


class RestartTest(unittest.TestCase):
    def test_events_resume_after_the_server_restarts(self):
        cam = Camera("rst1", "lab/camera/rst1", "exa", 30001).wait_up()
        try:
            dev = tango.DeviceProxy(cam.device)
            on_state(dev)
            sub = Changes(dev, "EXPOSURE")
            values = iter(round(1.5 + 0.01 * k, 2) for k in range(5000))

            def write_until_seen():
                """Writes new values until one comes as an event."""
                v = next(values)
                dev.write_attribute("EXPOSURE", v)
                time.sleep(0.3)
                return sub.has(v)
            wait_for("an event before the restart", write_until_seen)
            self.assertEqual(cam.stop(), 0)
            cam.start()
            cam.wait_up()
            on_state(dev)  # the same proxy reaches the new process
            # The client subscribes again by itself, without a call of ours.
            wait_for("events after the restart", write_until_seen, timeout=RESUME_S)
            sub.close()
        finally:
            cam.close()


CLIENT = r"""
import sys, tango
dev = tango.DeviceProxy(sys.argv[1])
print("access", dev.get_access_control())
print("read", dev.read_attribute("EXPOSURE").value)
for what, call in (("write", lambda: dev.write_attribute("EXPOSURE", float(sys.argv[2]))),
                   ("command", lambda: dev.command_inout("Stop"))):
    try:
        call()
        print(what, "ok")
    except tango.DevFailed as e:
        print(what, e.args[0].reason)
"""


class AccessControlTest(unittest.TestCase):
    """Tango's access control (Debian's tango-accesscontrol): a user with read
    rights only cannot write or command, one with write rights can. This test
    has a database of its own, since access control applies to every client
    of a database."""

    USER = "nobody"  # read rights only; the test's own user keeps the default write rights

    def run_client(self, user, value):
        def become():
            end_with_parent()
            if user is not None:
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
        r = subprocess.run([sys.executable, "-c", CLIENT, "acl/camera/cam1", str(value)], preexec_fn=become,
                           env=dict(os.environ, TANGO_HOST=DB.host), capture_output=True, text=True, timeout=60,
                           cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        return dict(line.split(" ", 1) for line in r.stdout.splitlines())

    def test_read_only_user_refused_writer_accepted(self):
        import pwd
        if os.geteuid() != 0:
            self.skipTest("a client as another user needs root")
        user = pwd.getpwnam(self.USER)
        cam = Camera("acl1", "acl/camera/cam1", "exa-ultra", 40001).wait_up()
        acl = None
        try:
            acl = subprocess.Popen(["/usr/lib/tango/TangoAccessControl", "1", "-ORBendPoint", "giop:tcp:127.0.0.1:"],
                                   env=dict(os.environ, TANGO_HOST=DB.host, **DB.mysql_env()),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=end_with_parent)
            ac = tango.DeviceProxy("sys/access_control/1")
            wait_for("the access control server", lambda: ac.state() == tango.DevState.ON)
            ac.command_inout("AddDeviceForUser", [self.USER, "acl/camera/cam1", "read"])
            ac.command_inout("AddAddressForUser", [self.USER, "*.*.*.*"])
            tango.Database().put_property("CtrlSystem", {"Services": ["AccessControl/tango:sys/access_control/1"]})
            on_state(tango.DeviceProxy("acl/camera/cam1"))

            reader = self.run_client(user, 3.0)
            self.assertEqual(reader, {"access": "ACCESS_READ", "read": "1.0", "write": "API_ReadOnlyMode",
                                      "command": "API_ReadOnlyMode"})
            writer = self.run_client(None, 2.5)
            self.assertEqual(writer, {"access": "ACCESS_WRITE", "read": "1.0", "write": "ok", "command": "ok"})
            self.assertEqual(tango.DeviceProxy("acl/camera/cam1").read_attribute("EXPOSURE").value, 2.5)
        finally:
            cam.close()
            if acl:
                acl.terminate()
                acl.wait(timeout=30)


def main():
    global DB
    if os.environ.get("CAMTANGO_SKIP"):
        print("SKIP: " + os.environ["CAMTANGO_SKIP"])
        return 77
    if not CAMTANGO:
        print("SKIP: set CAMTANGO to the camtango executable")
        return 77
    own = any(a.startswith("AccessControlTest") for a in sys.argv[1:])
    try:
        DB = Fixture(own=own)
    except Unavailable as e:
        print("SKIP: no Tango database: %s" % e)
        return 77
    # Clients find the devices by name through this database.
    os.environ["TANGO_HOST"] = DB.host
    try:
        result = unittest.main(verbosity=2, exit=False).result
    finally:
        DB.close()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
