#!/usr/bin/python3
"""The statistics through camtango and a real Tango client (PyTango): the
latest values of the whole frame and of a region are double spectra, and
their change events come no closer than STATS.RATE allows.

    CAMTANGO=build/bin/camtango /usr/bin/python3 tango_stats_test.py
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tango"))
import test_camtango as ct  # noqa: E402  (exits 77 without PyTango)

FIELDS = ["cover", "alarm", "pixels", "sum", "mean", "min", "max", "max_x", "max_y", "std",
          "centroid_x", "centroid_y", "sigma_x", "sigma_y", "saturated", "frame"]

ct.CONFIG = ct.CONFIG.replace("EXPOSURE = 1.0", "EXPOSURE = 0.05").replace("START = 0", "START = 1") + (
    'STATS.ON = 1\nSTATS.REGIONS = "beam 11 11 30 30; off 900 900 910 910"\nSTATS.RATE = 1\n'
    'STATS.LIMITS = "beam - 1"\n')


class StatsTest(unittest.TestCase):
    def test_latest_values_and_their_events_at_the_bounded_rate(self):
        server = ct.Server()
        try:
            dev = server.proxy
            conf = dev.get_attribute_config("STATS_R1")
            self.assertEqual(conf.data_format, ct.tango.AttrDataFormat.SPECTRUM)
            self.assertEqual(conf.data_type, ct.tango.CmdArgType.DevDouble)
            self.assertEqual(conf.writable, ct.tango.AttrWriteType.READ)
            # Empty (None in PyTango) until the first frame's values are there.
            def beam_values():
                v = dev.read_attribute("STATS_R1").value
                return list(v) if v is not None else []
            beam = ct.wait_for("the region's values", beam_values)
            self.assertEqual(len(beam), len(FIELDS))
            self.assertIsNone(dev.read_attribute("STATS_R3").value, "no third region")
            got = dict(zip(FIELDS, beam))
            self.assertEqual(got["pixels"], 20 * 20)
            self.assertEqual(got["cover"], 0)
            self.assertGreater(got["sum"], 0)
            # Qualities: the region's sum above its limit, the second region
            # off the 64 x 48 frame, the whole frame without limits.
            self.assertEqual(got["alarm"], 2)
            self.assertEqual(dev.read_attribute("STATS_R1").quality, ct.tango.AttrQuality.ATTR_ALARM)
            self.assertEqual(dev.read_attribute("STATS_R2").quality, ct.tango.AttrQuality.ATTR_INVALID)
            self.assertEqual(dev.read_attribute("STATS_FRAME").quality, ct.tango.AttrQuality.ATTR_VALID)
            events = ct.Events(dev, "STATS_FRAME")
            try:
                ct.wait_for("five updates", lambda: events.count() >= 6, timeout=ct.EVENT_WAIT_S)
            finally:
                events.close()
            with events.lock:
                # The first event is the value at the subscription.
                stamps, values = list(events.stamps[1:]), list(events.values[1:])
            # The events' real-time stamps, on a clock CLOCK_SCALE times
            # faster: an update at most once a second of clock time
            # (STATS.RATE 1) while frames come every 50 ms. Pushes may be
            # delayed one by one (a late first one shortens the span: 0.45 s
            # then 1.04 s seen on a loaded machine), so the bound is on the
            # mean spacing with room for one late push; unbounded events
            # would come every 0.05 s.
            scale = float(ct.CLOCK_SCALE)
            spacing = (stamps[-1] - stamps[0]) * scale / (len(stamps) - 1)
            self.assertGreaterEqual(spacing, 0.7, [(b - a) * scale for a, b in zip(stamps, stamps[1:])])
            frames = [dict(zip(FIELDS, v))["frame"] for v in values]
            self.assertGreater(max(b - a for a, b in zip(frames, frames[1:])), 1, frames)
        finally:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    if os.environ.get("CAMTANGO_SKIP"):
        print("SKIP: " + os.environ["CAMTANGO_SKIP"])
        sys.exit(77)
    if not ct.CAMTANGO:
        print("SKIP: set CAMTANGO to the camtango executable")
        sys.exit(77)
    unittest.main(verbosity=2)
