#!/usr/bin/python3
"""camtango with the simulated camera, through a real Tango client (PyTango):
attributes, bounds, events, the image, state and commands, and the HTTP API of
the same process."""

import http.client
import json
import os
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from camserver_process import Camserver, end_with_parent, free_port  # noqa: E402
import polling  # noqa: E402

try:
    import tango
except ImportError as error:
    print("SKIP: PyTango (Debian package python3-tango) cannot be imported by %s: %s" % (sys.executable, error))
    sys.exit(77)

CAMTANGO = os.environ.get("CAMTANGO", "")
DEVICE = "test/camera/cam1"
CLOCK_SCALE = "50"
WAIT_S = 20.0  # longest real wait for anything a test expects
# Without a database, Tango 9.3 clients do not recognise the device server's
# heartbeat (the server names it differently in that mode), so about 10 s
# after a subscription began the client declares the event channel dead and
# its reconnection may crash the client. CTest runs each test method in its
# own process, and waits for events are bounded by EVENT_WAIT_S, so every
# client process is done well before.
EVENT_WAIT_S = 6.0

CONFIG = """[server]
update_period_ms = 1000

[CAM1]
fct_code = 801
tango_device = {device}
EXPOSURE = 1.0
ACQ.MODE = 5
READ.MODE = 4
TRIGGER.MODE = 0
HBIN = 1
VBIN = 1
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
    """Polls check() until it returns a true value; fails the test on time-out."""
    return polling.wait_for(what, check, timeout, interval=0.02, errors=(tango.DevFailed,),
                            error_text=lambda e: e.args[0].desc)


def frame_stamp(pixels):
    """The simulator's frame number in the first three pixels, or None."""
    p0, p1, p2 = int(pixels[0]), int(pixels[1]), int(pixels[2])
    if p2 != (0xA5A5 ^ p0 ^ p1):
        return None
    return p0 | (p1 << 16)


class Events:
    """Change or archive events of one attribute, as a subscriber receives them."""

    def __init__(self, proxy, attribute, kind=tango.EventType.CHANGE_EVENT):
        self.values = []
        self.stamps = []
        self.lock = threading.Lock()
        self.proxy = proxy
        self.id = proxy.subscribe_event(attribute, kind, self._push)

    def _push(self, event):
        if event.err or event.attr_value is None:
            return
        stamp = event.attr_value.time.totime()
        with self.lock:
            # Tango 9.3's client library may hand the first event after a
            # subscription to the callback twice (same value, same time
            # stamp): that is one event.
            if self.stamps and self.stamps[-1] == stamp and repr(self.values[-1]) == repr(event.attr_value.value):
                return
            self.values.append(event.attr_value.value)
            self.stamps.append(stamp)

    def seen(self, pred):
        with self.lock:
            return any(pred(v) for v in self.values)

    def wait(self, what, pred, timeout=EVENT_WAIT_S):
        wait_for(what, lambda: self.seen(pred), timeout=timeout)

    def write_until_seen(self, attribute, values):
        """Writes each value in turn until one comes back as an event. The event
        socket's subscription reaches the server a moment after
        subscribe_event() returns (it is asynchronous), so an event pushed
        right away can miss a subscriber that has just joined; a later one
        does not."""
        for v in values:
            self.proxy.write_attribute(attribute, v)
            try:
                self.wait("%s = %r as an event" % (attribute, v), lambda e: e == v, EVENT_WAIT_S / len(values))
                return v
            except AssertionError:
                continue
        raise AssertionError("none of the writes of %s %r came as an event" % (attribute, values))

    def count(self):
        with self.lock:
            return len(self.values)

    def close(self):
        self.proxy.unsubscribe_event(self.id)


class HttpEvents:
    """The location's event stream of the HTTP API (Server-Sent Events), read on a thread."""

    def __init__(self, port, location):
        self.events = []
        self.lock = threading.Lock()
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S)
        self.conn.request("GET", "/api/locations/%s/events" % location)
        self.resp = self.conn.getresponse()
        if self.resp.status != 200:
            raise AssertionError("event stream refused: %d" % self.resp.status)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        name = None
        try:
            for raw in self.resp:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: ") and name:
                    with self.lock:
                        self.events.append((name, json.loads(line[6:])))
                elif not line:
                    name = None
        except (OSError, ValueError):
            pass  # closed

    def wait(self, what, pred):
        def seen():
            with self.lock:
                return any(pred(n, d) for n, d in self.events)
        wait_for(what, seen, timeout=EVENT_WAIT_S)

    def close(self):
        self.conn.close()


class Server:
    """camtango on a copy of the test configuration, HTTP and Tango on free loopback ports."""

    def __init__(self, extra_args=(), writable=True):
        self.dir = tempfile.TemporaryDirectory(prefix="camtango-test-")
        self.tango_port = free_port()
        self.process = Camserver(
            CAMTANGO, self.dir.name, CONFIG.format(device=DEVICE),
            args=["--port", "0", "--data", os.path.join(self.dir.name, "data"),
                  "--tango-nodb", "--tango-port", str(self.tango_port)]
            + (["--tango-writable"] if writable else []) + list(extra_args),
            env={"VAROX_CLOCK_SCALE": CLOCK_SCALE, "QCAM_SIM_CAMERAS": "exa-ultra:10001"},
            preexec_fn=end_with_parent, config_name="cam.conf", out_name="out.txt", err_name="err.txt")
        try:
            self.process.wait_serving(timeout=WAIT_S)
            self.http_port = self.process.port
            url = self.process.wait_for(r"at (tango://\S+)", "the device's address", timeout=WAIT_S)
            self.proxy = tango.DeviceProxy(url)
            wait_for("the device to answer", lambda: self.proxy.ping() > 0)
        except Exception:
            self.stop(timeout=10)
            raise

    def stderr(self):
        return self.process.err()

    def http(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http_port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def stop(self, timeout=60):
        code = self.process.stop(timeout=timeout)
        if code != 0:  # what the server said about it, for the test's output
            sys.stderr.write("camtango exit %r; the end of its standard error:\n%s\n" % (code, self.stderr()[-6000:]))
        self.dir.cleanup()
        return code


def wait_state(proxy, *states):
    return wait_for("state %s" % "/".join(str(s) for s in states), lambda: proxy.state() in states)


class ServerCase(unittest.TestCase):
    """One server for the class's tests, brought up and cooled to its set
    point (idle and ON) before the first; it must stop cleanly after the last."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.dev = cls.server.proxy
        try:
            wait_state(cls.dev, tango.DevState.ON)
        except AssertionError:
            cls.server.stop(timeout=10)
            raise

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        assert code == 0, "camtango did not stop cleanly (exit %r)" % code


class DeviceTest(ServerCase):

    def test_attributes_read_write_and_refusals(self):
        self.assertEqual(self.dev.read_attribute("EXPOSURE").value, 1.0)
        self.assertEqual(self.dev.read_attribute("CAMERA_STATUS").value, "Online")
        self.assertEqual(list(self.dev.read_attribute("SHUTTER").value), [0, 0, 0, 0])
        self.dev.write_attribute("EXPOSURE", 2.0)
        wait_for("EXPOSURE in force", lambda: self.dev.read_attribute("EXPOSURE").value == 2.0)
        self.dev.write_attribute("SHUTTER", [1, 0, 20, 20])
        wait_for("SHUTTER in force", lambda: list(self.dev.read_attribute("SHUTTER").value) == [1, 0, 20, 20])

        # The service refuses with its own message; Tango refuses values beyond
        # the bounds and writes of read-only attributes.
        refusals = [
            ("ROIS", "0 0 x", "CAM_INVALID_VALUE", "ROIS"),
            ("EXPOSURE", 601.0, "API_WAttrOutsideLimit", "above the maximum"),
            ("TEMP_RB", 1.0, "API_AttrNotWritable", ""),
        ]
        for attr, value, reason, text in refusals:
            with self.subTest(attr=attr):
                with self.assertRaises(tango.DevFailed) as cm:
                    self.dev.write_attribute(attr, value)
                self.assertEqual(cm.exception.args[0].reason, reason)
                self.assertIn(text, cm.exception.args[0].desc)
        self.assertEqual(self.dev.read_attribute("ROIS").value, "")
        self.assertEqual(self.dev.read_attribute("EXPOSURE").value, 2.0)

    def test_bounds_description_and_unit_are_attribute_properties(self):
        # X.END's maximum is the sensor width the camera reported at bring-up.
        cases = [("X_END", "1", "512", ""), ("EXPOSURE", "0", "600", "s"), ("TEMP_SET", "-120", "50", "degC")]
        for attr, lo, hi, unit in cases:
            with self.subTest(attr=attr):
                conf = self.dev.get_attribute_config(attr)
                self.assertEqual((conf.min_value, conf.max_value, conf.unit), (lo, hi, unit))
                self.assertEqual(conf.writable, tango.AttrWriteType.READ_WRITE)
        conf = self.dev.get_attribute_config("TEMP_RB")
        self.assertEqual(conf.writable, tango.AttrWriteType.READ)
        self.assertEqual(conf.description, "temperature read back value")
        self.assertEqual(self.dev.get_attribute_config("SHUTTER").data_format, tango.AttrDataFormat.SPECTRUM)
        self.assertEqual(self.dev.get_attribute_config("IMAGE").data_type, tango.CmdArgType.DevUShort)

    def test_change_event_for_a_client_write(self):
        events = Events(self.dev, "EMCCD_GAIN_VAL")
        try:
            events.write_until_seen("EMCCD_GAIN_VAL", [42, 43, 44])
        finally:
            events.close()
        self.assertRegex(self.server.stderr(), r"EMCCD.GAIN.VAL changed from .* by tango@127\.0\.0\.1:\d+")

    def test_temperature_change_and_archive_events(self):
        change = Events(self.dev, "TEMP_RB")
        archive = Events(self.dev, "TEMP_RB", tango.EventType.ARCHIVE_EVENT)
        try:
            self.dev.write_attribute("TEMP_SET", 10.0)
            change.wait("the sensor below 14 C", lambda t: t < 14.0)
            archive.wait("archive events of the sensor below 14 C", lambda t: t < 14.0)
        finally:
            change.close()
            archive.close()
            self.dev.write_attribute("TEMP_SET", 15.0)

    def test_image_with_frame_stamps_advancing(self):
        self.dev.command_inout("Start")
        try:
            first = wait_for("an image", lambda: frame_stamp(self.dev.read_attribute("IMAGE").value[0]))
            image = self.dev.read_attribute("IMAGE").value
            self.assertEqual(image.shape, (48, 64))
            later = wait_for("a newer image",
                             lambda: (lambda s: s if s and s > first else None)(
                                 frame_stamp(self.dev.read_attribute("IMAGE").value[0])))
            self.assertGreater(later, first)
            frame = self.dev.read_attribute("IMAGE_FRAME").value
            wait_for("the frame counter to advance", lambda: self.dev.read_attribute("IMAGE_FRAME").value > frame)
            with self.assertRaises(tango.DevFailed):  # a two-dimensional image is not a spectrum
                self.dev.read_attribute("SPECTRUM")
        finally:
            self.dev.command_inout("Stop")
            wait_state(self.dev, tango.DevState.ON)

    def test_state_follows_start_and_stop_and_snap_takes_one_image(self):
        wait_state(self.dev, tango.DevState.ON)
        self.dev.command_inout("Start")
        wait_state(self.dev, tango.DevState.RUNNING)
        self.assertIn("acquiring", self.dev.status())
        self.dev.command_inout("Stop")
        wait_state(self.dev, tango.DevState.ON)

        # Snap: one image, its frame counter, the acquisition off again.
        self.dev.set_timeout_millis(10000)
        frame = self.dev.command_inout("Snap")
        self.assertGreater(frame, 0)
        self.assertGreaterEqual(self.dev.read_attribute("IMAGE_FRAME").value, frame)
        self.assertIsNotNone(frame_stamp(self.dev.read_attribute("IMAGE").value[0]))
        self.assertEqual(self.dev.read_attribute("START").value, 0)
        wait_state(self.dev, tango.DevState.ON)

    def test_tango_and_http_clients_writing_at_once_see_each_other(self):
        stream = HttpEvents(self.server.http_port, "CAM1")
        tango_events = Events(self.dev, "N_ACCUM")
        tango_events.write_until_seen("N_ACCUM", [1, 0, 1])  # the event path works before the race begins
        errors = []

        def http_writes():
            try:
                for n in range(2, 12):
                    self.server.http("PUT", "/api/locations/CAM1/properties/N.ACCUM", {"value": n})
            except Exception as e:  # reported below
                errors.append(e)

        writer = threading.Thread(target=http_writes)
        writer.start()
        try:
            for g in range(20, 30):
                self.dev.write_attribute("EMCCD_GAIN_VAL", g)
            writer.join(timeout=WAIT_S)
            self.assertEqual(errors, [])
            tango_events.wait("the HTTP client's last write as a Tango event", lambda v: v == 11)
            stream.wait("the Tango client's last write as an HTTP event",
                        lambda name, data: name == "write" and data.get("name") == "EMCCD.GAIN.VAL"
                        and data.get("requested") == 29 and data.get("by", "").startswith("tango@127.0.0.1:"))
        finally:
            tango_events.close()
            stream.close()
        self.assertRegex(self.server.stderr(), r"N.ACCUM changed from .* by api@127\.0\.0\.1")


class ConventionsTest(ServerCase):
    """What Tango users rely on: events only for changes, an event per image,
    a withdrawn write as DevFailed, qualities and display formats."""

    QUIET_S = 5.0

    def test_no_change_event_for_an_unchanged_value_over_a_quiet_window(self):
        skip = {"State", "Status", "IMAGE", "SPECTRUM"}
        names = [a.name for a in self.dev.attribute_list_query() if a.name not in skip]
        subs = {n: Events(self.dev, n) for n in names}
        try:
            time.sleep(1.0)  # a subscription's first events (its initial value) come first
            before = {n: e.count() for n, e in subs.items()}
            time.sleep(self.QUIET_S)
            after = {n: list(e.values[before[n]:]) for n, e in subs.items()}
        finally:
            for e in subs.values():
                e.close()
        same = []
        for n, values in after.items():
            last = subs[n].values[before[n] - 1] if before[n] else None
            for v in values:  # each event carries another value than the one before it
                if repr(v) == repr(last):
                    same.append((n, v))
                last = v
        self.assertEqual(same, [], "events that repeat the value before them")
        # The idle camera's counters and settings stay as they are: no event at all.
        for n in ("FRAME_COUNTER", "EXPOSURE", "START", "IMAGE_FRAME", "CAMERA_STATUS"):
            self.assertEqual(after[n], [], n)

    def test_an_event_for_each_new_image(self):
        self.dev.write_attribute("EXPOSURE", 4.0)  # about 12 images a second at the test's clock
        frames = Events(self.dev, "IMAGE_FRAME")
        ready = []
        ready_id = self.dev.subscribe_event("IMAGE", tango.EventType.DATA_READY_EVENT,
                                            lambda e: None if e.err else ready.append(e.ctr))
        try:
            time.sleep(0.5)
            self.dev.command_inout("Start")
            wait_for("ten images as events", lambda: len(frames.values) > 10 and len(ready) > 10)
            self.dev.command_inout("Stop")
        finally:
            frames.close()
            self.dev.unsubscribe_event(ready_id)
            self.dev.write_attribute("EXPOSURE", 1.0)
        counters = [v for v in frames.values if v > 0]
        self.assertEqual(counters, list(range(counters[0], counters[0] + len(counters))), "one event per image")
        ready = [c for c in ready if c > 0]
        self.assertEqual(ready, list(range(ready[0], ready[0] + len(ready))))

    def test_a_write_the_camera_withdraws_raises_its_reason(self):
        # The simulated EMCCD has no MCP; the high-capacity mode cannot change while acquiring.
        with self.assertRaises(tango.DevFailed) as cm:
            self.dev.write_attribute("MCPGAIN", 5)
        self.assertEqual(cm.exception.args[0].reason, "CAM_WITHDRAWN")
        self.assertIn("set_mcp_gain(): Not supported", cm.exception.args[0].desc)
        self.dev.command_inout("Start")
        try:
            wait_state(self.dev, tango.DevState.RUNNING)
            t0 = time.monotonic()
            with self.assertRaises(tango.DevFailed) as cm:
                self.dev.write_attribute("HIGHCAP_MODE", 1)
            self.assertLess(time.monotonic() - t0, 3.0)
            self.assertEqual(cm.exception.args[0].reason, "CAM_WITHDRAWN")
            self.assertRegex(cm.exception.args[0].desc, r"^HIGHCAP\.MODE: the camera withdrew the request 1: .*Acquiring")
        finally:
            self.dev.command_inout("Stop")
        self.assertEqual(self.dev.read_attribute("HIGHCAP_MODE").value, 0)
        self.dev.write_attribute("EMCCD_GAIN_VAL", 17)  # one the camera takes returns without error, in force
        self.assertEqual(self.dev.read_attribute("EMCCD_GAIN_VAL").value, 17)

    def test_qualities_formats_and_state(self):
        cases = [("MCPGAIN", tango.AttrQuality.ATTR_INVALID),  # no MCP on this camera
                 ("EMCCD_GAIN_VAL", tango.AttrQuality.ATTR_VALID),
                 ("TEMP_RB", tango.AttrQuality.ATTR_VALID)]  # within the camera's range
        # The temperature is unknown (ATTR_INVALID) until the camera's first
        # reading, which a loaded machine may not have made yet.
        wait_for("the first temperature reading",
                 lambda: self.dev.read_attribute("TEMP_RB").quality != tango.AttrQuality.ATTR_INVALID)
        for attr, quality in cases:
            with self.subTest(attr=attr):
                self.assertEqual(self.dev.read_attribute(attr).quality, quality)
        self.assertEqual(self.dev.get_attribute_config("EXPOSURE").format, "%.6f")
        self.assertEqual(self.dev.get_attribute_config("EXPOSURE").events.ch_event.abs_change, "1e-06")
        self.assertEqual(self.dev.get_attribute_config("TEMP_RB").format, "%.2f")
        self.assertEqual(self.dev.state(), tango.DevState.ON)


class PermissionTest(unittest.TestCase):
    def test_read_only_without_the_option(self):
        server = Server(writable=False)
        try:
            dev = server.proxy
            self.assertEqual(dev.read_attribute("EXPOSURE").value, 1.0)  # reads stay open
            dev.subscribe_event("EXPOSURE", tango.EventType.CHANGE_EVENT, lambda e: None)
            admin = tango.DeviceProxy(dev.adm_name())
            self.assertIn(DEVICE, [d.lower() for d in admin.command_inout("QueryDevice")][0])
            refused = [(lambda: dev.write_attribute("EXPOSURE", 2.0), "writing EXPOSURE"),
                       (lambda: dev.command_inout("Start"), "Start"),
                       (lambda: dev.command_inout("Snap"), "Snap"),
                       (lambda: dev.command_inout("Init"), "Init"),
                       (lambda: admin.command_inout("Kill"), "Kill on the admin device"),
                       (lambda: admin.command_inout("AddLoggingTarget", ["device", "file::/tmp/x"]),
                        "AddLoggingTarget on the admin device"),
                       (lambda: admin.command_inout("RestartServer"), "RestartServer on the admin device")]
            for call, what in refused:
                with self.subTest(what=what):
                    with self.assertRaises(tango.DevFailed) as cm:
                        call()
                    self.assertEqual(cm.exception.args[0].reason, "CAM_FORBIDDEN")
                    self.assertIn(what + ": this Tango device is read-only", cm.exception.args[0].desc)
            self.assertEqual(dev.read_attribute("EXPOSURE").value, 1.0)
            self.assertEqual(dev.read_attribute("START").value, 0)
            self.assertNotIn("changed from", server.stderr())
        finally:
            self.assertEqual(server.stop(), 0)

    def test_kill_of_the_admin_device_is_the_clean_stop(self):
        server = Server()
        dev = server.proxy
        wait_state(dev, tango.DevState.ON)
        tango.DeviceProxy(dev.adm_name()).command_inout("Kill")
        code = server.process.proc.wait(timeout=WAIT_S)
        err = server.stderr()
        server.stop()
        self.assertEqual(code, 0, err[-3000:])
        self.assertIn("shutting down: sensor at", err)  # the warm-up of the clean stop
        self.assertIn("camera off", err)


class FaultTest(unittest.TestCase):
    def test_fault_while_the_camera_is_gone_and_back_when_it_returns(self):
        server = Server(["--tango-sim-faults"])
        try:
            dev = server.proxy
            wait_state(dev, tango.DevState.ON)
            dev.command_inout("Start")
            wait_state(dev, tango.DevState.RUNNING)
            dev.command_inout("SimulateDisconnect", True)
            wait_state(dev, tango.DevState.FAULT)
            self.assertIn("camera lost", dev.status())
            dev.command_inout("SimulateDisconnect", False)
            wait_state(dev, tango.DevState.RUNNING, tango.DevState.ON, tango.DevState.INIT)
        finally:
            server.stop(timeout=10)  # the stop after a camera loss is not what this test checks

    def test_without_the_option_there_is_no_disconnect_command(self):
        server = Server()
        try:
            names = [c.cmd_name for c in server.proxy.command_list_query()]
            for cmd in ("Start", "Stop", "Snap", "TakeBackground", "Trigger"):
                self.assertIn(cmd, names)
            self.assertNotIn("SimulateDisconnect", names)
        finally:
            server.stop()


if __name__ == "__main__":
    if os.environ.get("CAMTANGO_SKIP"):
        print("SKIP: " + os.environ["CAMTANGO_SKIP"])
        sys.exit(77)
    if not CAMTANGO:
        print("SKIP: set CAMTANGO to the camtango executable")
        sys.exit(77)
    unittest.main(verbosity=2)
