"""The stream reader against a socket that speaks the wire format."""

import json
import sys
import uuid

import numpy as np
import pytest
import zmq

from camclient.stream import CodecMissing, StreamError, StreamReader, decode


def header(run, index, w=4, h=3, **extra):
    d = {"type": "frame", "version": 1, "location": "CAM", "run": run, "index": index, "frame": index,
         "width": w, "height": h, "pixel_type": "uint16", "byte_order": "little", "meta": {}}
    d.update(extra)
    return json.dumps(d).encode()


@pytest.fixture
def sender():
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUSH)
    endpoint = f"inproc://{uuid.uuid4()}"
    sock.bind(endpoint)
    yield ctx, sock, endpoint
    sock.close(0)
    ctx.term()


def test_frames_series_and_gaps(sender):
    ctx, sock, endpoint = sender
    reader = StreamReader(endpoint, timeout_s=0.5, context=ctx)
    sock.send(json.dumps({"type": "series-start", "version": 1, "run": 1}).encode())
    for index in (1, 2, 5, 6):  # 3 and 4 missing
        px = (np.arange(12, dtype="<u2") + index).tobytes()
        sock.send_multipart([header(1, index), px])
    sock.send(json.dumps({"type": "something-new", "version": 1}).encode())
    sock.send_multipart([header(2, 1), bytes(24)])  # a new run starts again at 1: no gap
    sock.send(json.dumps({"type": "series-end", "version": 1, "run": 2, "frames": 1}).encode())
    got = list(reader)
    reader.close()
    assert [m["index"] for _, m in got] == [1, 2, 5, 6, 1]
    image, meta = got[2]
    assert image.shape == (3, 4) and image.dtype == np.uint16
    assert image[0, 0] == 5 and image[2, 3] == 16
    assert reader.gaps == 2
    assert [s["type"] for s in reader.series] == ["series-start", "series-end"]


@pytest.mark.parametrize("parts, why", [
    ([b"not json"], "not JSON"),
    ([json.dumps({"type": "frame", "version": 3}).encode()], "version"),
    ([header(1, 1, codec="zstd", version=2), bytes(24)], "unknown codec 'zstd'"),
    ([header(1, 1), bytes(23)], "23 bytes"),
    ([header(1, 1)], "one part"),
    ([header(1, 1, pixel_type="float32"), bytes(24)], "uint16"),
    ([header(1, 1, w=-2, h=-2), bytes(8)], "negative image size"),
    ([json.dumps({"type": "frame", "version": 1}).encode(), b""], "no image size"),
])
def test_malformed_messages_are_refused(parts, why):
    with pytest.raises(StreamError, match=why):
        decode(parts)


def test_big_endian_pixels():
    _, _, image = decode([header(1, 1, w=2, h=1, byte_order="big"), b"\x01\x02\x00\x03"])
    assert image.tolist() == [[0x0102, 0x0003]]


def blosc_frame(pixels, **extra):
    """A frame message as the server sends it with STREAM.CODEC blosc."""
    blosc = pytest.importorskip("blosc", reason="python3-blosc is not installed")
    h, w = pixels.shape
    part = blosc.compress(pixels.astype("<u2").tobytes(), typesize=2, shuffle=blosc.BITSHUFFLE, cname="lz4")
    return [header(1, 1, w=w, h=h, version=2, codec="blosc", **extra), part]


@pytest.mark.parametrize("pixels", [
    np.arange(64 * 48, dtype=np.uint16).reshape(48, 64) * 37,   # every bit plane in use
    np.full((512, 1), 500, dtype=np.uint16),                     # a flat spectrum: a tiny buffer
    np.random.default_rng(1).integers(0, 65536, (7, 13), dtype=np.uint16),  # odd size, random
], ids=["ramp", "flat", "random"])
def test_blosc_frames_decode_bit_exactly_by_their_header(pixels):
    kind, head, image = decode(blosc_frame(pixels))
    assert kind == "frame" and head["codec"] == "blosc"
    assert image.dtype == np.uint16 and image.shape == pixels.shape
    assert np.array_equal(image, pixels)


def test_reader_takes_compressed_and_plain_frames_of_one_stream(sender):
    ctx, sock, endpoint = sender
    reader = StreamReader(endpoint, timeout_s=0.5, context=ctx)
    pixels = (np.arange(12, dtype=np.uint16) * 4099).reshape(3, 4)
    sock.send_multipart(blosc_frame(pixels))
    sock.send_multipart([header(1, 2), pixels.astype("<u2").tobytes()])
    got = list(reader)
    reader.close()
    assert [m["index"] for _, m in got] == [1, 2]
    assert all(np.array_equal(image, pixels) for image, _ in got)
    assert reader.gaps == 0


@pytest.mark.parametrize("damage, why", [
    (lambda c: c[:-3], "no Blosc buffer"),                                 # truncated
    (lambda c: b"\x02\x01" + b"\xff" * (len(c) - 2), "no Blosc buffer"),  # header destroyed
    (lambda c: c[:10], "no Blosc buffer"),                                 # shorter than a header
    (lambda c: b"", "no Blosc buffer"),
])
def test_damaged_blosc_parts_are_refused(damage, why):
    parts = blosc_frame(np.arange(48 * 64, dtype=np.uint16).reshape(48, 64))
    with pytest.raises(StreamError, match=why):
        decode([parts[0], damage(parts[1])])


def test_blosc_part_of_another_size_is_refused():
    parts = blosc_frame(np.zeros((4, 4), dtype=np.uint16))
    head = json.loads(parts[0])
    head["width"] = 5  # the header says 40 bytes, the buffer holds 32
    with pytest.raises(StreamError, match="Blosc buffer of 40 bytes"):
        decode([json.dumps(head).encode(), parts[1]])


def test_missing_blosc_module_is_named(monkeypatch):
    parts = blosc_frame(np.zeros((2, 2), dtype=np.uint16))
    monkeypatch.setitem(sys.modules, "blosc", None)  # import blosc now fails
    with pytest.raises(CodecMissing, match="python3-blosc"):
        decode(parts)
    # Frames that are not compressed need no module.
    assert decode([header(1, 1, w=2, h=1), bytes(4)])[2].tolist() == [[0, 0]]
