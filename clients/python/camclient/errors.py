"""Exceptions of the camera client."""


class CameraError(Exception):
    """A request the server refused or could not serve.

    ``message`` is the server's own text (its ``{"error": ...}`` reply),
    ``status`` the HTTP status (0 when the server could not be reached).
    """

    def __init__(self, message, status=0):
        super().__init__(message if not status else f"{message} (HTTP {status})")
        self.message = message
        self.status = status


class AccessDenied(CameraError):
    """A write without the access token, or with a wrong one (HTTP 401/403)."""


class NotFound(CameraError):
    """No such location, property or route (HTTP 404)."""


class Withdrawn(CameraError):
    """The camera did not take a requested value and went back to the one in force.

    ``reason`` is the line the location printed when it withdrew the request.
    """

    def __init__(self, name, requested, value, reason):
        text = f"{name}: the camera withdrew {requested!r} and keeps {value!r}"
        super().__init__(f"{text}: {reason}" if reason else text)
        self.name = name
        self.requested = requested
        self.value = value
        self.reason = reason


class WaitTimeout(CameraError):
    """A wait (for a value in force, an image, a capture) ran out of time."""
