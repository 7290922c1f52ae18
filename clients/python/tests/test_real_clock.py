"""The client against a server on the real-time clock, as a scientist runs it:
an idle camera, whose event stream is quiet between heartbeats, and a region
moved in one write while the camera acquires."""

import json
import time
import urllib.request

import pytest

from camclient import Camera


@pytest.fixture(scope="module")
def real_server(tmp_path_factory):
    from conftest import Server, stop_servers

    s = Server(tmp_path_factory.mktemp("realclock"),
               camera={"START": "0", "EXPOSURE": "0.01", "X.START": "1", "X.END": "200",
                       "Y.START": "1", "Y.END": "100"},
               env={"VAROX_CLOCK_SCALE": "1"})
    try:
        s.wait_online(image=False)
        yield s
    finally:
        stop_servers([s])


def server_reply_time(server, cam, name, value):
    """How long the server takes to put a request in force, seen on a raw
    event stream: from the write's event to the event of the value asked for
    (server times; the value's event may come first). A value event of an
    earlier request still being put in force is not the answer; a request
    withdrawn because it came while the camera was busy with an earlier one
    is written again."""
    with cam.events() as stream:
        for _ in range(3):
            times = put_and_time(server, stream, name, value)
            if times is not None:
                return iso_seconds(times["value"]) - iso_seconds(times["write"])
    raise AssertionError(f"the server withdrew {name} = {value} three times")


def put_and_time(server, stream, name, value):
    """Writes the request; the server times of its write and value events, or
    None when it was withdrawn."""
    req = urllib.request.Request(f"{server.url}/api/locations/CAM1/properties/{name}",
                                 data=json.dumps({"value": value}).encode(), method="PUT",
                                 headers={"Content-Type": "application/json",
                                          "Authorization": f"Bearer {server_token(server)}"})
    urllib.request.urlopen(req, timeout=30).read()
    times = {}
    while "value" not in times or "write" not in times:
        ev = stream.next(timeout=30)
        assert ev is not None, "the server did not answer the write"
        if ev.get("name") != name:
            continue
        if ev.type == "write" and ev.get("requested") == pytest.approx(value, rel=1e-3):
            times.setdefault("write", ev.get("time"))
        elif ev.type == "value" and ev.get("value") == pytest.approx(value, rel=1e-3):
            times.setdefault("value", ev.get("time"))
        elif ev.type == "withdrawn" and "write" in times:
            return None
    return times


def server_token(server):
    return (server.dir / "token").read_text().strip()


def iso_seconds(text):
    from datetime import datetime

    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def test_closing_a_silent_event_stream_ends_its_reader_at_once():
    """A server that sends the stream's head and then nothing (a camera with
    nothing to say between heartbeats): close() must wake the reading thread
    itself instead of waiting for the next line."""
    import socket
    import threading

    from camclient._http import Http
    from camclient.events import EventStream

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    held = []

    def serve():
        conn, _ = listener.accept()
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")
        held.append(conn)  # kept open and silent until the test ends

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        stream = EventStream(Http(f"http://127.0.0.1:{listener.getsockname()[1]}"), "/events", reconnect=False)
        stream.close()
        assert not stream._thread.is_alive(), "close() gave up waiting for the reading thread"
    finally:
        t.join(5)
        for c in held:
            c.close()
        listener.close()


def timed_set(cam, value, previous):
    """How long cam.set() takes. The exposure setter withdraws whatever request
    is pending once it has stored the camera's value, so a set written the
    moment the previous one was answered may land in that gap and come back
    withdrawn, the previous value kept; it is asked again then."""
    from camclient.errors import Withdrawn

    for _ in range(3):
        t0 = time.monotonic()
        try:
            assert cam.set("EXPOSURE", value) == pytest.approx(value, rel=1e-3)
            return time.monotonic() - t0
        except Withdrawn as e:
            if e.value != pytest.approx(previous, rel=1e-3):
                raise
    raise AssertionError(f"EXPOSURE = {value} withdrawn three times")


def test_set_on_an_idle_camera_takes_as_long_as_the_server(real_server):
    cam = real_server.camera()
    # The server's own time for the same kind of request, in the same state.
    reference = max(server_reply_time(real_server, cam, "EXPOSURE", v) for v in (0.03, 0.01))
    worst = 0.0
    previous = 0.01
    for v in (0.02, 0.01):
        worst = max(worst, timed_set(cam, v, previous))
        previous = v
    # An update period plus what the client adds; a client waiting out its
    # event stream's close shows up as seconds beyond the server's time.
    period = 1.0
    assert worst < 2 * max(reference, period) + 1.0, (worst, reference)


def test_region_moved_right_and_left_in_one_write_is_the_one_asked_for(real_server):
    cam = real_server.camera()
    cam.set("START", 1)
    try:
        moves = [(301, 400, 1, 100), (1, 150, 51, 120), (400, 512, 300, 512), (1, 64, 1, 32), (301, 400, 1, 100)]
        for region in moves:
            assert cam.region(*region) == region
            x0, x1, y0, y1 = region
            for _, meta in cam.frames(2):
                pass  # the second new image is read out after the change
            assert (meta["width"], meta["height"]) == (x1 - x0 + 1, y1 - y0 + 1), region
            got = {n: cam.info(n) for n in ("X.START", "X.END", "Y.START", "Y.END")}
            assert [(p.value, p.requested) for p in got.values()] == [(v, v) for v in region]
    finally:
        cam.set("START", 0)


def test_several_properties_are_refused_together(real_server):
    from camclient import CameraError

    cam = real_server.camera()
    before = cam.region(1, 200, 1, 100)
    with pytest.raises(CameraError) as e:
        cam.set_many({"X.START": 10, "X.END": 100000})
    assert "X.END" in e.value.message and "nothing written" in e.value.message
    assert (cam["X.START"], cam["X.END"]) == before[:2]
    assert cam.info("X.START").requested == before[0]
