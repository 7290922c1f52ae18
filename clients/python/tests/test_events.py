"""Set-and-wait, withdrawals with their reason, the event stream and the log."""

import http.client
import time

import pytest

from camclient import CameraError, Withdrawn

# The simulated exa-ultra refuses the high-capacity mode: the request is
# withdrawn, and the camera prints why.
REFUSED = ("HIGHCAP.MODE", 1)


def take(stream, pred, timeout=20.0):
    """The events up to and including the first one for which pred holds."""
    got, end = [], time.monotonic() + timeout
    while time.monotonic() < end:
        ev = stream.next(timeout=end - time.monotonic())
        if ev is None:
            break
        got.append(ev)
        if pred(ev):
            return got
    raise AssertionError(f"no such event within {timeout} s; got {[e.type for e in got][-20:]}")


def test_set_waits_until_the_camera_uses_the_value(cam):
    with cam.events() as stream:
        used = cam.set("EXPOSURE", 0.1)
        assert used == pytest.approx(0.1, rel=0.01)
        assert cam.info("EXPOSURE").value == pytest.approx(used)
        evs = take(stream, lambda e: e.type == "value" and e.get("name") == "EXPOSURE")
    writes = [e for e in evs if e.type == "write" and e["name"] == "EXPOSURE"]
    assert writes and writes[0]["requested"] == pytest.approx(0.1)
    assert writes[0]["by"].startswith("api@127.0.0.1:")
    ids = [e.id for e in evs]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    cam.set("EXPOSURE", 0.05)


def test_a_withdrawn_request_raises_with_the_cameras_reason(server, cam):
    name, value = REFUSED
    before = cam[name]
    with cam.events() as stream:
        with pytest.raises(Withdrawn) as e:
            cam.set(name, value, timeout=20)
        evs = take(stream, lambda ev: ev.type == "withdrawn" and ev.get("name") == name)
    reason = e.value.reason
    assert "Error: " in reason, reason
    assert (e.value.requested, e.value.value) == (value, before)
    assert reason in str(e.value)
    w = evs[-1]
    assert (w["reason"], w["value"], w["requested"]) == (reason, before, value)
    # The line the camera printed: in the location's log with its level, and
    # on the server's standard error as before.
    assert [l["level"] for l in cam.log() if l["text"] == reason][-1:] == ["error"]
    assert f"CAM1 {reason}" in server.err()
    assert cam.info(name).requested == before


def test_image_events_and_log_lines(cam):
    with cam.events() as stream:
        images = [e for e in take(stream, lambda e: e.type == "image" and e.get("seq", 0) > 0)]
        more = take(stream, lambda e: e.type == "image")
    a, b = images[-1], more[-1]
    assert b["seq"] > a["seq"] and b["frame"] >= a["frame"]
    assert (b["width"], b["height"]) == (512, 512)
    assert all("time" in e.data for e in images + more)

    lines = cam.log()
    assert lines, "bring-up prints lines"
    seqs = [l["seq"] for l in lines]
    assert seqs == sorted(seqs)
    assert {l["level"] for l in lines} <= {"error", "warning", "info", "debug"}
    assert cam.log(after=seqs[-1]) == [] or cam.log(after=seqs[-1])[0]["seq"] > seqs[-1]
    assert [l["seq"] for l in cam.log(after=seqs[-2])][:1] == [seqs[-1]]


def test_resuming_with_last_event_id_and_the_missed_count(start_server):
    srv = start_server(server={"event_backlog": "64"})
    cam = srv.wait_online()
    with cam.events() as stream:
        first = take(stream, lambda e: e.id is not None)[-1].id
        take(stream, lambda e: e.id is not None and e.id >= first + 3)
    # Resumed right after `first`: the next events, none twice.
    with cam.events(last_event_id=first) as stream:
        evs = take(stream, lambda e: e.id is not None and e.id >= first + 3)
    assert [e.id for e in evs if e.id is not None][:3] == [first + 1, first + 2, first + 3]
    # Long after: the server no longer holds them all and says how many are lost.
    take_until = first + 200
    with cam.events() as stream:
        take(stream, lambda e: e.id is not None and e.id >= take_until, timeout=60)
    with cam.events(last_event_id=first) as stream:
        missed = take(stream, lambda e: e.type == "missed")[-1]
        nxt = take(stream, lambda e: e.id is not None)[-1]
    assert missed["count"] > 0
    assert nxt.id == first + missed["count"] + 1


def test_event_stream_refusals(start_server):
    srv = start_server(server={"event_clients": "2", "event_clients_per_address": "2"})
    cam = srv.wait_online()
    with cam.events(), cam.events():
        with pytest.raises(CameraError) as e:
            cam.events()
        assert e.value.status == 503 and "too many event clients (at most 2)" in e.value.message
        # set() does without the stream then: it reads the property.
        assert cam.set("EXPOSURE", 0.1) == pytest.approx(0.1, rel=0.01)
        with pytest.raises(Withdrawn) as w:
            cam.set(*REFUSED)
        assert "Error: " in w.value.reason
    # The places are free again once the server notices the clients left
    # (at their next heartbeat at the latest).
    for _ in range(100):
        try:
            cam.events().close()
            break
        except CameraError:
            time.sleep(0.1)
    else:
        pytest.fail("the event-stream places were not given back")
    with pytest.raises(CameraError) as e:
        cam.events(last_event_id="abc")
    assert e.value.status == 400
    # Reads are open, but behind the same Host check as every route.
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
    conn.request("GET", "/api/locations/CAM1/events", headers={"Host": "evil.example:80"})
    r = conn.getresponse()
    assert r.status == 403
    conn.close()
