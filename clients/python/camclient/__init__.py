"""Client of the camera server's HTTP API.

    from camclient import Camera
    cam = Camera("http://127.0.0.1:8801", "CAM1", token="...")
    cam["EXPOSURE"]                 # value in force
    cam.set("EXPOSURE", 0.2)        # waits until in force; Withdrawn with the reason
    pixels, meta = cam.snap()
"""

from .camera import Camera, Property
from .errors import AccessDenied, CameraError, NotFound, WaitTimeout, Withdrawn
from .events import Event, EventStream

__all__ = ["Camera", "Property", "CameraError", "AccessDenied", "NotFound", "WaitTimeout",
           "Withdrawn", "Event", "EventStream"]
