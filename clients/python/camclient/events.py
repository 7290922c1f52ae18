"""The location's event stream (Server-Sent Events) as Python objects."""

import http.client
import json
import queue
import socket
import threading
import time

from .errors import CameraError


class Event:
    """One event of a location.

    ``type`` is the event name (``write``, ``value``, ``withdrawn``, ``log``,
    ``image``, ``online``, ``offline``, ``missed``, ``hello``), ``id`` its number
    (increasing, per location), ``data`` the decoded JSON payload.
    """

    __slots__ = ("id", "type", "data")

    def __init__(self, id, type, data):
        self.id = id
        self.type = type
        self.data = data

    def get(self, key, default=None):
        return self.data.get(key, default) if isinstance(self.data, dict) else default

    def __getitem__(self, key):
        return self.data[key]

    def __repr__(self):
        return f"Event(id={self.id!r}, type={self.type!r}, data={self.data!r})"


class SseParser:
    """Turns the lines of a text/event-stream into events (the standard's rules)."""

    def __init__(self):
        self.last_id = None  # kept across events: what a reconnection resumes from
        self._id = None      # the id field of the event being read
        self._type = ""
        self._data = []

    def feed_line(self, line):
        """One line without its end; returns an Event when the line ends one."""
        if line == "":
            return self._dispatch()
        if line.startswith(":"):
            return None  # comment (heartbeat)
        field, sep, value = line.partition(":")
        if sep and value.startswith(" "):
            value = value[1:]
        if field == "event":
            self._type = value
        elif field == "data":
            self._data.append(value)
        elif field == "id" and "\0" not in value:
            self.last_id = self._id = value
        return None

    def _dispatch(self):
        if not self._data:
            self._type, self._id = "", None
            return None
        text = "\n".join(self._data)
        etype = self._type or "message"
        own_id, self._id = self._id, None
        self._type, self._data = "", []
        try:
            data = json.loads(text)
        except ValueError:
            data = text
        eid = int(own_id) if own_id and own_id.isdigit() else own_id
        return Event(eid, etype, data)


_END = object()


class EventStream:
    """An open event stream; iterate over it, or call next(timeout).

    A dropped connection is opened again with the id of the last event
    (Last-Event-ID), so that nothing is lost while the server still holds the
    events; the server then reports what it no longer had as a ``missed``
    event. Close it (or use it in a ``with`` block) to end the stream.
    """

    def __init__(self, http, path, last_event_id=None, reconnect=True, idle_timeout=60.0):
        self._http = http
        self._path = path
        self._reconnect = reconnect
        self._idle_timeout = idle_timeout  # several heartbeats
        self._parser = SseParser()
        if last_event_id is not None:
            self._parser.last_id = str(last_event_id)
        self._queue = queue.Queue()
        self._closed = threading.Event()
        self._lock = threading.Lock()
        self._resp = None
        self._connect()  # refusals (404, 503) are raised here, in the caller
        self._thread = threading.Thread(target=self._run, name="camclient-events", daemon=True)
        self._thread.start()

    @property
    def last_event_id(self):
        return self._parser.last_id

    def _connect(self):
        headers = {"Accept": "text/event-stream"}
        if self._parser.last_id is not None:
            headers["Last-Event-ID"] = self._parser.last_id
        resp = self._http.open("GET", self._path, headers=headers, timeout=self._idle_timeout)
        ctype = resp.getheader("Content-Type", "")
        if not ctype.startswith("text/event-stream"):
            resp.connection_.close()
            raise CameraError(f"{self._path} is not an event stream ({ctype or 'no content type'})")
        with self._lock:
            if self._closed.is_set():
                resp.connection_.close()
                return
            self._resp = resp

    def _read_events(self):
        resp = self._resp
        while not self._closed.is_set():
            raw = resp.readline()
            if not raw:
                return
            ev = self._parser.feed_line(raw.decode("utf-8", "replace").rstrip("\r\n"))
            if ev is not None:
                self._queue.put(ev)

    def _run(self):
        retry_until = None
        while not self._closed.is_set():
            try:
                if self._resp is None:
                    self._connect()
                    retry_until = None
                self._read_events()
                err = None
            except CameraError as e:
                err = e
                if e.status:  # the server answered with a refusal: no retry
                    self._queue.put(e)
                    break
            except (OSError, socket.timeout, http.client.HTTPException, ValueError) as e:
                err = CameraError(f"the event stream broke off: {e}")
            self._drop_connection()
            if self._closed.is_set():
                break
            if not self._reconnect:
                self._queue.put(err or CameraError("the server ended the event stream"))
                break
            now = time.monotonic()
            retry_until = retry_until or now + 30.0
            if now > retry_until:
                self._queue.put(err or CameraError("the server ended the event stream"))
                break
            self._closed.wait(0.5)
        self._queue.put(_END)

    def _drop_connection(self):
        with self._lock:
            resp, self._resp = self._resp, None
        if resp is not None:
            try:
                resp.connection_.close()
            except OSError:
                pass

    def next(self, timeout=None):
        """The next event; None when none came within `timeout` seconds."""
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is _END:
            self._queue.put(_END)
            raise StopIteration
        if isinstance(item, Exception):
            self._queue.put(_END)
            raise item
        return item

    def __iter__(self):
        return self

    def __next__(self):
        return self.next()

    def close(self):
        with self._lock:
            self._closed.set()
            resp = self._resp
        if resp is not None:
            # The reply's own socket: the connection object has let go of it
            # once the reply began (a stream ends with the connection).
            sock = getattr(resp, "socket_", None)
            try:
                if sock is not None:
                    sock.shutdown(socket.SHUT_RDWR)  # wakes the reading thread
            except OSError:
                pass
        self._thread.join(timeout=5)
        self._drop_connection()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
