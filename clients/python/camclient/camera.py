"""One camera location of a camera server."""

import math
import json
import time

from ._http import Http, segment
from .errors import CameraError, NotFound, WaitTimeout, Withdrawn
from .events import EventStream


class Property:
    """A property as the server describes it (a snapshot, not live)."""

    __slots__ = ("name", "description", "kind", "value", "requested", "min", "max", "writable")

    def __init__(self, obj):
        self.name = obj.get("name")
        self.description = obj.get("description", "")
        self.kind = obj.get("kind", "")
        self.value = obj.get("value")
        self.requested = obj.get("requested")
        self.min = obj.get("min")
        self.max = obj.get("max")
        self.writable = bool(obj.get("writable", False))

    @property
    def is_camera_parameter(self):
        """Writes to it are requests that the camera applies between images."""
        return self.requested is not None and self.kind.startswith("cam_param") and self.writable

    def __repr__(self):
        extra = "" if self.requested is None else f", requested={self.requested!r}"
        return f"Property({self.name!r}, {self.kind}, value={self.value!r}{extra})"


def _same(a, b):
    """Whether two property values are equal (floats as the server stores them, 32 bit)."""
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, float) or isinstance(b, float):
            return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-12)
        return a == b
    return a == b


def _header_value(text):
    try:
        return int(text)
    except ValueError:
        return text


def image_metadata(headers):
    """The X-... headers of an image reply as a dict (numbers as int)."""
    meta = {}
    for k, v in headers.items():
        if k.startswith("x-"):
            meta[k[2:].replace("-", "_")] = _header_value(v)
    return meta


class Camera:
    """A camera location: ``Camera("http://127.0.0.1:8801", "CAM1", token=...)``.

    Reads never send the token; writes (``set``, ``trigger``, ``capture``) do.
    Every refusal of the server is raised as a CameraError with its message.
    """

    def __init__(self, url, location, token=None, timeout=10.0):
        self.location = location
        self._http = Http(url, token, timeout)
        self._base = f"/api/locations/{segment(location)}"

    @property
    def url(self):
        return self._http.url

    def __repr__(self):
        return f"Camera({self.url!r}, {self.location!r})"

    # ---- properties ----

    def _prop_path(self, name):
        return f"{self._base}/properties/{segment(name)}"

    def info(self, name):
        """The property object (value, requested value, bounds, kind, description)."""
        return Property(self._http.get_json(self._prop_path(name)))

    def get(self, name):
        """The value in force."""
        return self.info(name).value

    def __getitem__(self, name):
        return self.get(name)

    def __setitem__(self, name, value):
        self.set(name, value)

    def properties(self):
        """Every property of the location, by name, in the server's order."""
        return {p["name"]: Property(p) for p in self._http.get_json(f"{self._base}/properties")}

    @property
    def online(self):
        for loc in self._http.get_json("/api/locations"):
            if loc.get("name") == self.location:
                return bool(loc.get("online"))
        raise NotFound(f"no location {self.location}", 404)

    def set(self, name, value, wait=True, timeout=30.0):
        """Writes a property and returns the value in force.

        A camera parameter takes the value as its request; with ``wait`` the
        call returns once the camera has put it in force (the value it really
        uses, e.g. an exposure rounded to the camera's clock) and raises
        Withdrawn, carrying the location's reason, when the camera refuses it.
        Without ``wait`` the property object of the reply is returned.
        """
        if isinstance(value, tuple):
            value = list(value)
        if not wait:
            return Property(self._http.request("PUT", self._prop_path(name), {"value": value}).json())
        # Listen before writing, so that the camera's answer cannot be missed.
        try:
            stream = self.events()
        except CameraError as e:
            if e.status != 503 or "event clients" not in e.message:
                raise
            return self._set_polling(name, value, timeout)  # every event-stream place is taken
        with stream:
            reply = Property(self._http.request("PUT", self._prop_path(name), {"value": value}).json())
            if reply.requested is None:
                return reply.value  # not a camera parameter: in force at once
            return self._await_answer(stream, value, reply, timeout)

    def _set_polling(self, name, value, timeout):
        """set() without the event stream: reads the property until the request
        is settled; the reason of a withdrawal is the first error or warning
        the location printed since the write."""
        lines = self._http.get_json(f"{self._base}/log")
        reply = Property(self._http.request("PUT", self._prop_path(name), {"value": value}).json())
        if reply.requested is None:
            return reply.value
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            p = self.info(name)
            if _same(p.requested, p.value):
                if _same(p.value, reply.requested):
                    return p.value
                printed = [l["text"] for l in self.log(after=lines["last"]) if l["level"] in ("error", "warning")]
                raise Withdrawn(name, reply.requested, p.value, printed[0] if printed else "")
            time.sleep(0.05)
        raise WaitTimeout(f"{name}: the camera did not answer the request {reply.requested!r} within {timeout} s", 0)

    def set_many(self, values, wait=True, timeout=30.0):
        """Writes several properties in one request and returns their values in force.

        ``values`` maps names to values. The server checks every value first
        and writes none when one is refused (CameraError naming each refusal);
        otherwise the camera applies the requests together, in one settings
        cycle. With ``wait`` the call returns a dict of the values in force
        once the camera has answered every request (Withdrawn for the first
        it refused); without it, a dict of the property objects of the reply.
        """
        values = {k: list(v) if isinstance(v, tuple) else v for k, v in values.items()}
        if not values:
            raise ValueError("set_many needs at least one property")
        path = f"{self._base}/properties"
        if not wait:
            return {p["name"]: Property(p) for p in self._http.request("PATCH", path, values).json()}
        with self.events() as stream:
            replies = [Property(p) for p in self._http.request("PATCH", path, values).json()]
            result = {r.name: r.value for r in replies if r.requested is None}
            waiting = {r.name: r for r in replies if r.requested is not None}
            result.update(self._await_answers(stream, values, waiting, timeout))
        return {name: result[name] for name in values if name in result}

    def region(self, x0, x1, y0, y1, wait=True, timeout=30.0):
        """Sets the readout region (first and last column, first and last row,
        1-based and inclusive) in one write, so that the camera never applies
        part of it; returns the region in force as (x0, x1, y0, y1)."""
        names = ("X.START", "X.END", "Y.START", "Y.END")
        got = self.set_many(dict(zip(names, (int(x0), int(x1), int(y0), int(y1)))), wait=wait, timeout=timeout)
        return tuple(got[n].value if isinstance(got[n], Property) else got[n] for n in names)

    def _await_answer(self, stream, sent, reply, timeout):
        """The camera's answer to a request: the value put in force, or its withdrawal."""
        return self._await_answers(stream, {reply.name: sent}, {reply.name: reply}, timeout)[reply.name]

    def _await_answers(self, stream, sent, replies, timeout):
        """The camera's answers to requests (name -> reply property): the values
        put in force by name, or Withdrawn for the first it refused."""
        deadline = time.monotonic() + timeout
        seen_write = set()
        answers = {}
        while len(answers) < len(replies):
            left = deadline - time.monotonic()
            ev = stream.next(timeout=left) if left > 0 else None
            if ev is None:
                open_ = [f"{n} {r.requested!r}" for n, r in replies.items() if n not in answers]
                raise WaitTimeout(f"the camera did not answer the request {', '.join(open_)} within {timeout} s", 0)
            name = ev.get("name")
            reply = replies.get(name)
            if reply is None or name in answers:
                continue
            ours = _same(ev.get("requested"), sent[name]) or _same(ev.get("requested"), reply.requested)
            if ev.type == "write" and ours:
                seen_write.add(name)
            elif ev.type == "withdrawn" and (ours or ev.get("requested") is None):
                raise Withdrawn(name, reply.requested, ev.get("value"), ev.get("reason", ""))
            elif ev.type == "value" and (name in seen_write or _same(ev.get("value"), reply.requested)):
                # The value event may overtake the write's own event: the camera
                # applies requests on its own threads.
                answers[name] = ev.get("value")
        return answers

    # ---- images ----

    def _image(self, after=None, timeout=None):
        path = f"{self._base}/image?format=raw"
        if after is not None:
            path += f"&after={int(after)}"
        r = self._http.request("GET", path, timeout=timeout)
        if r.status == 204:
            return None, {"seq": _header_value(r.headers.get("x-seq", "0"))}
        import numpy as np  # only image calls need numpy

        meta = image_metadata(r.headers)
        w, h = meta.get("width"), meta.get("height")
        if not isinstance(w, int) or not isinstance(h, int) or w * h * 2 != len(r.body):
            raise CameraError("the image reply does not match its size headers")
        pixels = np.frombuffer(r.body, dtype="<u2").astype(np.uint16).reshape(h, w)
        return pixels, meta

    def snap(self):
        """The newest image: (numpy uint16 array of height x width, metadata dict)."""
        pixels, meta = self._image()
        return pixels, meta

    def frames(self, n=None, timeout=10.0):
        """The next `n` images published after this call (forever when n is
        None), as an iterator of (pixels, metadata). ``metadata["skipped"]``
        counts the images published since the previous one that this reader
        did not get (it was slower than the camera). Raises WaitTimeout when no
        image comes for `timeout` seconds."""
        try:
            seq = self._image()[1]["seq"]
        except CameraError as e:
            if e.status != 503:
                raise
            seq = 0  # nothing published yet
        return self._frames_after(seq, n, timeout)

    def _frames_after(self, seq, n, timeout):
        got = 0
        while n is None or got < n:
            pixels, meta = self._next_image(seq, timeout)
            meta["skipped"] = max(meta["seq"] - seq - 1, 0)
            seq = meta["seq"]
            got += 1
            yield pixels, meta

    def _next_image(self, seq, timeout):
        deadline = time.monotonic() + timeout
        while True:
            t0 = time.monotonic()
            pixels, meta = self._image(after=seq, timeout=timeout + 5)
            if pixels is not None:
                return pixels, meta
            if time.monotonic() > deadline:
                raise WaitTimeout(f"{self.location}: no new image within {timeout} s", 0)
            if time.monotonic() - t0 < 0.05:
                time.sleep(0.05)  # the server had no free waiting place

    # ---- files ----

    def capture(self, n, format=None, timeout=600.0, progress=None):
        """Asks the server to write the next `n` frames to files and waits
        until the capture is complete: every consumer has finished with its
        frames and every file has its final name (acquisition stops then).
        `format` sets the file format first (FILE.FORMAT, e.g. "tiff");
        `progress(written, n)` is called as frames are written. Returns the
        capture's ledger (CAPTURE.LEDGER) as a dict: "run", "frames_acquired",
        "frames_written", "frames_dropped", "file_errors", "frames_streamed",
        "frames_lost", "consumers" (per consumer) and "files" (final names)."""
        if n < 1:
            raise ValueError("capture needs at least one frame")
        props = self.properties()
        if "CAPTURE.COUNT" not in props:
            raise CameraError(f"{self.location} cannot capture (no CAPTURE.COUNT property)")
        if format is not None:
            self.set("FILE.FORMAT", format)
        written_before = props["FRAMES.WRITTEN"].value if "FRAMES.WRITTEN" in props else None
        deadline = time.monotonic() + timeout
        with self.events() as stream:
            self.set("CAPTURE.COUNT", int(n))
            seen_write = False
            while True:
                left = deadline - time.monotonic()
                ev = stream.next(timeout=left) if left > 0 else None
                if ev is None:
                    raise WaitTimeout(f"{self.location}: the capture of {n} frames did not end within {timeout} s", 0)
                name = ev.get("name")
                if ev.type == "missed":
                    # Events were lost: the capture's end may be among them.
                    # The write above has already reset CAPTURE.DONE to 0.
                    if self.get("CAPTURE.DONE") == 1:
                        break
                    continue
                if ev.type == "write" and name == "CAPTURE.COUNT":
                    seen_write = True
                elif not seen_write or ev.type != "value":
                    continue
                elif name == "FRAMES.WRITTEN" and progress is not None and written_before is not None:
                    progress(min(ev.get("value", 0) - written_before, n), n)
                elif name == "CAPTURE.DONE" and ev.get("value") == 1:
                    break
        # The ledger is in place before CAPTURE.DONE reads 1.
        return json.loads(self.get("CAPTURE.LEDGER"))

    # ---- events, log, trigger ----

    def events(self, last_event_id=None, reconnect=True):
        """The location's event stream (an EventStream: iterate over it, close it)."""
        return EventStream(self._http, f"{self._base}/events", last_event_id, reconnect)

    def log(self, after=0):
        """The lines the location printed after number `after` (the server keeps
        the latest few hundred): dicts with seq, time (UTC, ISO 8601), level
        (error, warning, info) and text."""
        return self._http.get_json(f"{self._base}/log?after={int(after)}")["lines"]

    def trigger(self):
        """Fires a software trigger (the server supports it with the camera simulator)."""
        self._http.request("POST", f"{self._base}/trigger", body=None)
