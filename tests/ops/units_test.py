#!/usr/bin/python3
"""The systemd units as installed: rendered from packaging/*.service.in with
the installed paths (packaging/render_unit.cmake, as the install does), each
template unit expanded for two instances the way systemd expands %i. Each
instance has its own configuration, state directory, token and data; the
first-start step picks the instance's own configuration file, else the
example, and keeps what is there.

    units_test.py SOURCE_DIR
"""

import os
import re
import shlex
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
PREFIX = "/usr"
STATE = "/var/lib/quorin-camera"


def render(template, out_dir):
    out = os.path.join(out_dir, template.replace(".in", ""))
    subprocess.run(["cmake", "-DUNIT_IN=" + os.path.join(SOURCE, "packaging", template), "-DUNIT_OUT=" + out,
                    "-DQCAM_UNIT_BINDIR=%s/bin" % PREFIX, "-DQCAM_UNIT_DATADIR=%s/share/quorin-camera" % PREFIX,
                    "-DQCAM_UNIT_DOCDIR=%s/share/doc/quorin-camera" % PREFIX,
                    "-P", os.path.join(SOURCE, "packaging", "render_unit.cmake")], check=True, capture_output=True)
    with open(out) as f:
        return f.read()


def instance(unit_text, name):
    """The unit of instance `name`: %i expanded, %% as %."""
    return unit_text.replace("%%", "\0").replace("%i", name).replace("\0", "%")


def settings(unit_text):
    """[Service] and [Unit] lines as name -> list of values."""
    out = {}
    for line in unit_text.splitlines():
        m = re.match(r"^([A-Za-z]+)=(.*)$", line)
        if m:
            out.setdefault(m.group(1), []).append(m.group(2))
    return out


class TemplateUnitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.units = {t: render(t, cls.tmp.name) for t in
                     ("camserver@.service.in", "camtango@.service.in", "camserver.service.in")}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_instance_has_its_own_paths(self):
        for template, program in (("camserver@.service.in", "camserver"), ("camtango@.service.in", "camtango")):
            text = self.units[template]
            self.assertNotIn("@", re.sub(r"^#.*$", "", text, flags=re.M).replace("%i", ""), template)
            paths = {}
            for name in ("cam1", "cam2"):
                with self.subTest(unit=template, instance=name):
                    s = settings(instance(text, name))
                    argv = shlex.split(s["ExecStart"][0])
                    self.assertEqual(argv[0], "%s/bin/%s" % (PREFIX, program))
                    opts = dict(zip(argv[1::2], argv[2::2]))
                    home = "%s/%s" % (STATE, name)
                    self.assertEqual(opts["--config"], home + "/camserver.conf")
                    self.assertEqual(opts["--data"], home + "/data")
                    self.assertEqual(opts["--token-file"], home + "/token")
                    self.assertEqual(s["StateDirectory"], ["quorin-camera/" + name])
                    self.assertEqual(s["WorkingDirectory"], [home])
                    self.assertEqual(s["KillSignal"], ["SIGTERM"])  # the clean stop
                    self.assertGreater(int(s["TimeoutStopSec"][0]), 1800)  # longer than the warm-up time-out
                    if program == "camtango":
                        self.assertEqual(opts["--tango-instance"], name)
                        self.assertEqual(argv[-1], "$CAMTANGO_OPTIONS")
                        self.assertIn("-/etc/quorin-camera/camtango.env", s["EnvironmentFile"])
                    paths[name] = {opts["--config"], opts["--data"], opts["--token-file"]}
            self.assertFalse(paths["cam1"] & paths["cam2"], "two instances share a path")

    def first_start(self, unit_text, name, etc, example):
        """Runs the instance's ExecStartPre in a scratch state directory, with
        /etc/quorin-camera and the example where the test put them."""
        cmd = settings(instance(unit_text, name))["ExecStartPre"][0].replace("$$", "$")
        cmd = cmd.replace("/etc/quorin-camera", etc).replace(PREFIX + "/share/quorin-camera/examples/camserver.conf",
                                                             example)
        argv = shlex.split(cmd)
        self.assertEqual(argv[:2], ["/bin/sh", "-c"])
        home = os.path.join(self.tmp.name, "state", name)
        os.makedirs(home, exist_ok=True)
        subprocess.run(argv, cwd=home, check=True, timeout=30)
        return home

    def test_first_start_takes_the_instance_configuration_else_the_example(self):
        etc = os.path.join(self.tmp.name, "etc")
        os.makedirs(etc, exist_ok=True)
        example = os.path.join(self.tmp.name, "example.conf")
        with open(example, "w") as f:
            f.write("[server]\nport = 8801\n")
        with open(os.path.join(etc, "cam2.conf"), "w") as f:
            f.write("[server]\nport = 8802\n")
        for template in ("camserver@.service.in", "camtango@.service.in"):
            with self.subTest(unit=template):
                unit = self.units[template]
                for name, port in (("cam1", "8801"), ("cam2", "8802")):
                    home = self.first_start(unit, name, etc, example)
                    with open(os.path.join(home, "camserver.conf")) as f:
                        self.assertIn("port = " + port, f.read())
                    token = os.path.join(home, "token")
                    self.assertEqual(stat.S_IMODE(os.stat(token).st_mode), 0o600)
                    with open(token) as f:
                        self.assertRegex(f.read(), r"^[0-9a-f]{48}$")
                # A second start keeps the configuration (written back by the server) and the token.
                home = os.path.join(self.tmp.name, "state", "cam2")
                with open(os.path.join(home, "camserver.conf"), "w") as f:
                    f.write("kept\n")
                with open(os.path.join(home, "token")) as f:
                    token = f.read()
                self.first_start(unit, "cam2", etc, example)
                with open(os.path.join(home, "camserver.conf")) as f:
                    self.assertEqual(f.read(), "kept\n")
                with open(os.path.join(home, "token")) as f:
                    self.assertEqual(f.read(), token)
                for name in ("cam1", "cam2"):
                    subprocess.run(["rm", "-rf", os.path.join(self.tmp.name, "state", name)], check=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
