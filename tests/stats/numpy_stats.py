#!/usr/bin/python3
"""Statistics of frames by numpy, for the statistics tests.

Reads a case file (JSON: frames with their geometry, pixel file and regions in
sensor pixels) and writes, per frame, the statistics of the whole frame and of
each region as numpy computes them from the same pixels. Exit code 77 when
numpy is missing."""
import json
import math
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)


def stats(v, xc, yc, saturation, one_line):
    """v: 2-D float64 pixels of the region; xc, yc: sensor centres of its columns and rows."""
    out = {"pixels": int(v.size)}
    if v.size == 0:
        return out
    total = v.sum()
    out["sum"] = int(v.astype(np.uint64).sum())
    out["mean"] = float(v.mean())
    out["min"] = int(v.min())
    out["max"] = int(v.max())
    r, c = np.unravel_index(int(np.argmax(v)), v.shape)
    out["max_x"] = float(xc[c])
    out["max_y"] = None if one_line else float(yc[r])
    out["std"] = float(v.std())
    out["saturated"] = int((v >= saturation).sum())
    if total == 0:
        for k in ("centroid_x", "centroid_y", "sigma_x", "sigma_y"):
            out[k] = None
        return out
    X, Y = np.meshgrid(xc, yc)
    cx = float((v * X).sum() / total)
    out["centroid_x"] = cx
    out["sigma_x"] = float(math.sqrt((v * (X - cx) ** 2).sum() / total))
    if one_line:
        out["centroid_y"] = out["sigma_y"] = None
    else:
        cy = float((v * Y).sum() / total)
        out["centroid_y"] = cy
        out["sigma_y"] = float(math.sqrt((v * (Y - cy) ** 2).sum() / total))
    return out


def frame_stats(f):
    w, h = f["width"], f["height"]
    px = np.fromfile(f["pixels"], dtype="<u2", count=w * h).reshape(h, w).astype(np.float64)
    xs, ys, hb, vb = f["x_start"], f["y_start"], f["hbin"], f["vbin"]
    one_line = h == 1
    # Sensor span of each binned pixel, and its centre.
    x_lo = xs + hb * np.arange(w)
    y_lo = ys + vb * np.arange(h)
    x_c = x_lo + (hb - 1) / 2.0
    y_c = y_lo + (vb - 1) / 2.0
    sat = f["saturation"]
    result = {"frame": stats(px, x_c, y_c, sat, one_line), "regions": []}
    for (x0, y0, x1, y1) in f["regions"]:
        cols = (x_lo >= x0) & (x_lo + hb - 1 <= x1)
        rows = np.ones(h, bool) if one_line else (y_lo >= y0) & (y_lo + vb - 1 <= y1)
        v = px[np.ix_(rows, cols)]
        result["regions"].append(stats(v, x_c[cols], y_c[rows], sat, one_line))
    return result


def main():
    with open(sys.argv[1]) as fh:
        case = json.load(fh)
    json.dump([frame_stats(f) for f in case["frames"]], sys.stdout)


if __name__ == "__main__":
    main()
