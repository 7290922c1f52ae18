"""Image files read back with readers that are not ours: h5py for HDF5 and
astropy for FITS (checksums included). Pixels carry the simulator's frame
stamp (pixels 0-2), so every frame in a file can be told apart."""

import json
import os
import signal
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
    # The writer closes the run once its queue is empty.
    end = time.monotonic() + 30
    while int(cam["WRITER.QUEUE"]) > 0 and time.monotonic() < end:
        time.sleep(0.05)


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


def test_hdf5_run_holds_every_written_frame_with_its_metadata(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5"'}))
    cam = server.wait_online()
    run_frames(server, cam, 3000)
    written = int(cam["FRAMES.WRITTEN"])
    (path,) = wait_for_files(server, "*.h5")
    with h5py.File(path, "r") as f:
        assert f["entry"].attrs["NX_class"] == b"NXentry"
        assert f["entry/instrument/detector"].attrs["NX_class"] == b"NXdetector"
        data_group = f["entry/data"]
        assert data_group.attrs["signal"] == b"data"
        data = data_group["data"]
        assert data.dtype == np.uint16 and data.shape[1:] == (48, 64) and data.chunks == (1, 48, 64)
        assert data.shape[0] == written
        counters = data_group["frame_counter"][:]
        meta = [json.loads(m) for m in data_group["metadata"][:]]
        check_frames(counters, [stamp(d) for d in data[:]], meta)
        assert np.allclose(data_group["exposure"][:], [m["exposure_s"] for m in meta])
        assert list(data_group["event"][:]) == [m["event"] for m in meta]
        assert list(data_group["utc_us"][:]) == [m["readout_utc_us"] for m in meta]
        det = f["entry/instrument/detector"]
        assert det["description"][()].decode() == meta[0]["camera_model"] != ""
        assert det["serial_number"][()].decode() == meta[0]["serial_number"]
        assert det["count_time"].attrs["units"] == b"s"
        assert det["sensor_x_size"][()] == meta[0]["sensor_width"] > 0
        assert f["entry/start_time"][()] <= f["entry/end_time"][()]


def test_hdf5_deflate_compresses_the_frames(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5-deflate"'}))
    cam = server.wait_online()
    run_frames(server, cam, 200)
    (path,) = wait_for_files(server, "*.h5")
    with h5py.File(path, "r") as f:
        data = f["entry/data/data"]
        assert data.compression == "gzip" and data.shuffle
        assert all(stamp(d) is not None for d in data[:])


def test_hdf5_left_by_a_killed_server_opens_with_every_flushed_frame(start_server):
    server = start_server(camera=dict(CAMERA, **{"FILE.FORMAT": '"hdf5"'}))
    cam = server.wait_online()
    end = time.monotonic() + 60
    while int(cam["FRAMES.WRITTEN"]) < max(20, int(300 * SCALE)):
        assert time.monotonic() < end
        time.sleep(0.02)
    written_before = int(cam["FRAMES.WRITTEN"])
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    (path,) = files(server, "*.h5.part*")  # never under its final name while incomplete
    with h5py.File(path, "r") as f:
        data = f["entry/data/data"]
        counters = f["entry/data/frame_counter"][:]
        # Every frame counted as written was flushed; a frame being written at
        # the kill may be there in part, so only the flushed ones are read.
        assert data.shape[0] >= written_before and len(counters) >= written_before
        assert all(stamp(d) is not None for d in data[:written_before])
        assert np.all(np.diff(counters[:written_before]) > 0)


def fits_keywords_match(header, meta):
    assert header["BITPIX"] == 16 and header["BZERO"] == 32768
    assert header["INSTRUME"] == meta["camera_model"]
    assert header["CAMSERNO"] == meta["serial_number"]
    assert header["XBINNING"] == meta["hbin"] and header["YBINNING"] == meta["vbin"]
    assert header["XORGSUBF"] == meta["x_start"] - 1 and header["YORGSUBF"] == meta["y_start"] - 1
    assert header["EXPTIME"] == pytest.approx(meta["exposure_s"])
    assert header["CCD-TEMP"] == pytest.approx(meta["temperature_c"])
    assert header["SET-TEMP"] == pytest.approx(meta["set_point_c"])
    assert header["READMODE"] == meta["read_mode_name"] and header["ACQMODE"] == meta["acq_mode_name"]
    for key in ("DATE-OBS", "EMGAIN", "CHECKSUM", "DATASUM"):
        assert key in header, key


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
