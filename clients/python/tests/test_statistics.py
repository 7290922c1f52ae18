"""Statistics of every frame on the server, read through the Python client:
the latest values of the whole frame and of a region equal numpy's on the
frame they come from (binned readout, region in sensor pixels), and their
change events come at most STATS.RATE times a second."""

import datetime
import json
import shutil
import subprocess
import time

import numpy as np
import pytest

from camclient import CameraError, NotFound
from camclient.statistics import FIELDS, from_header, history, statistics

STATS = {"STATS.ON": "1", "STATS.REGIONS": '"beam 101 51 300 250"', "HBIN": "2", "EXPOSURE": "0.5"}


def until(cond, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("not within %s s" % timeout)


def numpy_stats(px, x_lo, y_lo, hbin, vbin):
    """numpy's statistics of the pixels `px`, whose binned pixels start at sensor x_lo, y_lo."""
    v = px.astype(np.float64)
    xc = x_lo + (hbin - 1) / 2.0
    yc = y_lo + (vbin - 1) / 2.0
    X, Y = np.meshgrid(xc, yc)
    total = v.sum()
    r, c = np.unravel_index(int(np.argmax(v)), v.shape)
    cx, cy = (v * X).sum() / total, (v * Y).sum() / total
    return {"pixels": v.size, "sum": int(px.astype(np.uint64).sum()), "mean": v.mean(), "min": v.min(),
            "max": v.max(), "max_x": xc[c], "max_y": yc[r], "std": v.std(), "centroid_x": cx, "centroid_y": cy,
            "sigma_x": np.sqrt((v * (X - cx) ** 2).sum() / total),
            "sigma_y": np.sqrt((v * (Y - cy) ** 2).sum() / total)}


def test_latest_values_are_numpys_statistics_of_their_frame(start_server):
    cam = start_server(camera=STATS).wait_online()
    until(lambda: cam.get("STATS.FRAMES") >= 3)
    cam.set("START", 0)
    # Acquisition off: the last frame's values and the last image stay.
    def same_frame():
        px, meta = cam.snap()
        s = statistics(cam)
        f, r = s.get("frame"), s.get("beam")
        return (px, f, r) if f and r and f["frame"] == r["frame"] == meta.get("frame") else None
    px, frame, beam = until(same_frame)
    h, w = px.shape
    assert (w, h) == (256, 512), (w, h)
    x_lo = 1 + 2 * np.arange(w)  # HBIN 2 from column 1
    y_lo = 1 + np.arange(h)
    want = numpy_stats(px, x_lo, y_lo, 2, 1)
    for k, v in want.items():
        assert frame[k] == pytest.approx(v, rel=1e-9, abs=1e-9), k
    assert frame["cover"] == 0 and frame["alarm"] == 0
    # The region in sensor pixels: binned pixels wholly inside columns
    # 101..300 and rows 51..250.
    cols = (x_lo >= 101) & (x_lo + 1 <= 300)
    rows = (y_lo >= 51) & (y_lo <= 250)
    want = numpy_stats(px[np.ix_(rows, cols)], x_lo[cols], y_lo[rows], 2, 1)
    assert beam["pixels"] == 100 * 200
    for k, v in want.items():
        assert beam[k] == pytest.approx(v, rel=1e-9, abs=1e-9), k
    assert cam.get("STATS.R2") == []
    text = cam._http.request("GET", "/metrics").body.decode()
    assert 'camserver_stats_integral{location="CAM1",region="beam"} ' in text
    if shutil.which("promtool"):  # Debian's prometheus: the gauges pass its check
        r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        assert r.returncode == 0 and not r.stdout + r.stderr, r.stdout + r.stderr


def test_events_come_at_the_bounded_rate(start_server):
    cam = start_server(camera=dict(STATS, **{"EXPOSURE": "0.02", "STATS.RATE": "2"})).wait_online()
    times, frames = [], []
    with cam.events() as stream:
        end = time.monotonic() + 6
        while time.monotonic() < end and len(times) < 8:
            ev = stream.next(timeout=end - time.monotonic())
            if ev is not None and ev.type == "value" and ev.get("name") == "STATS.FRAME":
                times.append(datetime.datetime.fromisoformat(ev["time"].replace("Z", "+00:00")))
                frames.append(dict(zip(FIELDS, ev["value"]))["frame"])
    assert len(times) >= 4, times
    # Clock time between updates: at least the half second STATS.RATE 2 allows
    # (times are given to the millisecond), while frames come every 20 ms.
    gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
    assert min(gaps) >= 0.499, gaps
    # Frames the camera made between two updates show that updates are not one
    # a frame; a camera slowed below the rate (a sanitizer build on a loaded
    # machine) makes none to leave out.
    made = (frames[-1] - frames[0]) / (times[-1] - times[0]).total_seconds()
    if made <= 2 * 1.25:
        pytest.skip("the camera made %.1f frames a second of clock time here, too few to leave any out" % made)
    assert max(b - a for a, b in zip(frames, frames[1:])) > 1, frames


def test_the_history_holds_every_update_with_the_regions_of_its_time(start_server):
    cam = start_server(camera=dict(STATS, **{"EXPOSURE": "0.05", "STATS.RATE": "5"})).wait_online()
    until(lambda: len(history(cam)["seq"]) >= 3)
    cam.set("STATS.REGIONS", "beam 101 51 300 250; spot 1 1 40 40")
    until(lambda: history(cam)["regions"].get("spot", {}).get("sum", [None])[-1] is not None)
    cam.set("START", 0)
    # Acquisition off: once no update has come for a second (frames still
    # queued for the statistics are done by then), the newest stays what the
    # properties show (each read on its own, all of the history's last frame).
    def settled():
        before = history(cam)["last"]
        time.sleep(1.0)
        h, s = history(cam), statistics(cam)
        last = h["regions"]["frame"]["frame"][-1]
        same = len(s) == 3 and all(r["frame"] == last for r in s.values())
        return (h, s) if same and h["last"] == before else None
    h, latest = until(settled)
    n = len(h["seq"])
    assert h["seq"] == list(range(h["seq"][0], h["seq"][0] + n)) and h["last"] == h["seq"][-1]
    assert h["time"] == sorted(h["time"]) and len(h["time"]) == n
    assert h["names"] == ["frame", "beam", "spot"] and h["fields"] == list(FIELDS)
    for name in h["names"]:
        for field in FIELDS:
            assert len(h["regions"][name][field]) == n, (name, field)
            assert h["regions"][name][field][-1] == latest[name][field], (name, field)
    # Updates before the region was there have no values for it.
    spot = h["regions"]["spot"]["sum"]
    first = next(i for i, v in enumerate(spot) if v is not None)
    assert first >= 3 and all(v is None for v in spot[:first]) and None not in spot[first:], spot
    # What came after an update, a field at a time.
    newer = history(cam, after=h["seq"][-3], fields=["sum", "centroid_x"])
    assert newer["seq"] == h["seq"][-2:] and newer["fields"] == ["sum", "centroid_x"]
    assert set(newer["regions"]["beam"]) == {"sum", "centroid_x"}
    assert newer["regions"]["beam"]["sum"] == h["regions"]["beam"]["sum"][-2:]
    assert history(cam, after=h["last"])["seq"] == []
    assert history(cam, after=h["last"] + 100)["last"] == h["last"], "the newest number, below an `after` past it"
    with pytest.raises(CameraError) as e:
        history(cam, fields=["sum", "area"])
    assert e.value.status == 400 and "no statistics field area" in e.value.message and "centroid_x" in e.value.message
    with pytest.raises(NotFound):
        history(type(cam)(cam.url, "NOPE"))


@pytest.mark.parametrize("codec", ["none", "blosc"])
def test_the_stream_header_carries_numpys_statistics_of_its_frame(start_server, codec):
    pytest.importorskip("zmq", reason="python3-zmq is not installed")
    if codec == "blosc":
        pytest.importorskip("blosc", reason="python3-blosc is not installed")
    from camclient.stream import StreamReader
    from camserver_process import free_port

    endpoint = f"tcp://127.0.0.1:{free_port()}"
    cam = start_server(camera=dict(STATS, **{"STREAM.ENDPOINT": f'"{endpoint}"', "STREAM.CODEC": f'"{codec}"',
                                             "EXPOSURE": "0.05"})).wait_online()
    got = []
    with StreamReader(endpoint, pattern="push", timeout_s=20) as reader:
        for image, meta in reader:
            got.append((image, meta))
            if len(got) == 4:
                break
    assert len(got) == 4
    for image, meta in got:
        s = from_header(meta)
        assert list(s) == ["frame", "beam"], s
        h, w = image.shape
        x_lo = meta["region"]["x_start"] + 2 * np.arange(w)  # HBIN 2
        y_lo = meta["region"]["y_start"] + np.arange(h)
        cols = (x_lo >= 101) & (x_lo + 1 <= 300)
        rows = (y_lo >= 51) & (y_lo <= 250)
        for name, want in (("frame", region_stats(image, x_lo, y_lo, 2)),
                           ("beam", region_stats(image[np.ix_(rows, cols)], x_lo[cols], y_lo[rows], 2))):
            assert s[name]["frame"] == meta["frame"] and s[name]["alarm"] is None and s[name]["cover"] == 0
            for k, v in want.items():
                assert s[name][k] == pytest.approx(v, rel=1e-9, abs=1e-9), (name, meta["frame"], k)
    cam.set("STATS.ON", 0)
    switched = cam.get("FRAME.COUNTER")  # later frames are read, and handed over, with the statistics off
    with StreamReader(endpoint, pattern="push", timeout_s=20) as reader:
        for image, meta in reader:
            if meta["frame"] > switched:
                assert "statistics" not in meta and from_header(meta) == {}
                break
        else:
            pytest.fail("no frame after the statistics were switched off")


def test_a_capture_of_corrected_frames_says_so_and_holds_them(start_server):
    h5py = pytest.importorskip("h5py")
    srv = start_server(camera=dict(STATS, **{"EXPOSURE": "0.05", "FILE.FORMAT": '"hdf5"'}))
    cam = srv.wait_online()
    cam.set("CORR.DARK.TAKE", 3)
    until(lambda: cam.get("CORR.DARK") == 2)
    cam.set_many({"CORR.USE": "stats files", "CORR.ON": 1})
    until(lambda: cam.get("CORR.STATE").startswith("applied: less the dark of 3 frames taken "))
    ledger = cam.capture(4)
    (path,) = [p for p in ledger["files"] if p.endswith(".h5")]
    with h5py.File(path, "r") as f:
        detector = f["entry/instrument/detector"]
        text = detector["software_correction"][()].decode()
        assert text.startswith("less the dark of 3 frames taken "), text
        # The dark by its take time, as the dark kept in the data directory says.
        assert detector["correction_dark"][()].decode() == "taken %s (3 frames)" % text.split(" taken ")[1]
        assert "correction_flat" not in detector
        frames = f["entry/data/data"][:]
        sums = f["entry/statistics/frame"][:, FIELDS.index("sum")]
    # The simulated scene never reads 0; less a dark of its own background,
    # its noise is clipped to 0 in many pixels.
    assert (frames == 0).mean() > 0.05, (frames == 0).mean()
    assert list(sums) == [float(px.astype(np.uint64).sum()) for px in frames]


def test_the_stream_takes_frames_less_the_dark_kept_the_files_raw_ones(start_server):
    """A dark taken is kept as a float TIFF describing its geometry; the stream's
    frames are the files' raw ones less it, as numpy computes them."""
    tifffile = pytest.importorskip("tifffile")
    pytest.importorskip("zmq", reason="python3-zmq is not installed")
    from camclient.stream import StreamReader
    from camserver_process import free_port

    endpoint = f"tcp://127.0.0.1:{free_port()}"
    srv = start_server(camera=dict(STATS, **{"STREAM.ENDPOINT": f'"{endpoint}"', "EXPOSURE": "0.05",
                                             "FILE.FORMAT": '"tiff"'}))
    cam = srv.wait_online()
    cam.set("CORR.DARK.TAKE", 3)
    until(lambda: cam.get("CORR.DARK") == 2)
    (kept,) = (srv.dir / "data").glob("*/correction_dark.tiff")
    with tifffile.TiffFile(kept) as t:
        dark = t.pages[0].asarray()
        about = json.loads(t.pages[0].tags["ImageDescription"].value)
    assert dark.dtype == np.float32 and about["kind"] == "dark" and about["frames"] == 3, about
    assert (about["width"], about["height"], about["hbin"], about["vbin"]) == (dark.shape[1], dark.shape[0], 2, 1)
    cam.set("SAVE.IMAGE", 1)
    # The camera reads SAVE.IMAGE as a frame's readout begins, the correction
    # is applied as frames are handed over: once a frame is written, every
    # later one is, so each corrected frame has its file.
    written = int(cam.get("FRAMES.WRITTEN") or 0)
    until(lambda: int(cam.get("FRAMES.WRITTEN") or 0) > written)
    cam.set_many({"CORR.USE": "stream", "CORR.ON": 1})
    streamed = {}
    with StreamReader(endpoint, pattern="push", timeout_s=20) as reader:
        for image, meta in reader:
            if meta.get("corrected"):
                streamed[meta["frame"]] = (image, meta)
            if len(streamed) == 3:
                break
    cam.set("START", 0)
    until(lambda: cam.get("WRITER.QUEUE") == 0 and not list((srv.dir / "data").rglob("*.part*")))
    raw = {}
    for path in (srv.dir / "data").rglob("*.tiff"):
        if not path.name.startswith("correction_"):
            with tifffile.TiffFile(path) as t:
                meta = json.loads(t.pages[0].tags["ImageDescription"].value)
                if meta["frame"] in streamed:
                    raw[meta["frame"]] = (t.pages[0].asarray(), meta)
    assert sorted(raw) == sorted(streamed)
    for frame, (image, meta) in streamed.items():
        px, file_meta = raw[frame]
        assert file_meta["software_correction"] == "" and file_meta["correction_dark"] == ""
        want = np.clip(np.rint(px.astype(np.float32) - dark), 0, 65535).astype(np.uint16)
        assert np.array_equal(image, want), frame
        assert meta["meta"]["correction_dark"] == "taken %s (3 frames)" % about["taken"]


def region_stats(v, x_lo, y_lo, hbin):
    """numpy's statistics (in the order of FIELDS, from "pixels" to "saturated") of one frame's pixels."""
    s = numpy_stats(v, x_lo, y_lo, hbin, 1)
    s["saturated"] = int((v >= 65535).sum())
    return s


@pytest.mark.parametrize("file_format", ["hdf5", "hdf5-blosc"])
def test_a_capture_to_hdf5_holds_numpys_statistics_of_every_frame(start_server, file_format):
    h5py = pytest.importorskip("h5py")
    if file_format == "hdf5-blosc" and not h5py.h5z.filter_avail(32001):
        pytest.skip("the HDF5 Blosc filter plugin is not installed (hdf5-filter-plugin-blosc-serial)")
    srv = start_server(camera=dict(STATS, **{"EXPOSURE": "0.05", "FILE.FORMAT": f'"{file_format}"'}))
    cam = srv.wait_online()
    ledger = cam.capture(12)
    (path,) = [p for p in ledger["files"] if p.endswith(".h5")]
    with h5py.File(path, "r") as f:
        frames = f["entry/data/data"][:]
        counters = f["entry/data/frame_counter"][:]
        group = f["entry/statistics"]
        assert group.attrs["NX_class"] == "NXcollection"
        assert tuple(group.attrs["fields"].split()) == FIELDS
        rows = {name: group[name][:] for name in ("frame", "beam")}
        assert list(group["beam"].attrs["region"]) == [101, 51, 300, 250]
    assert len(frames) == 12 and all(len(r) == 12 for r in rows.values()), (len(frames), rows["frame"].shape)
    h, w = frames.shape[1:]
    x_lo, y_lo = 1 + 2 * np.arange(w), 1 + np.arange(h)
    cols = (x_lo >= 101) & (x_lo + 1 <= 300)
    rws = (y_lo >= 51) & (y_lo <= 250)
    for i, px in enumerate(frames):
        for name, want in (("frame", region_stats(px, x_lo, y_lo, 2)),
                           ("beam", region_stats(px[np.ix_(rws, cols)], x_lo[cols], y_lo[rws], 2))):
            got = dict(zip(FIELDS, rows[name][i]))
            assert got["frame"] == counters[i], (name, i)
            assert np.isnan(got["alarm"]) and got["cover"] == 0
            for k, v in want.items():
                assert got[k] == pytest.approx(v, rel=1e-9, abs=1e-9), (name, i, k)
