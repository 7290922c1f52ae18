"""Reader of a camera location's frame stream (ZeroMQ, see docs/stream.md).

    from camclient.stream import StreamReader
    with StreamReader("tcp://127.0.0.1:5555", pattern="push") as reader:
        for image, meta in reader:
            ...

Each frame comes as a numpy array of shape (height, width) and its header (a
dict; the whole metadata is under "meta"). The reader checks continuity:
`gaps` counts frames missing between consecutive indices of a run (frames
lost, or taken by another worker with "push"), `series` holds the
series-start and series-end messages seen.
"""

import json

import numpy as np
import zmq

FORMAT_VERSION = 1


class StreamError(Exception):
    """A message that does not follow the wire format."""


def decode(parts):
    """(kind, header, image or None) of one multipart message."""
    try:
        header = json.loads(parts[0].decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise StreamError(f"header is not JSON: {e}") from e
    if not isinstance(header, dict) or "type" not in header:
        raise StreamError("header has no type")
    if header.get("version") != FORMAT_VERSION:
        raise StreamError(f"unknown format version {header.get('version')!r}")
    if header["type"] != "frame":
        return header["type"], header, None
    width, height = int(header["width"]), int(header["height"])
    if header.get("pixel_type") != "uint16" or len(parts) != 2:
        raise StreamError("a frame is a header and one part of uint16 pixels")
    if len(parts[1]) != width * height * 2:
        raise StreamError(f"pixel part has {len(parts[1])} bytes, not {width * height * 2}")
    dtype = np.dtype("<u2" if header.get("byte_order", "little") == "little" else ">u2")
    image = np.frombuffer(parts[1], dtype=dtype).reshape(height, width)
    return "frame", header, image


class StreamReader:
    """Connects to `endpoint` as a PULL ("push") or SUB ("pub") socket."""

    def __init__(self, endpoint, pattern="push", timeout_s=None, context=None):
        if pattern not in ("push", "pub"):
            raise ValueError("pattern is push or pub")
        self._own_context = context is None
        self._ctx = context or zmq.Context()
        self._sock = self._ctx.socket(zmq.PULL if pattern == "push" else zmq.SUB)
        if pattern == "pub":
            self._sock.setsockopt(zmq.SUBSCRIBE, b"")
        self._sock.setsockopt(zmq.LINGER, 0)
        if timeout_s is not None:
            self._sock.setsockopt(zmq.RCVTIMEO, int(timeout_s * 1000))
        self._sock.connect(endpoint)
        self.gaps = 0          # frames missing between consecutive indices of a run
        self.frames = 0        # frames received
        self.series = []       # series-start and series-end headers
        self._last = None      # (run, index) of the last frame

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._sock.close()
        if self._own_context:
            self._ctx.term()

    def _note(self, header):
        run, index = header["run"], header["index"]
        if self._last is not None and self._last[0] == run and index > self._last[1] + 1:
            self.gaps += index - self._last[1] - 1
        self._last = (run, index)
        self.frames += 1

    def next(self):
        """The next (image, header); raises zmq.Again on a time-out."""
        while True:
            kind, header, image = decode(self._sock.recv_multipart(copy=True))
            if kind == "frame":
                self._note(header)
                return image, header
            if kind in ("series-start", "series-end"):
                self.series.append(header)
            # other kinds: newer messages of the same version, skipped

    def __iter__(self):
        while True:
            try:
                yield self.next()
            except zmq.Again:
                return
