"""The worked examples of docs/python.md run as written against a server."""

import csv
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import REPO

DOC = REPO / "docs" / "python.md"


def examples():
    blocks = re.findall(r"```python\n(# Example: [^\n]+\n.*?)```", DOC.read_text(), re.S)
    return {b.splitlines()[0][len("# Example: "):]: b for b in blocks}


def run_example(server, tmp_path, title):
    code = examples()[title]
    env = dict(os.environ, CAMCTL_URL=server.url, CAMCTL_TOKEN_FILE=str(server.dir / "token"),
               PYTHONPATH=str(REPO / "clients" / "python"))
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_the_document_has_the_three_examples():
    assert set(examples()) == {"focus scan over exposure times", "dark-frame series", "temperature log"}


def test_focus_scan(server, tmp_path):
    before = server.camera()["EXPOSURE"]
    rows = [line.split() for line in run_example(server, tmp_path, "focus scan over exposure times").splitlines()[1:]]
    assert [float(r[0]) for r in rows] == [0.01, 0.02, 0.05, 0.1]
    for asked, used, mean, _ in rows:
        assert float(used) == pytest.approx(float(asked), rel=0.05)
    means = [float(r[2]) for r in rows]
    assert means == sorted(means)  # more light with longer exposures
    assert server.camera()["EXPOSURE"] == pytest.approx(before)


def test_dark_frame_series(server, tmp_path):
    import numpy as np

    out = run_example(server, tmp_path, "dark-frame series")
    assert out.startswith("10 dark frames")
    dark = np.load(tmp_path / "dark.npy")
    assert dark.shape == (512, 512)
    assert server.camera()["SHUTTER"][1] != 2  # opened again


def test_temperature_log(start_server, tmp_path):
    cooling = start_server(camera={"COOLER.ON": "1", "TEMP.SET": "10"})  # ten degrees below the room
    cooling.wait_online()
    run_example(cooling, tmp_path, "temperature log")
    with open(tmp_path / "temperature.csv") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["time_utc", "sensor_C", "set_point_C", "status"]
    assert len(rows) == 11
    assert all(re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", r[0]) for r in rows[1:])
    temperatures = [float(r[1]) for r in rows[1:]]
    assert temperatures == sorted(temperatures, reverse=True) and temperatures[0] > temperatures[-1]
    assert {r[2] for r in rows[1:]} == {"10.0"}
