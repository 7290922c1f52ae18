"""hdf5-blosc files read back by readers that are not ours, through the
system's Blosc filter plugin: h5py and h5dump decode every frame bit-exactly
against the same frames as the frame stream sent them (uncompressed). And
the other way round: a stream with STREAM.CODEC blosc, decoded by the Python
client's stream reader from each frame's header alone, against the frames of
an uncompressed hdf5 file."""

import json
import shutil
import socket
import subprocess
import threading
import time
import urllib.request

import numpy as np
import pytest

from conftest import Server
from test_file_formats import CAMERA, SCALE, check_frames, files, run_frames, stamp

h5py = pytest.importorskip("h5py")
zmq = pytest.importorskip("zmq")
from camclient.stream import StreamReader  # noqa: E402 - needs zmq

BLOSC = 32001
NO_PLUGIN = "the HDF5 Blosc filter plugin is not installed (hdf5-filter-plugin-blosc-serial)"


# Frames written after the stream's first frame (fewer in sanitizer builds).
AFTER_FIRST = max(20, int(400 * SCALE))


def wait_until(done, what, server, timeout=120):
    end = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < end, f"no {what}:\n{server.err()}"
        time.sleep(0.02)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StreamFrames(threading.Thread):
    """Every frame the stream sends, by frame counter: its pixel bytes, as the
    Python client's stream reader decodes them by each frame's header."""

    def __init__(self, endpoint):
        super().__init__(daemon=True)
        self.endpoint = endpoint
        self.frames = {}
        self.codecs = set()
        self.error = None
        self.stopping = threading.Event()
        self.connected = threading.Event()

    def run(self):
        try:
            with StreamReader(self.endpoint, pattern="push", timeout_s=0.1) as reader:
                self.connected.set()
                while not self.stopping.is_set():
                    try:
                        image, head = reader.next()
                    except zmq.Again:
                        continue
                    assert head["version"] == (1 if head["codec"] == "none" else 2)
                    self.codecs.add(head["codec"])
                    self.frames[head["frame"]] = image.astype("<u2").tobytes()
        except BaseException as e:  # noqa: B036 - reported by the fixture
            self.error = e
        finally:
            self.connected.set()

    def stop(self):
        self.stopping.set()
        self.join()


def run_with_stream(tmp_path_factory, file_format, codec):
    """One run written in `file_format` with two compression threads, the
    frames the stream sent meanwhile (with `codec`), and /metrics after it."""
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    camera = dict(CAMERA, **{"FILE.FORMAT": f'"{file_format}"', "STREAM.ENDPOINT": f'"{endpoint}"',
                             "STREAM.CODEC": f'"{codec}"'})
    server = Server(tmp_path_factory.mktemp(file_format), server={"compression_threads": "2"}, camera=camera)
    stream = StreamFrames(endpoint)
    stream.start()
    try:
        cam = server.wait_online()
        # Frames made before the stream is bound and the reader connected are
        # lost to the stream (no worker), not a fault: the run goes on for
        # AFTER_FIRST frames after the first one the reader got.
        wait_until(lambda: stream.frames or stream.error, "a frame on the stream", server)
        target = int(cam["FRAMES.WRITTEN"]) + AFTER_FIRST
        wait_until(lambda: int(cam["FRAMES.WRITTEN"]) >= target, f"{target} frames written", server)
        run_frames(server, cam, 0)  # ends the run
        written = int(cam["FRAMES.WRITTEN"])
        with urllib.request.urlopen(server.url + "/metrics", timeout=10) as r:
            metrics = r.read().decode()
        (path,) = files(server, "*.h5")
        yield path, written, stream.frames, metrics
    finally:
        stream.stop()
        server.stop()
    assert stream.error is None, stream.error
    assert stream.codecs == {codec}


@pytest.fixture(scope="module")
def blosc_run(tmp_path_factory):
    yield from run_with_stream(tmp_path_factory, "hdf5-blosc", "none")


@pytest.fixture(scope="module")
def python_blosc():
    pytest.importorskip("blosc", reason="python3-blosc is not installed")


@pytest.fixture(scope="module")
def blosc_stream_run(tmp_path_factory, python_blosc):
    yield from run_with_stream(tmp_path_factory, "hdf5", "blosc")


def assert_same_as_stream(frames, counters, sent):
    """Frames of the file that the stream sent too, checked byte for byte;
    nearly all of those from the stream's first frame on were sent (the
    stream may lose a few)."""
    same = 0
    for image, counter in zip(frames, counters):
        if int(counter) in sent:
            assert image.astype("<u2").tobytes() == sent[int(counter)], f"frame {counter} differs"
            same += 1
    since_first = sum(1 for c in counters if int(c) >= min(sent))
    assert since_first >= AFTER_FIRST and same >= since_first // 2, f"{same} of {since_first} frames were on the stream"


def test_h5py_decodes_every_frame_bit_exactly_with_its_metadata(blosc_run):
    if not h5py.h5z.filter_avail(BLOSC):
        pytest.skip(NO_PLUGIN)
    path, written, sent, metrics = blosc_run
    with h5py.File(path, "r") as f:
        assert f["entry"].attrs["complete"] == 1
        data = f["entry/data/data"]
        assert data.dtype == np.uint16 and data.shape == (written, 48, 64) and data.chunks == (1, 48, 64)
        plist = data.id.get_create_plist()
        assert plist.get_nfilters() == 1 and plist.get_filter(0)[0] == BLOSC
        frames = data[:]
        counters = f["entry/data/frame_counter"][:]
        meta = [json.loads(m) for m in f["entry/data/metadata"].asstr()[:]]
        check_frames(counters, [stamp(d) for d in frames], meta)
        # The run's ratio: raw pixel bytes over the chunks stored.
        stored = sum(data.id.get_chunk_info(i).size for i in range(data.id.get_num_chunks()))
        assert data.attrs["compression_ratio"] == pytest.approx(frames.nbytes / stored)
    assert_same_as_stream(frames, counters, sent)
    totals = {line.split()[0]: float(line.split()[1]) for line in metrics.splitlines()
              if line.startswith("camserver_compression_")}
    assert totals["camserver_compression_in_bytes_total"] == frames.nbytes
    assert totals["camserver_compression_out_bytes_total"] == stored


def test_h5dump_decodes_every_frame_bit_exactly(blosc_run, tmp_path):
    if not shutil.which("h5dump"):
        pytest.skip("h5dump is not installed (hdf5-tools)")
    if not h5py.h5z.filter_avail(BLOSC):
        pytest.skip(NO_PLUGIN)
    path, written, sent, _ = blosc_run
    out = tmp_path / "data.bin"
    subprocess.run(["h5dump", "-d", "/entry/data/data", "-b", "LE", "-o", str(out), str(path)], check=True,
                   capture_output=True, timeout=60)
    frames = np.frombuffer(out.read_bytes(), dtype="<u2").reshape(-1, 48, 64)
    assert frames.shape[0] == written
    with h5py.File(path, "r") as f:
        counters = f["entry/data/frame_counter"][:]
    assert all(stamp(d) is not None for d in frames)
    assert_same_as_stream(frames, counters, sent)


def test_a_compressed_stream_decodes_by_its_headers_bit_exactly(blosc_stream_run):
    path, written, sent, _ = blosc_stream_run
    with h5py.File(path, "r") as f:
        frames = f["entry/data/data"][:]
        counters = f["entry/data/frame_counter"][:]
    assert len(frames) == written
    assert_same_as_stream(frames, counters, sent)
    # Each streamed frame is one the camera made: its stamp is whole, and
    # the stamps rise with the frame counter.
    stamps = [stamp(np.frombuffer(sent[c], dtype="<u2")) for c in sorted(sent)]
    assert None not in stamps and stamps == sorted(stamps)
