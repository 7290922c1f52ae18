"""Reads, writes and refusals through the client, against a real camserver."""

import pytest

from camclient import AccessDenied, CameraError, NotFound


def test_reads_give_values_kinds_bounds_and_descriptions(cam):
    props = cam.properties()
    exp = props["EXPOSURE"]
    assert exp.kind == "cam_param_float"
    assert exp.is_camera_parameter
    assert (exp.min, exp.max) == (0.0, 600.0)
    assert "exposure" in exp.description
    assert cam["EXPOSURE"] == pytest.approx(0.05, rel=1e-3)
    assert cam.get("HBIN") == props["HBIN"].value
    assert not props["FRAME.COUNTER"].writable
    assert isinstance(cam["CAMERA.TYPE"], str)


@pytest.mark.parametrize("name, value, error, message", [
    ("HBIN", 65, CameraError, "HBIN: 65 is out of bounds [1, 64]"),
    ("EXPOSURE", "long", CameraError, "EXPOSURE takes a number"),
    ("FRAME.COUNTER", 3, AccessDenied, "FRAME.COUNTER is read-only"),
    ("NO.SUCH", 1, NotFound, "CAM1 has no property NO.SUCH"),
])
def test_refused_writes_raise_with_the_servers_message(cam, name, value, error, message):
    before = cam.properties()
    with pytest.raises(error) as e:
        cam.set(name, value)
    assert message in e.value.message
    assert e.value.status in (400, 403, 404)
    if name in before:
        assert cam.info(name).requested == before[name].requested


def test_unknown_location_and_unreachable_server(server):
    from camclient import Camera

    with pytest.raises(NotFound, match="no location NOPE"):
        Camera(server.url, "NOPE").get("EXPOSURE")
    with pytest.raises(CameraError, match="cannot reach"):
        Camera("http://127.0.0.1:1", "CAM1").get("EXPOSURE")
    with pytest.raises(ValueError):
        Camera("ftp://127.0.0.1:1", "CAM1")


def test_writes_need_the_token_and_reads_do_not(server):
    anonymous = server.camera(token=None)
    assert anonymous["HBIN"] >= 1  # reads are open
    for cam in (anonymous, server.camera(token="wrong")):
        with pytest.raises(AccessDenied) as e:
            cam.set("SAVE.IMAGE", 0)
        assert e.value.status == 401
        assert "access token" in e.value.message
    assert server.camera().set("SAVE.IMAGE", 0) == 0


def test_token_goes_only_with_writes(server, monkeypatch):
    sent = []
    cam = server.camera()
    real = cam._http._headers

    def spy(method, extra):
        h = real(method, extra)
        sent.append((method, "Authorization" in h))
        return h

    monkeypatch.setattr(cam._http, "_headers", spy)
    cam.get("HBIN")
    cam.properties()
    cam.set("SAVE.IMAGE", 0)
    cam.trigger()
    assert ("PUT", True) in sent and ("POST", True) in sent
    assert all(has_token == (method in ("PUT", "POST")) for method, has_token in sent), sent
