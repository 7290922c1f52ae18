"""The server's statistics of every frame (STATS.ON 1), read by region name.

    from camclient.statistics import statistics
    s = statistics(cam)
    s["frame"]["sum"], s["beam"]["centroid_x"]

Positions are in sensor pixels; see docs/api.md, "Statistics"."""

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
