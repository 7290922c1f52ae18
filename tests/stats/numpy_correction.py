#!/usr/bin/python3
"""Flat-field and background correction by numpy, for the correction tests.

Reads a case file (JSON: the frame geometry, the sensor's background image,
the frames averaged into the dark and the flat field, the flat-field file and
the frames to correct with each choice of dark and flat) and writes the
corrected frames as numpy computes them, in float32 as the server does.
Exit code 77 when numpy is missing."""
import json
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)


def load(f, w, h):
    return np.fromfile(f, dtype="<u2", count=w * h).reshape(h, w)


def averaged(files, w, h):
    s = sum(load(f, w, h).astype(np.uint64) for f in files)
    return (s / len(files)).astype(np.float32)


def gains(flat):
    f64 = flat.astype(np.float64)
    mean = f64.mean()
    out = np.zeros(flat.shape, np.float32)
    ok = flat > 0
    out[ok] = (mean / f64[ok]).astype(np.float32)
    return out


def corrected(raw, dark, gain):
    v = raw.astype(np.float32)
    if dark is not None:
        v = v - dark
    if gain is not None:
        v = v * gain
    return np.clip(np.rint(v), 0, 65535).astype(np.uint16)


def main():
    with open(sys.argv[1]) as fh:
        c = json.load(fh)
    w, h, xs, ys = c["width"], c["height"], c["x_start"], c["y_start"]
    sw, sh = c["sensor_width"], c["sensor_height"]
    crop = lambda img: img[ys - 1:ys - 1 + h, xs - 1:xs - 1 + w]
    background = crop(load(c["background"], sw, sh)).astype(np.float32)
    dark_taken = averaged(c["dark_frames"], w, h)
    flat_taken = gains(averaged(c["flat_frames"], w, h) - dark_taken)
    # A flat of the whole sensor is normalised to its own mean, then cropped to the region.
    flat_file = crop(gains(load(c["flat_file"], sw, sh).astype(np.float32)))
    darks = {"none": None, "background": background, "taken": dark_taken}
    flats = {"none": None, "file": flat_file, "taken": flat_taken}
    out = []
    for step in c["steps"]:
        raw = load(step["frame"], w, h)
        out.append(corrected(raw, darks[step["dark"]], flats[step["flat"]]).ravel().tolist())
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
