"""HTTP requests to the camera server (standard library only)."""

import http.client
import json
import socket
import urllib.parse

from .errors import AccessDenied, CameraError, NotFound

_WRITE_METHODS = ("PUT", "POST", "DELETE", "PATCH")


def segment(text):
    """One percent-encoded path segment (names may hold any character)."""
    return urllib.parse.quote(str(text), safe="")


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise CameraError(f"the server sent a reply that is not JSON: {e}") from None


def _error_for(status, body, had_token):
    message = ""
    try:
        j = json.loads(body.decode("utf-8"))
        if isinstance(j, dict) and isinstance(j.get("error"), str):
            message = j["error"]
    except (UnicodeDecodeError, ValueError):
        message = body.decode("utf-8", "replace").strip()
    if not message:
        message = f"request failed"
    if status == 401 and not had_token:
        message += " (give the access token: Camera(..., token=...))"
    cls = {401: AccessDenied, 403: AccessDenied, 404: NotFound}.get(status, CameraError)
    return cls(message, status)


class Http:
    """The server at one base URL. The token goes only with writes."""

    def __init__(self, url, token=None, timeout=10.0):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"the server URL must be http://HOST:PORT, not {url!r}")
        if parts.path not in ("", "/"):
            raise ValueError(f"the server URL must not contain a path: {url!r}")
        self.url = url.rstrip("/")
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port or (443 if self._https else 80)
        self._token = token.strip() if isinstance(token, str) else token
        self.timeout = timeout

    def _connection(self, timeout):
        cls = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
        return cls(self._host, self._port, timeout=timeout)

    def _headers(self, method, extra):
        h = {"Accept": "application/json"}
        if method in _WRITE_METHODS and self._token:
            h["Authorization"] = f"Bearer {self._token}"
        if extra:
            h.update(extra)
        return h

    def open(self, method, path, body=None, headers=None, timeout=None):
        """Sends a request and returns the open response (status >= 400 raised)."""
        conn = self._connection(self.timeout if timeout is None else timeout)
        h = self._headers(method, headers)
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            h["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=h)
            sock = conn.sock  # the reply reads from it, also once the connection lets go of it
            resp = conn.getresponse()
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise CameraError(f"cannot reach {self.url}: {e}") from None
        if resp.status >= 400:
            try:
                payload = resp.read()
            except (OSError, http.client.HTTPException):
                payload = b""
            conn.close()
            raise _error_for(resp.status, payload, bool(self._token))
        resp.connection_ = conn  # closed with the response by the caller
        resp.socket_ = sock
        return resp

    def request(self, method, path, body=None, headers=None, timeout=None):
        resp = self.open(method, path, body, headers, timeout)
        try:
            payload = resp.read()
        except (OSError, socket.timeout, http.client.HTTPException) as e:
            raise CameraError(f"the reply from {self.url} broke off: {e}") from None
        finally:
            resp.connection_.close()
        return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload)

    def get_json(self, path):
        return self.request("GET", path).json()
