"""The stream reader against a socket that speaks the wire format."""

import json
import uuid

import numpy as np
import pytest
import zmq

from camclient.stream import StreamError, StreamReader, decode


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
    ([json.dumps({"type": "frame", "version": 2}).encode()], "version"),
    ([header(1, 1), bytes(23)], "23 bytes"),
    ([header(1, 1)], "one part"),
    ([header(1, 1, pixel_type="float32"), bytes(24)], "uint16"),
])
def test_malformed_messages_are_refused(parts, why):
    with pytest.raises(StreamError, match=why):
        decode(parts)


def test_big_endian_pixels():
    _, _, image = decode([header(1, 1, w=2, h=1, byte_order="big"), b"\x01\x02\x00\x03"])
    assert image.tolist() == [[0x0102, 0x0003]]
