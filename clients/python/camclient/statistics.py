"""The server's statistics of every frame (STATS.ON 1), read by region name.

    from camclient.statistics import statistics
    s = statistics(cam)
    s["frame"]["sum"], s["beam"]["centroid_x"]

Positions are in sensor pixels; see docs/api.md, "Statistics"."""

import urllib.parse

# The order of the values of STATS.FRAME and STATS.R1 ... STATS.R8.
FIELDS = ("cover", "alarm", "pixels", "sum", "mean", "min", "max", "max_x", "max_y", "std",
          "centroid_x", "centroid_y", "sigma_x", "sigma_y", "saturated", "frame")


def region_names(camera):
    """"frame", then the names of the regions of STATS.REGIONS in their order."""
    text = camera.get("STATS.REGIONS") or ""
    return ["frame"] + [part.split()[0] for part in text.split(";") if part.strip()]


def statistics(camera):
    """The latest values of the whole frame and of each region, as
    {name: {field: value}}; a region without values yet is left out. Values
    a region does not have (it lies off the frame, no signal for a centroid)
    are None."""
    out = {}
    for k, name in enumerate(region_names(camera)[: 1 + 8]):
        values = camera.get("STATS.FRAME" if k == 0 else f"STATS.R{k}")
        if values:
            out[name] = dict(zip(FIELDS, values))
    return out


def history(camera, after=0, fields=None):
    """The statistics updates the server kept (the newest 3000, oldest first),
    or those after update `after` (the "last" of an earlier reply), as
    columns for a plot:

        h = history(cam, fields=["sum", "centroid_x"])
        h["time"]                      # ms since the epoch, one per update
        h["regions"]["beam"]["sum"]    # one value per update, None where absent
        h = history(cam, after=h["last"])   # what came since

    A page or script opened late so sees the last minutes without having
    watched them."""
    query = {"after": str(int(after))}
    if fields:
        query["fields"] = ",".join(fields)
    path = f"{camera._base}/statistics?" + urllib.parse.urlencode(query)
    return camera._http.get_json(path)


def from_header(header):
    """The statistics a frame-stream header carries (STATS.ON 1 when the
    frame was read), as {name: {field: value}} for "frame" and each region;
    {} for a frame without them. They are those of the frame's own pixels:

        for image, meta in reader:
            s = from_header(meta)
            s["beam"]["sum"]"""
    s = header.get("statistics") or {}
    fields = s.get("fields", FIELDS)
    return {r["name"]: dict(zip(fields, r["values"])) for r in s.get("regions", [])}
