"""Image files read back with readers that are not ours: h5py for HDF5 and
astropy for FITS (checksums included). Pixels carry the simulator's frame
stamp (pixels 0-2), so every frame in a file can be told apart."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
fits = pytest.importorskip("astropy.io.fits")

# A small region, so that a run of thousands of frames takes seconds.
# Sanitizer builds run slower: FILE_FORMAT_FRAMES_SCALE shortens the runs.
SCALE = float(os.environ.get("FILE_FORMAT_FRAMES_SCALE", "1"))
CAMERA = {"EXPOSURE": "0.001", "X.END": "64", "Y.END": "48", "SAVE.IMAGE": "1"}


def stamp(frame):
    """The simulator's frame number in the first pixels, None where absent."""
    p = [int(v) for v in np.asarray(frame).reshape(-1)[:3]]
    if p[2] != (0xA5A5 ^ p[0] ^ p[1]):
        return None
    return p[0] | (p[1] << 16)


def run_frames(server, cam, n, timeout=120):
    """Acquires until at least `n` frames are written, then ends the run."""
    n = max(20, int(n * SCALE))
    end = time.monotonic() + timeout
    while int(cam["FRAMES.WRITTEN"]) < n:
        assert time.monotonic() < end, f"only {cam['FRAMES.WRITTEN']} frames written:\n{server.err()}"
        time.sleep(0.05)
    cam.set("START", 0)
    # The writer closes the run once its queue is empty; frames it held back
    # count as written once they are in the file.
    end = time.monotonic() + 30
    data = server.dir / "data"
    while int(cam["WRITER.QUEUE"]) > 0 or list(data.rglob("*.part*")):
        assert time.monotonic() < end, f"the run's file was not ended:\n{server.err()}"
        time.sleep(0.05)
    time.sleep(0.3)  # the counters follow the file


def files(server, pattern):
    return sorted((server.dir / "data").rglob(pattern))


def wait_for_files(server, pattern, timeout=30):
    end = time.monotonic() + timeout
    while not files(server, pattern):
        assert time.monotonic() < end, f"no {pattern} file:\n{server.err()}"
        time.sleep(0.05)
    return files(server, pattern)


def check_frames(frame_counter, stamps, metadata):
    """Frames in order, each with its own metadata and a camera stamp."""
    assert len(frame_counter) == len(stamps) == len(metadata)
    assert np.all(np.diff(frame_counter) > 0), "frame counters out of order"
    assert all(s is not None for s in stamps)
    assert np.all(np.diff(stamps) >= 0), "camera frames out of order"
    assert [m["frame"] for m in metadata] == list(frame_counter)


def is_text(dataset):
    """A variable-length UTF-8 string, as NeXus readers expect."""
    info = h5py.check_string_dtype(dataset.dtype)
    return info is not None and info.encoding == "utf-8" and info.length is None


def test_hdf5_run_holds_every_written_frame_with_its_metadata(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5"'}))
    cam = server.wait_online()
    run_frames(server, cam, 3000)
    written = int(cam["FRAMES.WRITTEN"])
    (path,) = wait_for_files(server, "*.h5")
    with h5py.File(path, "r") as f:
        assert f.attrs["default"] == "entry" and f["entry"].attrs["default"] == "data"
        assert f["entry"].attrs["NX_class"] == "NXentry" and f["entry"].attrs["complete"] == 1
        assert f["entry/instrument/detector"].attrs["NX_class"] == "NXdetector"
        data_group = f["entry/data"]
        assert data_group.attrs["signal"] == "data"
        data = data_group["data"]
        assert data.dtype == np.uint16 and data.shape[1:] == (48, 64) and data.chunks == (1, 48, 64)
        assert data.shape[0] == written
        counters = data_group["frame_counter"][:]
        assert is_text(data_group["metadata"])
        meta = [json.loads(m) for m in data_group["metadata"].asstr()[:]]
        check_frames(counters, [stamp(d) for d in data[:]], meta)
        assert np.allclose(data_group["exposure"][:], [m["exposure_s"] for m in meta])
        assert list(data_group["event"][:]) == [m["event"] for m in meta]
        assert list(data_group["utc_us"][:]) == [m["readout_utc_us"] for m in meta]
        check_detector(f["entry/instrument/detector"], meta[0])
        assert f["entry/start_time"].asstr()[()] <= f["entry/end_time"].asstr()[()]


# Detector fields by the metadata key they come from, and whether an integer.
DETECTOR_NUMBERS = {
    "count_time": ("exposure_s", False), "accumulation_cycle": ("accumulation_cycle_s", False),
    "accumulations": ("accumulations", True), "bit_depth_readout": ("bit_depth", True),
    "x_binning": ("hbin", True), "y_binning": ("vbin", True),
    "region_x_start": ("x_start", True), "region_x_end": ("x_end", True),
    "region_y_start": ("y_start", True), "region_y_end": ("y_end", True),
    "sensor_x_size": ("sensor_width", True), "sensor_y_size": ("sensor_height", True),
    "temperature_set_point": ("set_point_c", False), "em_gain": ("em_gain", True),
    "mcp_gain": ("mcp_gain", True), "gate_delay": ("gate_delay", False), "gate_width": ("gate_width", False),
}
DETECTOR_TEXTS = {"description": "camera_model", "serial_number": "serial_number", "head_model": "head_model",
                  "acquisition_mode": "acq_mode_name", "read_mode": "read_mode_name",
                  "trigger_mode": "trigger_mode_name", "horizontal_speed": "hs_speed",
                  "vertical_speed": "vs_speed", "preamp_gain": "preamp_gain", "em_gain_mode": "em_gain_mode_name",
                  "shutter": "shutter", "background": "background_state", "software": "software"}


def check_detector(det, meta):
    """Each field as the metadata says: integers as integers, texts as UTF-8
    strings, values the metadata has as null (or empty) absent."""
    for name, (key, integer) in DETECTOR_NUMBERS.items():
        value = meta.get(key)
        if value is None:
            assert name not in det, name
            continue
        assert det[name].dtype.kind == ("i" if integer else "f"), (name, det[name].dtype)
        assert det[name][()] == pytest.approx(value), name
    for name, key in DETECTOR_TEXTS.items():
        if not meta.get(key):
            assert name not in det, name
            continue
        assert is_text(det[name]), name
        assert det[name].asstr()[()] == meta[key], name
    assert det["count_time"].attrs["units"] == "s"
    assert det["sensor_x_size"][()] == meta["sensor_width"] > 0


def test_hdf5_is_read_while_it_is_written_and_silx_finds_its_plot(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5"'}))
    cam = server.wait_online()
    (path,) = wait_for_files(server, "*.h5.part*")
    seen = []
    end = time.monotonic() + 60
    # The reader's own defaults, file locking on: single-writer/multiple-reader mode.
    while True:  # readable once the writer has made its objects
        try:
            f = h5py.File(path, "r", swmr=True)
            break
        except OSError:
            assert time.monotonic() < end, "the running file was never readable"
            time.sleep(0.05)
    with f:
        data, counters = f["entry/data/data"], f["entry/data/frame_counter"]
        while len(set(seen)) < 3:
            assert time.monotonic() < end, f"frame count seen: {seen}"
            data.refresh()
            counters.refresh()
            n = min(data.shape[0], counters.shape[0])
            if n:
                assert stamp(data[n - 1]) is not None
                assert np.all(np.diff(counters[:n]) > 0)
            seen.append(n)
            time.sleep(0.1)
    assert seen == sorted(seen), "the frame count a reader sees only grows"
    silx_io = pytest.importorskip("silx.io")
    nxdata = pytest.importorskip("silx.io.nxdata")
    with silx_io.open(str(path)) as h:
        default = nxdata.get_default(h)
        assert default is not None and default.signal.shape[1:] == (48, 64)
    cam.set("START", 0)


def test_hdf5_deflate_compresses_the_frames(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5-deflate"'}))
    cam = server.wait_online()
    run_frames(server, cam, 200)
    (path,) = wait_for_files(server, "*.h5")
    with h5py.File(path, "r") as f:
        data = f["entry/data/data"]
        assert data.compression == "gzip" and data.shuffle
        assert all(stamp(d) is not None for d in data[:])


def kill_after_some_frames(server):
    """Kills the server (SIGKILL) once it has written some frames; the frames
    written by then."""
    cam = server.wait_online()
    end = time.monotonic() + 60
    while int(cam["FRAMES.WRITTEN"]) < max(20, int(300 * SCALE)):
        assert time.monotonic() < end
        time.sleep(0.02)
    written = int(cam["FRAMES.WRITTEN"])
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    return written


def test_hdf5_left_by_a_killed_server_opens_with_every_flushed_frame(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5"'}))
    written_before = kill_after_some_frames(server)
    (path,) = files(server, "*.h5.part*")  # never under its final name while incomplete
    # Left open for writing: a live reader opens it as it is, h5clear makes it a plain file.
    with h5py.File(path, "r", swmr=True) as f:
        assert f["entry/data/data"].shape[0] >= written_before
    h5clear = shutil.which("h5clear")
    if h5clear:
        subprocess.run([h5clear, "-s", str(path)], check=True, capture_output=True)
    with h5py.File(path, "r", swmr=h5clear is None) as f:
        assert f["entry"].attrs["complete"] == 0
        data = f["entry/data/data"]
        counters = f["entry/data/frame_counter"][:]
        # Every frame counted as written was flushed; a frame being written at
        # the kill may be there in part, so only the flushed ones are read.
        assert data.shape[0] >= written_before and len(counters) >= written_before
        assert all(stamp(d) is not None for d in data[:written_before])
        assert np.all(np.diff(counters[:written_before]) > 0)


def fitsverify_clean(path):
    """Debian's fitsverify finds no warning and no error (skipped without it)."""
    tool = shutil.which("fitsverify")
    if tool is None:
        pytest.skip("fitsverify is not installed (scripts/packages.sh installs it)")
    out = subprocess.run([tool, str(path)], capture_output=True, text=True, timeout=60).stdout
    assert "Verification found 0 warning(s) and 0 error(s)." in out, out


def fits_keywords_match(header, meta):
    assert header["BITPIX"] == 16 and header["BZERO"] == 32768
    assert header["INSTRUME"] == meta["camera_model"]
    assert header["CAMSERNO"] == meta["serial_number"]
    assert header["XBINNING"] == meta["hbin"] and header["YBINNING"] == meta["vbin"]
    assert header["XORGSUBF"] == meta["x_start"] - 1 and header["YORGSUBF"] == meta["y_start"] - 1
    assert header["EXPTIME"] == pytest.approx(meta["exposure_s"])
    # A temperature the camera has not read yet is no keyword, not 0.
    if meta["temperature_c"] is None:
        assert "CCD-TEMP" not in header
    else:
        assert header["CCD-TEMP"] == pytest.approx(meta["temperature_c"])
    assert header["SET-TEMP"] == pytest.approx(meta["set_point_c"])
    assert header["READMODE"] == meta["read_mode_name"] and header["ACQMODE"] == meta["acq_mode_name"]
    for key in ("DATE-OBS", "CHECKSUM", "DATASUM"):
        assert key in header, key
    # A value the camera does not have is no keyword.
    assert ("EMGAIN" in header) == (meta["em_gain"] is not None)


def test_fits_files_one_per_frame_with_keywords_and_checksums(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"fits"'}))
    cam = server.wait_online()
    run_frames(server, cam, 3000)  # three thousand files, each opened and checked
    written = int(cam["FRAMES.WRITTEN"])
    paths = files(server, "*.fits")
    assert len(paths) == written
    counters, stamps, metas = [], [], []
    for p in paths:
        with fits.open(p, checksum=True) as hdul:
            hdu = hdul[0]
            assert hdu.verify_checksum() == 1 and hdu.verify_datasum() == 1
            meta = json.loads(hdu.header["METADATA"])
            fits_keywords_match(hdu.header, meta)
            assert hdu.data.dtype.kind == "u" and hdu.data.shape == (48, 64)
            assert hdu.header["FRAME"] == meta["frame"]
            counters.append(meta["frame"])
            stamps.append(stamp(hdu.data))
            metas.append(meta)
    fitsverify_clean(paths[0])
    order = np.argsort(counters)
    check_frames(np.array(counters)[order], [stamps[i] for i in order], [metas[i] for i in order])


def test_fits_cube_holds_the_run(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"fits-cube"'}))
    cam = server.wait_online()
    run_frames(server, cam, 3000)
    written = int(cam["FRAMES.WRITTEN"])
    (path,) = wait_for_files(server, "*.fits")
    with fits.open(path, checksum=True) as hdul:
        hdu = hdul[0]
        assert hdu.verify_checksum() == 1 and hdu.verify_datasum() == 1
        assert hdu.data.shape == (written, 48, 64)
        stamps = [stamp(d) for d in hdu.data]
        assert all(s is not None for s in stamps) and np.all(np.diff(stamps) >= 0)
        meta = json.loads(hdu.header["METADATA"])
        fits_keywords_match(hdu.header, meta)
        assert hdu.header["FRAME0"] == meta["frame"] <= hdu.header["FRAME"]
        assert hdu.header["COMPLETE"] is True
        # One row per frame: counter, event, time, exposure, temperature, metadata.
        table = hdul["FRAMES"]
        assert table.verify_checksum() == 1 and table.verify_datasum() == 1
        rows = table.data
        assert len(rows) == written
        metas = [json.loads(m) for m in rows["METADATA"]]
        check_frames(rows["FRAME"], stamps, metas)
        assert list(rows["EVENT"]) == [m["event"] for m in metas]
        assert list(rows["UTC_US"]) == [m["readout_utc_us"] for m in metas]
        assert np.allclose(rows["EXPTIME"], [m["exposure_s"] for m in metas])
        temperatures = [np.nan if m["temperature_c"] is None else m["temperature_c"] for m in metas]
        assert np.allclose(rows["CCD_TEMP"], temperatures, equal_nan=True)
        assert rows["UTC"][0].startswith(hdu.header["DATE-OBS"][:10])
    fitsverify_clean(path)


def test_tiff_files_are_16_bit_with_their_metadata_as_json(start_server):
    tifffile = pytest.importorskip("tifffile")
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"tiff"'}))
    cam = server.wait_online()
    run_frames(server, cam, 200)
    written = int(cam["FRAMES.WRITTEN"])
    paths = [p for p in files(server, "*.tiff") if p.name != "calibration.tiff"]
    assert len(paths) == written
    counters = []
    for p in paths[:50]:
        with tifffile.TiffFile(p) as t:
            page = t.pages[0]
            image = page.asarray()
            assert image.dtype == np.uint16 and image.shape == (48, 64)
            meta = json.loads(page.tags["ImageDescription"].value)
            assert page.tags["Make"].value == meta["camera_model"]
            assert meta["width"] == 64 and meta["height"] == 48 and stamp(image) is not None
            counters.append(meta["frame"])
    assert len(set(counters)) == len(counters)



def json_pages(path):
    """Each page of a TIFF as (image, metadata), read with tifffile."""
    tifffile = pytest.importorskip("tifffile")
    with tifffile.TiffFile(path) as t:
        return [(p.asarray(), json.loads(p.tags["ImageDescription"].value)) for p in t.pages]


def test_tiff_files_of_n_pages_each_page_with_its_own_metadata(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"tiff"', "FILE.FRAMES": "100"}))
    cam = server.wait_online()
    run_frames(server, cam, 250)
    written = int(cam["FRAMES.WRITTEN"])
    paths = [p for p in files(server, "*.tiff") if p.name != "calibration.tiff"]
    assert [p.name[-10:] for p in paths] == [f"_{k:04d}.tiff" for k in range(1, len(paths) + 1)]
    pages = [page for p in paths for page in json_pages(p)]
    assert len(pages) == written
    # Every file but the run's last holds 100 pages.
    assert all(len(json_pages(p)) == 100 for p in paths[:-1]) and 0 < len(json_pages(paths[-1])) <= 100
    for image, meta in pages:
        assert image.dtype == np.uint16 and image.shape == (48, 64)
        assert meta["width"] == 64 and meta["run"] == pages[0][1]["run"]
    check_frames([m["frame"] for _, m in pages], [stamp(i) for i, _ in pages], [m for _, m in pages])


def test_fits_cubes_of_n_frames_with_the_runs_counts_at_the_end(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"fits"', "FILE.FRAMES": "100"}))
    cam = server.wait_online()
    run_frames(server, cam, 250)
    written = int(cam["FRAMES.WRITTEN"])
    paths = files(server, "*.fits")
    assert len(paths) == -(-written // 100)
    counters, stamps, metas = [], [], []
    for k, path in enumerate(paths, 1):
        assert path.name.endswith(f"_{k:04d}.fits")
        with fits.open(path, checksum=True) as hdul:
            hdu, table = hdul[0], hdul["FRAMES"]
            assert hdu.verify_checksum() == 1 and table.verify_checksum() == 1
            assert hdu.header["COMPLETE"] is True
            assert hdu.data.shape == ((100 if k < len(paths) else written - 100 * (k - 1)), 48, 64)
            rows = table.data
            counters += list(rows["FRAME"])
            stamps += [stamp(d) for d in hdu.data]
            metas += [json.loads(m) for m in rows["METADATA"]]
            # The run's counts so far: the frames of this cube and of those before it.
            assert table.header["NWRITTEN"] == min(100 * k, written)
            assert table.header["NDROPPED"] == 0 and table.header["NERRORS"] == 0
        fitsverify_clean(path)
    check_frames(np.array(counters), stamps, metas)


def test_hdf5_files_carry_the_runs_counts_and_file_frames_cuts_them(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5"', "FILE.FRAMES": "100"}))
    cam = server.wait_online()
    run_frames(server, cam, 250)
    written = int(cam["FRAMES.WRITTEN"])
    paths = files(server, "*.h5")
    assert len(paths) == -(-written // 100)
    total = 0
    for k, path in enumerate(paths, 1):
        with h5py.File(path, "r") as f:
            entry = f["entry"]
            total += entry["data/data"].shape[0]
            assert entry.attrs["frames_written"] == total and entry.attrs["complete"] == 1
            assert entry.attrs["frames_dropped"] == 0 and entry.attrs["file_errors"] == 0
    assert total == written


def test_frames_per_file_refuses_what_it_cannot_be(start_server):
    camclient = pytest.importorskip("camclient")
    cam = start_server().camera()
    for value in (-1, 1000001, 2.5, "many"):
        with pytest.raises(camclient.CameraError) as refused:
            cam.set("FILE.FRAMES", value)
        assert "FILE.FRAMES" in str(refused.value), value
        assert int(cam["FILE.FRAMES"]) == 1
    cam.set("FILE.FRAMES", 0)
    assert int(cam["FILE.FRAMES"]) == 0


def test_a_capture_into_cubes_of_n_lists_each_file_and_the_last_holds_its_counts(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"fits"', "FILE.FRAMES": "4", "SAVE.IMAGE": "0",
                                                 "START": "0"}))
    cam = server.wait_online(image=False)
    ledger = cam.capture(10)
    assert ledger["frames_written"] == 10 and len(ledger["files"]) == 3, ledger
    sizes = []
    for k, name in enumerate(ledger["files"], 1):
        path = server.dir / "data" / "CAM1" / name if not os.path.isabs(name) else pathlib.Path(name)
        assert path.exists() and path.name.endswith(f"_{k:04d}.fits"), name
        with fits.open(path) as hdul:
            sizes.append(len(hdul["FRAMES"].data))
            header = hdul["FRAMES"].header
            assert header["NWRITTEN"] == sum(sizes) and header["NDROPPED"] == ledger["frames_dropped"]
    assert sizes == [4, 4, 2]


def test_tiff_pages_left_by_a_killed_server_are_whole(start_server):
    tifffile = pytest.importorskip("tifffile")
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"tiff"', "FILE.FRAMES": "0"}))
    written_before = kill_after_some_frames(server)
    (path,) = files(server, "*.tiff.part*")  # never under its final name while incomplete
    # Every page the file names is whole: a page is linked only once it is in the file.
    with tifffile.TiffFile(path) as t:
        pages = [(p.asarray(), json.loads(p.tags["ImageDescription"].value)) for p in t.pages]
    assert len(pages) >= written_before
    check_frames([m["frame"] for _, m in pages], [stamp(i) for i, _ in pages], [m for _, m in pages])
