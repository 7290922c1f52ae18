"""Images through the client: the newest one, and frames as they are published."""

import os

import numpy as np
import pytest


def simulator_frame_number(pixels):
    """The frame number the simulated camera stamps into the first three pixels."""
    p0, p1, p2 = (int(v) for v in pixels.reshape(-1)[:3])
    assert p2 == 0xA5A5 ^ p0 ^ p1, "not a stamped frame"
    return p0 | (p1 << 16)


def test_snap_gives_the_image_and_its_metadata(cam):
    pixels, meta = cam.snap()
    assert isinstance(pixels, np.ndarray)
    assert pixels.dtype == np.uint16
    assert pixels.shape == (512, 512) == (meta["height"], meta["width"])
    assert meta["seq"] >= 1 and meta["frame"] >= 1
    simulator_frame_number(pixels)
    pixels[0, 0] = 7  # a private, writable copy


def test_frames_come_in_order_with_the_simulators_stamps(cam):
    got = list(cam.frames(8))
    assert len(got) == 8
    seqs = [m["seq"] for _, m in got]
    stamps = [simulator_frame_number(p) for p, _ in got]
    counters = [m["frame"] for _, m in got]
    for xs in (seqs, stamps, counters):
        assert all(b > a for a, b in zip(xs, xs[1:])), xs
    # Frames the reader did not get are counted, not hidden.
    for (_, a), (_, b) in zip(got, got[1:]):
        assert b["seq"] - a["seq"] - 1 == b["skipped"]


def test_trigger_gives_one_image_per_trigger(start_server):
    from camclient import WaitTimeout

    srv = start_server(camera={"TRIGGER.MODE": "1"})
    cam = srv.wait_online(image=False)
    assert cam["TRIGGER.MODE"] == 1

    def triggered_image():
        # A trigger before the camera waits for one is lost (right after the
        # previous image, too): try until one is taken.
        for _ in range(50):
            try:
                images = cam.frames(1, timeout=2.0)  # images published after this call
                cam.trigger()
                return next(images)[1]
            except WaitTimeout:
                pass
        pytest.fail(f"no trigger gave an image:\n{srv.err()}")

    first = triggered_image()
    seqs = [first["seq"]] + [triggered_image()["seq"] for _ in range(3)]
    assert seqs == list(range(first["seq"], first["seq"] + 4))
    with pytest.raises(WaitTimeout):
        next(cam.frames(1, timeout=0.5))  # no trigger, no image


def test_capture_ends_when_its_end_is_among_missed_events(start_server, monkeypatch):
    """The server reports events it could not keep as "missed"; the capture's
    own end may be one of them, and the capture must still end."""
    from camclient.events import Event

    srv = start_server()
    cam = srv.wait_online()
    real_events = cam.events

    class LosingDone:
        def __init__(self, stream):
            self._stream = stream

        def next(self, timeout=None):
            ev = self._stream.next(timeout=timeout)
            if ev is not None and ev.type == "value" and ev.get("name") == "CAPTURE.DONE":
                return Event(None, "missed", {"count": 1, "by": "server"})
            return ev

        def __enter__(self):
            self._stream.__enter__()
            return self

        def __exit__(self, *exc):
            return self._stream.__exit__(*exc)

    monkeypatch.setattr(cam, "events", lambda *a, **k: LosingDone(real_events(*a, **k)))
    result = cam.capture(2, format="tiff", timeout=30)
    assert result["frames_acquired"] == 2
    assert cam["CAPTURE.DONE"] == 1


def test_capture_writes_the_next_n_frames_and_waits_for_them(start_server):
    srv = start_server()  # SAVE.IMAGE 0: only the capture writes files
    cam = srv.wait_online()
    progress = []
    result = cam.capture(5, format="tiff", progress=lambda written, n: progress.append((written, n)))
    assert result["frames_acquired"] == 5
    assert result["frames_written"] + result["frames_dropped"] + result["file_errors"] == 5
    assert result["frames_written"] >= 1 and result["file_errors"] == 0
    assert result["run"] == cam["RUN.NUMBER"]
    files = sorted((srv.dir / "data").rglob("*.tif*"))
    assert len(files) == result["frames_written"], files
    assert sorted(os.path.realpath(f) for f in result["files"]) == sorted(os.path.realpath(f) for f in files)
    assert progress and progress[-1][1] == 5 and all(w <= 5 for w, _ in progress)
    assert cam["CAPTURE.DONE"] == 1 and cam["SAVE.IMAGE"] == 0

    with pytest.raises(ValueError):
        cam.capture(0)
    from camclient import CameraError

    with pytest.raises(CameraError, match="unknown file format"):
        cam.capture(1, format="bmp")
