"""Reader of a camera location's frame stream (ZeroMQ, see docs/stream.md).

    from camclient.stream import StreamReader
    with StreamReader("tcp://127.0.0.1:5555", pattern="push") as reader:
        for image, meta in reader:
            ...

Each frame comes as a numpy array of shape (height, width) and its header (a
dict; the whole metadata is under "meta"), decoded by the header alone:
frames with "codec" "blosc" (STREAM.CODEC blosc, format version 2) are
decompressed with the Python module blosc (Debian: python3-blosc), needed
only once such a frame arrives. The reader checks continuity:
`gaps` counts frames missing between consecutive indices of a run (frames
lost, or taken by another worker with "push"), `series` holds the
series-start and series-end messages seen.
"""

import json

import numpy as np
import zmq

FORMAT_VERSIONS = (1, 2)  # 2: frames whose pixel part is compressed
BLOSC_HEADER_BYTES = 16  # the smallest Blosc buffer: its header


class StreamError(Exception):
    """A message that does not follow the wire format."""


class CodecMissing(StreamError):
    """A frame compressed with a codec whose Python module is not installed."""


def _blosc():
    try:
        import blosc
    except ImportError as e:
        raise CodecMissing("the frame is compressed with blosc, but the Python module blosc is missing "
                           "(Debian: apt install python3-blosc)") from e
    return blosc


def _unblosc(data, size):
    """The `size` bytes a Blosc buffer holds; refuses any other buffer before
    decompressing it, so a damaged header cannot make it allocate more."""
    blosc = _blosc()
    try:
        if len(data) < BLOSC_HEADER_BYTES or not blosc.cbuffer_validate(data) or blosc.get_cbuffer_sizes(data)[0] != size:
            raise StreamError(f"pixel part is no Blosc buffer of {size} bytes")
        raw = blosc.decompress(data)
    except blosc.blosc_extension.error as e:
        raise StreamError(f"pixel part does not decompress: {e}") from e
    if len(raw) != size:
        raise StreamError(f"pixel part decompresses to {len(raw)} bytes, not {size}")
    return raw


# How each codec's pixel part turns into `size` bytes of pixels.
CODECS = {
    "none": lambda data, size: data,
    "blosc": _unblosc,
}


def decode(parts):
    """(kind, header, image or None) of one multipart message."""
    try:
        header = json.loads(parts[0].decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise StreamError(f"header is not JSON: {e}") from e
    if not isinstance(header, dict) or "type" not in header:
        raise StreamError("header has no type")
    if header.get("version") not in FORMAT_VERSIONS:
        raise StreamError(f"unknown format version {header.get('version')!r}")
    if header["type"] != "frame":
        return header["type"], header, None
    try:
        width, height = int(header["width"]), int(header["height"])
    except (KeyError, TypeError, ValueError) as e:
        raise StreamError(f"frame header has no image size: {e!r}") from e
    if width < 0 or height < 0:
        raise StreamError(f"frame header has a negative image size {width} x {height}")
    if header.get("pixel_type") != "uint16" or len(parts) != 2:
        raise StreamError("a frame is a header and one part of uint16 pixels")
    codec = header.get("codec", "none")
    if codec not in CODECS:
        raise StreamError(f"unknown codec {codec!r}")
    size = width * height * 2
    data = CODECS[codec](parts[1], size)
    if len(data) != size:
        raise StreamError(f"pixel part has {len(data)} bytes, not {size}")
    dtype = np.dtype("<u2" if header.get("byte_order", "little") == "little" else ">u2")
    image = np.frombuffer(data, dtype=dtype).reshape(height, width)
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
