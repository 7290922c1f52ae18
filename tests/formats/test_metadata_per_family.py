"""Every simulated family, one short capture in every format, read back with
the field's own readers (tifffile, h5py, astropy): the metadata names the
camera that made the frames (its configured serial number, the model and head
model the API reports, the intensified flag of its family) and carries a
feature's value exactly where the API says the camera has the feature.

The servers run side by side (one per family); their captures are made
once for the module and checked case by case."""

import concurrent.futures
import json
import os
import pathlib
import sys

import pytest

from conftest import Server
from test_file_formats import CAMERA, DETECTOR_NUMBERS, DETECTOR_TEXTS, is_text

h5py = pytest.importorskip("h5py")
fits = pytest.importorskip("astropy.io.fits")
tifffile = pytest.importorskip("tifffile")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from families import simulated_families  # noqa: E402

# family, configured serial number, whether its camera has an image intensifier.
FAMILIES = [(f["name"], str(20001 + i), f["intensified"])
            for i, f in enumerate(simulated_families(os.environ.get("CAMSERVER") or "build/bin/camserver"))]
BLOSC = 32001
FORMATS = ["tiff", "hdf5", "hdf5-deflate", "hdf5-blosc", "fits", "fits-cube"]
FRAMES = 2

# The metadata keys a camera's properties give, by their type.
META_KEYS = {
    "exposure_s": float, "accumulation_cycle_s": float, "accumulations": int, "crop_mode": int,
    "temperature_c": float, "set_point_c": float, "em_gain": int, "em_gain_mode": int,
    "mcp_gain": int, "mcp_gate": int, "gate_delay": float, "gate_width": float, "gate_mode": int,
    "temperature_status": str, "camera_model": str, "hs_speed": str, "vs_speed": str,
    "preamp_gain": str, "em_gain_mode_name": str, "shutter": str,
}
# FITS keywords of a feature the camera may lack, by their metadata key.
# TEMP.STS before a first reading, and while a camera cannot read while acquiring.
NO_READING = ("", "Not available due to acquiring images")
FITS_FEATURES = {"EXPTIME": "exposure_s", "CCD-TEMP": "temperature_c", "SET-TEMP": "set_point_c",
                 "EMGAIN": "em_gain", "INSTRUME": "camera_model"}


def capture_all(family, serial, directory):
    """One server of the family: the API's view of its camera, and per format
    the files of one short capture (or the error that capture raised)."""
    server = Server(directory, camera=dict(CAMERA, **{"X.END": "16", "Y.END": "8", "SAVE.IMAGE": "0"}),
                    env={"QCAM_SIM_CAMERAS": f"{family}:{serial}", "VAROX_CLOCK_SCALE": "50"})
    try:
        cam = server.wait_online()
        props = {p["name"]: p for p in cam._http.get_json(f"{cam._base}/properties")}
        results = {}
        for fmt in FORMATS:
            if fmt == "hdf5-blosc" and not h5py.h5z.filter_avail(BLOSC):
                continue
            try:
                ledger = cam.capture(FRAMES, format=fmt, timeout=120)
                data = server.dir / "data"
                results[fmt] = [p if pathlib.Path(p).is_absolute() else data / p for p in ledger["files"]]
            except Exception as e:  # reported by the case of this format
                results[fmt] = e
        return props, results, server.err()
    finally:
        server.stop()


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    with concurrent.futures.ThreadPoolExecutor(len(FAMILIES)) as pool:
        futures = {f: pool.submit(capture_all, f, s, tmp_path_factory.mktemp(f)) for f, s, _ in FAMILIES}
        return {f: fut.result() for f, fut in futures.items()}


def read_metadata(fmt, path):
    """Per frame of one file: the metadata JSON, and the file's own fields
    (HDF5 detector group, FITS header) where the format has them."""
    if fmt == "tiff":
        with tifffile.TiffFile(path) as t:
            tags = t.pages[0].tags
            return [json.loads(tags["ImageDescription"].value)], {k: tags[k].value for k in ("Make", "Model")}
    if fmt.startswith("hdf5"):
        with h5py.File(path, "r") as f:
            det = f["entry/instrument/detector"]
            fields = {name: (det[name].dtype, det[name].asstr()[()] if is_text(det[name]) else det[name][()])
                      for name in det}
            metas = f["entry/data/metadata"]
            assert is_text(metas), "metadata is not a variable-length UTF-8 string"
            return [json.loads(m) for m in metas.asstr()[:]], fields
    with fits.open(path) as hdul:
        header = dict(hdul[0].header)
        if fmt == "fits-cube":
            return [json.loads(m) for m in hdul["FRAMES"].data["METADATA"]], header
        return [json.loads(header["METADATA"])], header


def declared(props):
    """The metadata keys the camera's properties give: whether the API says supported."""
    return {p["key"]: p.get("supported", True) for p in props.values() if p.get("key") in META_KEYS}


def supported(props, key):
    return declared(props).get(key, False)


def check_json(meta, props, serial, intensified):
    assert meta["serial_number"] == serial
    assert meta["camera_model"] == props["CAMERA.TYPE"]["value"]
    assert meta["head_model"] == props["MODEL"]["value"]
    assert meta["intensified"] is intensified
    for key, kind in META_KEYS.items():
        value = meta[key]
        if key == "temperature_c" and value is None and meta["temperature_status"] in NO_READING:
            continue  # the camera has not read its sensor yet: unknown, not 0
        if supported(props, key):
            assert value is not None, f"{key}: the camera has it, the metadata says null"
            assert isinstance(value, kind) or (kind is float and isinstance(value, int)), (key, value)
        else:
            assert value is None, f"{key}: the camera lacks it, the metadata says {value!r}"


def check_hdf5(fields, meta, props, serial):
    assert fields["serial_number"][1] == serial
    assert fields["description"][1] == props["CAMERA.TYPE"]["value"]
    assert fields["head_model"][1] == props["MODEL"]["value"]
    for name, (key, integer) in DETECTOR_NUMBERS.items():
        if key in META_KEYS and not supported(props, key):
            assert name not in fields, f"{name}: the camera lacks {key}"
            continue
        if key in META_KEYS or meta.get(key) is not None:
            assert name in fields, f"{name} is missing"
            integer = integer or META_KEYS.get(key) is int
            assert fields[name][0].kind == ("i" if integer else "f"), (name, fields[name][0])
            assert fields[name][1] == pytest.approx(meta[key]), name
    for name, key in DETECTOR_TEXTS.items():
        if key in META_KEYS and not supported(props, key):
            assert name not in fields, f"{name}: the camera lacks {key}"
        elif key in META_KEYS or meta.get(key):
            assert name in fields, f"{name} is missing"
            assert fields[name][1] == meta[key], name


def check_fits(header, meta, props, serial):
    assert header["CAMSERNO"] == serial
    assert header.get("HEADMOD") == props["MODEL"]["value"]
    for keyword, key in FITS_FEATURES.items():
        if key == "temperature_c" and meta[key] is None and meta["temperature_status"] in NO_READING:
            assert keyword not in header
            continue
        assert (keyword in header) == supported(props, key), f"{keyword}: supported is {supported(props, key)}"
        if keyword in header:
            assert header[keyword] == pytest.approx(meta[key]), keyword


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("family,serial,intensified", FAMILIES)
def test_metadata_is_true_to_the_camera(captures, family, serial, intensified, fmt):
    props, results, err = captures[family]
    if fmt not in results:
        pytest.skip("the HDF5 Blosc filter plugin is not installed (hdf5-filter-plugin-blosc-serial)")
    paths = results[fmt]
    if isinstance(paths, Exception):
        pytest.fail(f"the {fmt} capture failed: {paths!r}\n{err[-3000:]}")
    # The table must reach every metadata key, or the checks below prove nothing.
    assert set(declared(props)) == set(META_KEYS)
    assert paths, f"the {fmt} capture lists no file"
    metas = []
    for path in paths:
        frames, fields = read_metadata(fmt, path)
        metas += frames
        if fmt == "tiff":
            assert fields["Make"] == props["CAMERA.TYPE"]["value"]
            assert fields["Model"] == props["MODEL"]["value"]
        elif fmt.startswith("hdf5"):
            check_hdf5(fields, frames[0], props, serial)
        else:
            check_fits(fields, frames[0], props, serial)
    assert len(metas) == FRAMES
    for meta in metas:
        check_json(meta, props, serial, intensified)
