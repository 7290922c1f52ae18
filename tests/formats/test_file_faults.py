"""Per-run files when writing fails: a file that can grow no more (a file-size
limit, which a process inherits, or a full tmpfs where one can be mounted)
and a data directory removed while a run is written. Whatever happens, the
counters equal the frames in the files, a file whose writing failed is kept
marked as incomplete and holds no frame that was never written, and the
server ends normally with a few lines per episode."""

import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import time

import numpy as np
import pytest

from test_file_formats import CAMERA, stamp

h5py = pytest.importorskip("h5py")
fits = pytest.importorskip("astropy.io.fits")

CUBES = {"hdf5": "*.h5", "fits-cube": "*.fits", "tiff-run": "*.tiff", "fits-run": "*.fits"}
# hdf5-blosc is read through the system's Blosc filter plugin, where it is installed.
if h5py.h5z.filter_avail(32001):
    CUBES["hdf5-blosc"] = "*.h5"
# The per-frame formats with one file per run (FILE.FRAMES 0): multi-page TIFF, FITS cube.
RUN_FILES = {"tiff-run": "tiff", "fits-run": "fits"}


def camera(fmt):
    if fmt in RUN_FILES:
        return dict(CAMERA, **{"FILE.FORMAT": f'"{RUN_FILES[fmt]}"', "FILE.FRAMES": "0"})
    return dict(CAMERA, **{"FILE.FORMAT": f'"{fmt}"'})


LIMITED = """#!/usr/bin/python3
import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, resource.RLIM_INFINITY))
os.execv({server!r}, [{server!r}] + sys.argv[1:])
"""


@contextlib.contextmanager
def file_size_limit(tmp_path, monkeypatch, nbytes):
    """Servers started inside run with a file-size limit and SIGXFSZ ignored
    (set by a launcher: a child of Python gets SIGXFSZ back to its default),
    so a write past the limit fails (EFBIG) as on a full disk."""
    real = os.path.abspath(os.environ.get("CAMSERVER") or "build/bin/camserver")
    launcher = tmp_path / "limited-camserver"
    launcher.write_text(LIMITED.format(limit=nbytes, server=real))
    launcher.chmod(0o755)
    with monkeypatch.context() as m:
        m.setenv("CAMSERVER", str(launcher))
        yield


def wait(condition, what, server, timeout=60):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, f"{what}:\n{server.err()}"
        time.sleep(0.05)


def stop_run(server, cam):
    """Ends the run and waits until the writer has ended its file."""
    cam.set("START", 0)
    data = server.dir / "data"
    wait(lambda: int(cam["WRITER.QUEUE"]) == 0 and not list(data.rglob("*.part*")), "a file is still written", server)
    time.sleep(0.3)  # the counters follow the file


def frames_in_hdf5(path):
    # A file whose end could not be written may still say it is open for
    # writing: a live reader opens it as it is.
    with h5py.File(path, "r", swmr=".incomplete" in path.name) as f:
        data = f["entry/data/data"]
        n = data.shape[0]
        assert f["entry/data/frame_counter"].shape[0] == n
        assert all(stamp(d) is not None for d in data[:]), f"{path}: a frame that was never written"
        assert f["entry"].attrs["complete"] == (0 if ".incomplete" in path.name else 1), path.name
        return n


def frames_in_fits(path):
    with fits.open(path) as hdul:
        hdu = hdul[0]
        n = hdu.header["NAXIS3"]
        assert hdu.data is None or all(stamp(d) is not None for d in hdu.data), f"{path}: a frame never written"
        complete = ".incomplete" not in path.name
        assert hdu.header["COMPLETE"] is complete, path.name
        if complete:
            assert len(hdul["FRAMES"].data) == n
        return n


def frames_in_tiff(path):
    # Every page the file names is whole and holds a frame of the camera.
    tifffile = pytest.importorskip("tifffile")
    with tifffile.TiffFile(path) as t:
        pages = [p.asarray() for p in t.pages]
    assert all(stamp(p) is not None for p in pages), f"{path}: a page that was never written"
    return len(pages)


def frames_in_files(server, fmt):
    paths = sorted(p for p in (server.dir / "data").rglob(CUBES[fmt]) if p.name != "calibration.tiff")
    count = frames_in_hdf5 if fmt.startswith("hdf5") else frames_in_tiff if fmt == "tiff-run" else frames_in_fits
    return paths, sum(count(p) for p in paths)


def episode_lines(server):
    return [line for line in server.err().splitlines() if "file writing" in line or "kept as" in line]


def check_full_disk_run(server, cam, fmt):
    stop_run(server, cam)
    written, errors = int(cam["FRAMES.WRITTEN"]), int(cam["FILE.ERRORS"])
    paths, in_files = frames_in_files(server, fmt)
    assert errors > 0
    assert in_files == written, f"{in_files} frames in {len(paths)} files, FRAMES.WRITTEN {written}"
    kept = [p for p in paths if ".incomplete" in p.name]
    assert kept, [p.name for p in paths]
    # The library's own diagnostics never reach the log; our lines per episode are few.
    assert "HDF5-DIAG" not in server.err()
    assert len(episode_lines(server)) <= 4 * len(kept) + 2, "\n".join(episode_lines(server))
    assert server.process.stop() == 0, server.err()


@pytest.mark.parametrize("fmt", sorted(CUBES))
def test_a_file_that_can_grow_no_more_is_kept_marked_with_what_was_written(tmp_path, monkeypatch, start_server, fmt):
    with file_size_limit(tmp_path, monkeypatch, 3_000_000):
        server = start_server(camera=camera(fmt))
    cam = server.wait_online()
    data = server.dir / "data"
    wait(lambda: len(list(data.rglob("*.incomplete*"))) >= 2, "no second file kept as incomplete", server)
    check_full_disk_run(server, cam, fmt)


def mount_tmpfs(path, size):
    """A small tmpfs at `path`; skips the test where it cannot be mounted."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("a tmpfs needs root to be mounted; the file-size test covers the same failure")
    path.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"tmpfs could not be mounted: {r.stderr.strip()}")


@contextlib.contextmanager
def full_disk(tmp_path, start_server, fmt, size):
    """A server writing `fmt` onto a tmpfs of `size`, once that is full:
    (server, camera, data directory). The tmpfs is unmounted after."""
    data = tmp_path / "server0" / "data"
    mount_tmpfs(data, size)
    try:
        server = start_server(camera=camera(fmt))
        cam = server.wait_online()
        wait(lambda: int(cam["FILE.ERRORS"]) > 0, "the disk did not fill", server)
        yield server, cam, data
    finally:
        subprocess.run(["umount", "-l", str(data)], capture_output=True)


@pytest.mark.parametrize("fmt", sorted(CUBES))
def test_a_full_disk_leaves_a_kept_marked_file_and_counters_that_match(tmp_path, start_server, fmt):
    with full_disk(tmp_path, start_server, fmt, "4m") as (server, cam, _):
        check_full_disk_run(server, cam, fmt)


@pytest.mark.parametrize("fmt", ["tiff", "fits"])
def test_a_full_disk_leaves_only_whole_files_one_per_frame_written(tmp_path, start_server, fmt):
    with full_disk(tmp_path, start_server, fmt, "1m") as (server, cam, data):
        stop_run(server, cam)
        written = int(cam["FRAMES.WRITTEN"])
        paths = sorted(p for p in data.rglob(f"*.{fmt}") if p.name != "calibration.tiff")
        assert len(paths) == written and not list(data.rglob("*.part*"))
        if fmt == "fits":
            for p in paths:
                with fits.open(p, checksum=True) as hdul:
                    assert hdul[0].verify_datasum() == 1 and stamp(hdul[0].data) is not None
        assert len(episode_lines(server)) <= 2, "\n".join(episode_lines(server))
        assert server.process.stop() == 0, server.err()


@pytest.mark.parametrize("fmt", sorted(CUBES))
def test_a_removed_data_directory_is_made_again_and_no_frame_is_lost(start_server, fmt):
    server = start_server(camera=camera(fmt))
    cam = server.wait_online()
    data = server.dir / "data"
    wait(lambda: int(cam["FRAMES.WRITTEN"]) >= 50, "no frames written", server)
    shutil.rmtree(data / "CAM1")
    before = int(cam["FRAMES.WRITTEN"])
    wait(lambda: int(cam["FRAMES.WRITTEN"]) >= before + 200, "writing did not go on", server)
    stop_run(server, cam)
    written, errors = int(cam["FRAMES.WRITTEN"]), int(cam["FILE.ERRORS"])
    paths, in_files = frames_in_files(server, fmt)
    assert len(paths) >= 2, "the file of the removed directory was not made again"
    # A frame whose new file was being made in the moment of the removal may fail.
    assert in_files == written and errors <= 1, f"{in_files} in files, written {written}, errors {errors}"
    assert server.process.stop() == 0, server.err()
