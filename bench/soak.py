#!/usr/bin/python3
"""Soak of camserver: days of camera time on the fast clock while clients work it.

Starts camserver with one simulated camera (exa, a 128 x 128 region) in
run-till-abort mode on the fast clock (VAROX_CLOCK_SCALE), saving every frame
as a TIFF file into a scratch directory (the driver deletes each written file,
so the disk does not fill) and sending every frame on the frame stream. While
it acquires, clients:

  - long-poll the newest image (raw, png, png8),
  - hold event streams (one reconnects with Last-Event-ID, one reads slowly),
  - read the frame stream (one ZeroMQ PULL worker),
  - write settings: a mix the server accepts and refuses, each reply checked,
  - open a new connection per request.

Every SAMPLE seconds it prints one line: resident memory, open descriptors
(image files being written counted apart), threads, frames acquired, written,
dropped, file errors, FRAMES.LOST, frame-stream sent and lost, frames the
camera made that nobody read (a gap of 1.5 frame periods or more between two
frames of the stream), and client counts. Then the verdict:

  - memory: the largest VmRSS after the first minute is at most RSS_TOLERANCE
    (default 5 %) above VmRSS at 1 min;
  - descriptors and threads: every sample after the first minute equals the
    value at 1 min, and once the clients have left both are back at their
    level before the clients came;
  - frames: none dropped by the writer, none failed, none lost by the camera
    or the stream, every frame acquired is written, no unread camera frame;
  - clients: every reply as expected, no client error;
  - the server: no sanitizer finding on its standard error, a clean stop
    (exit status 0).

  bench/soak.py [--duration S] [--camserver PATH] [--output FILE] ...
  bench/soak.py --camserver build-asan/bin/camserver --output soak-asan.txt

Exit status 0 when every rule holds, 1 otherwise, 2 for a setup failure.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from camserver_process import Camserver, CamserverFailed, free_port  # noqa: E402

SANITIZER_PATTERNS = ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "ThreadSanitizer:")
LOC = "CAM1"
# What packaging/camserver.service.in sets for the C library's allocator.
SERVICE_TUNABLES = "glibc.malloc.tcache_count=0"
API = "/api/locations/" + LOC


class Out:
    """Lines to standard output and, when asked, to a file."""

    def __init__(self, path):
        self.f = open(path, "w", encoding="utf-8") if path else None
        self.mx = threading.Lock()

    def line(self, text=""):
        with self.mx:
            print(text, flush=True)
            if self.f:
                self.f.write(text + "\n")
                self.f.flush()


class Gate:
    """Clients that open or close connections hold the gate while they do;
    the sampler closes it to count descriptors while no connection changes."""

    def __init__(self):
        self.cv = threading.Condition()
        self.active = 0
        self.closed = False

    def __enter__(self):
        with self.cv:
            while self.closed:
                self.cv.wait()
            self.active += 1

    def __exit__(self, *exc):
        with self.cv:
            self.active -= 1
            self.cv.notify_all()

    def close(self):
        with self.cv:
            self.closed = True
            while self.active:
                self.cv.wait()

    def open(self):
        with self.cv:
            self.closed = False
            self.cv.notify_all()


class Tally:
    def __init__(self):
        self.mx = threading.Lock()
        self.counts = {}
        self.problems = []

    def add(self, key, n=1):
        with self.mx:
            self.counts[key] = self.counts.get(key, 0) + n

    def get(self, key):
        with self.mx:
            return self.counts.get(key, 0)

    def problem(self, text):
        with self.mx:
            if len(self.problems) < 50:
                self.problems.append(text)
            self.counts["problems"] = self.counts.get("problems", 0) + 1


def config_text(args, stream_port):
    w = args.size
    # Updates a few frames apart: an update without an image is a missing
    # trigger.
    update_ms = max(1000, round(3000 * args.exposure))
    return f"""# soak configuration
[server]
update_period_ms = {update_ms}
bind = "127.0.0.1"
port = 0
data_dir = "data"
event_clients = 32

[CAM1]
fct_code = 801
CAMERA.ID = 0
INIT.PATH = "/usr/local/etc/quorin"
EXPOSURE = {args.exposure}
ACQ.MODE = 5
READ.MODE = 4
TRIGGER.MODE = 0
N.ACCUM = 1
HBIN = 1
VBIN = 1
X.START = 1
X.END = {w}
Y.START = 1
Y.END = {w}
TEMP.SET = -20
COOLER.ON = 1
SAVE.IMAGE = 1
FILE.FORMAT = "tiff"
STREAM.ENDPOINT = "tcp://127.0.0.1:{stream_port}"
STREAM.PATTERN = "push"
STREAM.HWM = 1000
START = 0
"""


class Server(Camserver):
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.stream_port = free_port()
        env = {"VAROX_CLOCK_SCALE": args.clock_scale, "QCAM_SIM_CAMERAS": "exa:20001"}
        for key, value in (("ASAN_OPTIONS", "detect_leaks=1"), ("UBSAN_OPTIONS", "print_stacktrace=1")):
            if key not in os.environ:
                env[key] = value
        # The allocator as the service unit sets it up (no per-thread caches
        # of freed blocks), unless the caller chose tunables of its own.
        if not args.libc_tcache and "GLIBC_TUNABLES" not in os.environ:
            env["GLIBC_TUNABLES"] = SERVICE_TUNABLES
        self.tunables = env.get("GLIBC_TUNABLES", os.environ.get("GLIBC_TUNABLES", ""))
        self.data = os.path.join(work, "data")
        nice = args.nice

        def lift():
            # A negative niceness needs CAP_SYS_NICE; without it the server
            # runs at the driver's niceness (and the header says so).
            if nice:
                try:
                    os.setpriority(os.PRIO_PROCESS, 0, nice)
                except OSError:
                    pass

        super().__init__(args.camserver, work, config_text(args, self.stream_port), env=env, cwd=work,
                         preexec_fn=lift)
        try:
            self.wait_serving(60)
        except CamserverFailed as e:
            raise SystemExit(str(e))

    def stderr_tail(self, n=20):
        return self.err_tail(n)

    def findings(self):
        return [line for line in self.err().splitlines() if any(p in line for p in SANITIZER_PATTERNS)]


def connect(port, timeout=10):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)


def request(conn, method, path, body=None, ctype="application/json"):
    headers = {}
    if body is not None:
        headers["Content-Type"] = ctype
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    return r.status, r.getheaders(), r.read()


# ---- clients -----------------------------------------------------------------


def guarded(fn, tally):
    """A client thread that ends by an exception is a problem, not a silence."""

    def run(*args):
        try:
            fn(*args)
        except Exception as e:  # noqa: BLE001 - every end of a client is counted
            tally.problem(f"{fn.__name__} ended: {e!r}")

    return run


def long_poller(port, fmt, stop, tally):
    """GET the image after the newest one seen, again and again."""
    conn, seq = None, 0
    while not stop.is_set():
        try:
            if conn is None:
                conn = connect(port)
            st, hdrs, body = request(conn, "GET", f"{API}/image?format={fmt}&after={seq}")
            h = {k.lower(): v for k, v in hdrs}
            if st == 200:
                new = int(h["x-seq"])
                if new <= seq:
                    tally.problem(f"long poll {fmt}: X-Seq {new} after {seq}")
                if fmt == "raw" and len(body) != int(h["x-width"]) * int(h["x-height"]) * 2:
                    tally.problem(f"long poll raw: {len(body)} bytes for {h['x-width']} x {h['x-height']}")
                seq = new
                tally.add("images")
            elif st == 204:
                tally.add("polls_empty")
            elif st == 503 and seq == 0:
                time.sleep(0.05)  # no image published yet
            else:
                tally.problem(f"long poll {fmt}: status {st}")
                time.sleep(0.1)
        except (OSError, http.client.HTTPException) as e:
            tally.problem(f"long poll {fmt}: {e!r}")
            conn = None
            time.sleep(0.2)
    if conn:
        conn.close()


def _open_events(port, last_id, tally):
    """An event stream's connection with its request sent, or None (after a
    pause) when the server cannot be reached."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError as e:
        tally.problem(f"events: connect: {e!r}")
        time.sleep(0.5)
        return None
    hdr = f"GET {API}/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if last_id is not None:
        hdr += f"Last-Event-ID: {last_id}\r\n"
    s.sendall((hdr + "\r\n").encode())
    return s


def _count_event_lines(lines, tally, last_id):
    """Counts the events of SSE lines; returns the last event id seen."""
    # Chunked transfer framing lines are no SSE field lines; only "id:" and
    # "event:" lines are counted.
    for ln in lines:
        if ln.startswith(b"id: "):
            try:
                last_id = int(ln[4:].strip())
            except ValueError:
                pass
        elif ln.startswith(b"event: "):
            tally.add("events")
            if ln.startswith(b"event: missed"):
                tally.add("events_missed")
    return last_id


def _read_events(s, stop, tally, reconnect_s, slow, last_id):
    """Reads one connection's stream until it ends, the stop or the time to
    reconnect; returns the last event id seen."""
    began = time.monotonic()
    buf = b""
    head_done = False
    while not stop.is_set():
        if reconnect_s and time.monotonic() - began > reconnect_s:
            break
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except OSError as e:
            chunk, why = b"", repr(e)
        else:
            why = "closed"
        if not chunk:
            # A reader too slow for too long is let go by the server; it
            # comes back with Last-Event-ID.
            if slow:
                tally.add("slow_reader_closed")
            else:
                tally.problem(f"events: the stream ended: {why}")
            break
        buf += chunk
        if not head_done:
            if b"\r\n\r\n" not in buf:
                continue
            head, buf = buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200"):
                tally.problem(f"events: {head.splitlines()[0]!r}")
                break
            head_done = True
        *lines, buf = buf.split(b"\n")
        last_id = _count_event_lines(lines, tally, last_id)
        if slow:
            time.sleep(1.0)
    return last_id


def event_reader(port, stop, tally, gate, reconnect_s=0.0, slow=False):
    """Holds an event stream; reconnects with Last-Event-ID every reconnect_s
    seconds when asked; a slow reader takes at most 64 KiB a second, less
    than the stream brings."""
    last_id = None
    while not stop.is_set():
        with gate:
            s = _open_events(port, last_id, tally)
        if s is None:
            continue
        try:
            last_id = _read_events(s, stop, tally, reconnect_s, slow, last_id)
        finally:
            with gate:
                s.close()
        if reconnect_s and not stop.is_set():
            tally.add("event_reconnects")


# (property, JSON body, content type, expected status)
PUT_MIX = [
    ("TEMP.SET", '{"value": -21}', "application/json", 200),
    ("TEMP.SET", '{"value": -20}', "application/json", 200),
    ("FAN.MODE", '{"value": 1}', "application/json", 200),
    ("FAN.MODE", '{"value": 0}', "application/json", 200),
    ("ROIS", '{"value": "1 1 16 16"}', "application/json", 200),
    ("ROIS", '{"value": "1 1 32 32;5 5 9 9"}', "application/json", 200),
    ("HBIN", '{"value": 65}', "application/json", 400),  # out of bounds
    ("HBIN", '{"value": 2.5}', "application/json", 400),  # a fraction
    ("TEMP.SET", '{"value": "cold"}', "application/json", 400),  # wrong type
    ("TEMP.SET", "{value: -20", "application/json", 400),  # not JSON
    ("TEMP.SET", '{"value": -20}', "text/plain", 415),
    ("FRAME.COUNTER", '{"value": 1}', "application/json", 403),  # read-only
    ("NO.SUCH", '{"value": 1}', "application/json", 404),
    ("%FF", '{"value": 1}', "application/json", 400),  # not UTF-8
]
# Accepted by the API, refused by the camera (not supported on this family):
# the request is withdrawn with a log line; written once every 10 s.
WITHDRAWN = ("HIGHCAP.MODE", '{"value": 1}', "application/json", 200)


def writer(port, stop, tally, start_at, rate_hz):
    conn = None
    i = start_at
    last_withdrawn = 0.0
    while not stop.is_set():
        case = PUT_MIX[i % len(PUT_MIX)]
        if time.monotonic() - last_withdrawn > 10:
            case, last_withdrawn = WITHDRAWN, time.monotonic()
        else:
            i += 1
        name, body, ctype, want = case
        try:
            if conn is None:
                conn = connect(port)
            st, _, reply = request(conn, "PUT", f"{API}/properties/{name}", body, ctype)
            if st != want:
                tally.problem(f"PUT {name} {body}: status {st}, expected {want}: {reply[:120]!r}")
            tally.add("puts_ok" if st == 200 else "puts_refused")
        except (OSError, http.client.HTTPException) as e:
            tally.problem(f"PUT {name}: {e!r}")
            conn = None
        time.sleep(1.0 / rate_hz)
    if conn:
        conn.close()


def churner(port, stop, tally, gate):
    """A new connection for each request."""
    paths = ["/api/locations", f"{API}/properties/EXPOSURE", f"{API}/log?after=0", "/metrics"]
    i = 0
    while not stop.is_set():
        with gate:
            try:
                c = connect(port)
                st, _, _ = request(c, "GET", paths[i % len(paths)])
                c.close()
                if st != 200:
                    tally.problem(f"GET {paths[i % len(paths)]}: status {st}")
                tally.add("churn")
            except (OSError, http.client.HTTPException) as e:
                tally.problem(f"churn: {e!r}")
        i += 1
        time.sleep(0.1)


class StreamReader:
    """One PULL worker on the frame stream: counts frames, checks that the
    run index is consecutive, and finds camera frames nobody read: a gap of
    1.5 frame periods or more between the hand-over times of two frames."""

    def __init__(self, port, stop, tally):
        import zmq  # python3-zmq

        self.zmq = zmq
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.PULL)
        self.sock.setsockopt(zmq.RCVTIMEO, 200)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect(f"tcp://127.0.0.1:{port}")
        self.stop, self.tally = stop, tally
        self.mx = threading.Lock()
        self.frames = 0
        self.gaps = 0
        self.unread = 0
        self.series_lost = 0
        self.gap_list = []  # (monotonic time, gap in frame periods)
        self.first_utc = None
        self.last_utc = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        try:
            self.read()
        except Exception as e:  # noqa: BLE001
            self.tally.problem(f"stream reader ended: {e!r}")

    def read(self):
        run, index, last_mono, diffs = None, 0, None, []
        while not self.stop.is_set():
            try:
                parts = self.sock.recv_multipart()
            except self.zmq.Again:
                continue
            h = json.loads(parts[0])
            if h["type"] == "series-start":
                run, index, last_mono, diffs = h["run"], 0, None, []
            elif h["type"] == "series-end":
                with self.mx:
                    self.series_lost += h.get("frames_lost", 0)
            elif h["type"] == "frame":
                if h["run"] != run:
                    run, index, last_mono, diffs = h["run"], h["index"] - 1, None, []
                if h["index"] != index + 1:
                    self.tally.problem(f"stream: run {run} index {h['index']} after {index}")
                index = h["index"]
                mono = h["readout_mono_us"]
                with self.mx:
                    self.frames += 1
                    if self.first_utc is None:
                        self.first_utc = h["readout_utc_us"]
                    self.last_utc = h["readout_utc_us"]
                    if last_mono is not None:
                        d = mono - last_mono
                        if len(diffs) >= 20:
                            # Frames of the camera between the two: a frame
                            # handed over late and the next one on time count
                            # +1 and -1; a frame never read counts +1 alone.
                            period = statistics.median(diffs)
                            self.unread += round(d / period) - 1
                            if d >= 1.5 * period:
                                self.gaps += 1
                                if len(self.gap_list) < 20:
                                    self.gap_list.append((time.monotonic(), d / period))
                        diffs.append(d)
                        if len(diffs) > 201:
                            del diffs[0]
                last_mono = mono
        self.sock.close()
        self.ctx.term()

    def snapshot(self):
        with self.mx:
            days = 0.0 if self.first_utc is None else (self.last_utc - self.first_utc) / 86400e6
            return self.frames, self.gaps, self.unread, self.series_lost, days


# ---- sampling ----------------------------------------------------------------


def proc_sample(pid, data_dir):
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))
    fds = files = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed while listed
        if target.startswith(data_dir + "/"):
            files += 1  # an image file being written
        else:
            fds += 1
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return rss, fds, files, threads


def property_value(conn, name):
    st, _, body = request(conn, "GET", f"{API}/properties/{name}")
    if st != 200:
        raise RuntimeError(f"{name}: status {st}")
    return json.loads(body)["value"]


def thread_names(pid):
    names = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                n = f.read().strip()
        except OSError:
            continue
        names[n] = names.get(n, 0) + 1
    return names


def fd_targets(pid):
    out = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            out.append(f"{fd}:{os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    return out


def metrics(conn):
    st, _, body = request(conn, "GET", "/metrics")
    if st != 200:
        raise RuntimeError(f"/metrics: status {st}")
    m = {}
    for ln in body.decode().splitlines():
        if ln.startswith("#") or "{" not in ln:
            continue
        name, rest = ln.split("{", 1)
        labels, value = rest.rsplit("}", 1)
        if f'location="{LOC}"' in labels:
            m[name] = float(value)
    return m


def quiet_sample(server, gate):
    """Descriptors and threads while no client connection opens or closes."""
    gate.close()
    try:
        time.sleep(0.05)  # the server closes what the clients closed
        return proc_sample(server.pid, server.data)
    finally:
        gate.open()


def warm_up(server, mconn, gate):
    """The server starts some threads and descriptors at first use (a
    transport loop's reactor at its first connection, the image waiter at
    the first long poll, the writer at the first frame): a burst of every
    kind of request brings them up. Returns the level after it, once two
    samples a second apart agree."""
    deadline = time.monotonic() + 30
    while property_value(mconn, "FRAMES.ACQUIRED") == 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    with gate:
        conns = [connect(server.port) for _ in range(32)]
        for i, c in enumerate(conns):
            path = ["/api/locations", f"{API}/image?format=png", f"{API}/image?format=raw&after=0", "/metrics"][i % 4]
            st, hdrs, _ = request(c, "GET", path)
            if "after=0" in path and st == 200:
                # A poll that waits starts the image waiter.
                seq = dict((k.lower(), v) for k, v in hdrs)["x-seq"]
                request(c, "GET", f"{API}/image?format=raw&after={seq}")
        s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        s.sendall(f"GET {API}/events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
        s.recv(4096)
        s.close()
        for c in conns:
            c.close()
    prev = None
    for _ in range(30):
        time.sleep(1.0)
        cur = quiet_sample(server, gate)
        if prev and (cur[1], cur[3]) == (prev[1], prev[3]):
            return cur
        prev = cur
    return prev


def remover(data_dir, stop, tally):
    """Deletes every image file written (never the ones still being written:
    those have a temporary name)."""
    while not stop.is_set():
        for root, _dirs, names in os.walk(data_dir):
            for n in names:
                if n.endswith(".tiff"):
                    try:
                        os.unlink(os.path.join(root, n))
                        tally.add("files_removed")
                    except FileNotFoundError:
                        pass
        stop.wait(0.5)


HEADER = (
    "  t/s  RSS/KiB  fds files thr   acquired    written drop ferr lostP stream.sent lostS unread"
    "  clock/d  images events  puts ok/refused   churn problems  load"
)


def row(t, s, m, st, tally):
    rss, fds, files, thr = s
    _, _, unread, _, days = st
    g = lambda k: int(m.get(k, 0))
    return (
        f"{t:5.0f} {rss:8d} {fds:4d} {files:5d} {thr:3d} {g('camserver_frames_total'):10d} "
        f"{g('camserver_frames_written_total'):10d} {g('camserver_frames_dropped_total'):4d} "
        f"{g('camserver_file_errors_total'):4d} {g('camserver_frames_lost_total'):5d} "
        f"{g('camserver_stream_frames_sent_total'):10d} {g('camserver_stream_frames_lost_total'):5d} {unread:6d} "
        f"{days:8.3f} {tally.get('images'):7d} {tally.get('events'):6d} "
        f"{tally.get('puts_ok'):7d}/{tally.get('puts_refused'):<7d} {tally.get('churn'):6d} {tally.get('problems'):8d} "
        f"{os.getloadavg()[0]:5.1f}"
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=float, default=600, help="seconds of real time acquiring (default 600)")
    ap.add_argument("--camserver", default="build/bin/camserver", help="the server binary (default build/bin/camserver)")
    ap.add_argument("--output", help="also write the series and the verdict to this file")
    ap.add_argument("--sample", type=float, default=10, help="seconds between samples (default 10)")
    ap.add_argument("--settle", type=float, default=60,
                    help="seconds after which memory, descriptors and threads must stay flat (default 60)")
    ap.add_argument("--rss-tolerance", type=float, default=5.0,
                    help="percent VmRSS may exceed its value at SETTLE (default 5)")
    ap.add_argument("--clock-scale", type=float, default=300, help="VAROX_CLOCK_SCALE (default 300)")
    ap.add_argument("--exposure", type=float, default=30.0,
                    help="exposure in camera seconds (default 30: with the clock scale 300, 10 frames a second)")
    ap.add_argument("--size", type=int, default=128, help="side of the square region read out (default 128)")
    ap.add_argument("--writers", type=int, default=2, help="clients writing settings, 10 a second each (default 2)")
    ap.add_argument("--clients", default="polls,events,writes,churn",
                    help="kinds of client, comma-separated (default polls,events,writes,churn; the frame stream's "
                         "worker always runs)")
    ap.add_argument("--workdir", help="scratch directory to use (default: a new one in /tmp, removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--libc-tcache", action="store_true",
                    help="keep the C library's per-thread caches of freed blocks, which the service unit turns off "
                         f"(GLIBC_TUNABLES={SERVICE_TUNABLES})")
    ap.add_argument("--nice", type=int, default=0,
                    help="niceness of the server (default 0; a negative one, with the right to set it, keeps a "
                         "machine busy with other work from starving the camera's thread)")
    ap.add_argument("--short", action="store_true",
                    help="the suite's form: 20 s on a slower camera (clock scale 50, 5 frames a second), samples "
                         "every 5 s; no memory rule, descriptors and threads only back at their level at the end, "
                         "camera frames nobody read shown but not judged")
    args = ap.parse_args()
    if args.short:
        for name, value in (("duration", 20), ("sample", 5), ("clock_scale", 50), ("exposure", 10)):
            if getattr(args, name) == ap.get_default(name):
                setattr(args, name, value)
    if not os.access(args.camserver, os.X_OK):
        print(f"soak: no camserver at {args.camserver}", file=sys.stderr)
        return 2
    args.camserver = os.path.abspath(args.camserver)
    # The scratch directory is in memory where there is /dev/shm: the files
    # are deleted as they are written, and a disk shared with other work
    # would measure that work rather than the server.
    parent = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = args.workdir or tempfile.mkdtemp(prefix="camserver-soak-", dir=parent)
    os.makedirs(work, exist_ok=True)
    out = Out(args.output)
    try:
        return soak(args, work, out)
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(work, ignore_errors=True)
        else:
            out.line(f"scratch directory kept: {work}")


def start_clients(args, server, stop_clients, tally, gate):
    """The clients of the kinds asked for (--clients), started."""
    def client(fn, *a):
        return threading.Thread(target=guarded(fn, tally), args=(server.port,) + a, daemon=True)

    kinds = set(args.clients.split(","))
    clients = []
    if "polls" in kinds:
        clients += [client(long_poller, f, stop_clients, tally) for f in ("raw", "raw", "png", "png8")]
    if "events" in kinds:
        clients += [client(event_reader, stop_clients, tally, gate) for _ in range(2)]
        clients.append(client(event_reader, stop_clients, tally, gate, 30.0))
        clients.append(client(event_reader, stop_clients, tally, gate, 0.0, True))
    if "writes" in kinds:
        clients += [client(writer, stop_clients, tally, k * 7, 10.0) for k in range(args.writers)]
    if "churn" in kinds:
        clients.append(client(churner, stop_clients, tally, gate))
    for t in clients:
        t.start()
    return clients


def print_setting(args, out, server, base):
    out.line(f"camserver soak: {args.camserver}")
    out.line(f"  clock scale {args.clock_scale:g}, exposure {args.exposure:g} s, {args.size} x {args.size}, "
             f"{args.duration:g} s, sample every {args.sample:g} s; pid {server.pid}")
    out.line(f"  allocator: GLIBC_TUNABLES={server.tunables or '(none)'}")
    out.line(f"  server niceness {os.getpriority(os.PRIO_PROCESS, server.pid)}; "
             f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the start")
    out.line(f"  level after the warm-up: RSS {base[0]} KiB, {base[1]} descriptors, {base[3]} threads")
    out.line(HEADER)


def sample_run(args, out, server, mconn, stream, tally, gate, failures):
    """A row every args.sample seconds for args.duration; the samples."""
    t0 = args.t0 = time.monotonic()
    samples = []
    while True:
        t = time.monotonic() - t0
        if server.proc.poll() is not None:
            failures.append(f"camserver ended during the soak (status {server.proc.returncode})")
            break
        s = quiet_sample(server, gate)
        m = metrics(mconn)
        snap = stream.snapshot()
        samples.append((t, s, m, snap))
        out.line(row(t, s, m, snap, tally))
        if t >= args.duration:
            break
        time.sleep(max(0.0, t0 + len(samples) * args.sample - time.monotonic()))
    return samples


def stop_acquisition(mconn, failures):
    """Acquisition stops while the clients still work; the writer and the
    stream finish."""
    acquired = property_value(mconn, "FRAMES.ACQUIRED")
    st, _, body = request(mconn, "PUT", f"{API}/properties/START", '{"value": 0}')
    if st != 200:
        failures.append(f"START 0: status {st}: {body!r}")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = property_value(mconn, "FRAMES.ACQUIRED")
        m = metrics(mconn)
        if now == acquired and m.get("camserver_writer_queue_frames", 1) == 0:
            break
        acquired = now
    time.sleep(1.0)  # the stream's last frames reach the worker


def level_after_clients(out, server, gate, base, base_threads):
    """The server's sample once the clients left, back at the level or not."""
    # The server sees a closed event stream at its next write at the latest,
    # a heartbeat 15 s on.
    after = None
    deadline = time.monotonic() + 25
    while time.monotonic() < deadline:
        after = quiet_sample(server, gate)
        if after[1] == base[1] and after[3] == base[3]:
            break
        time.sleep(0.5)
    if after[1] != base[1]:
        out.line("  descriptors after the clients: " + ", ".join(fd_targets(server.pid)))
    if after[3] != base[3]:
        out.line(f"  threads at the level: {base_threads}; after the clients: {thread_names(server.pid)}")
    return after


def soak(args, work, out):
    server = Server(args, work)
    tally = Tally()
    gate = Gate()
    stop_clients = threading.Event()
    stop_aux = threading.Event()
    stop_stream = threading.Event()
    failures = []
    try:
        mconn = connect(server.port)
        # The stream worker is connected before the first frame and stays
        # until the end: its connection is part of the level.
        stream = StreamReader(server.stream_port, stop_stream, tally)
        stream.thread.start()
        aux = threading.Thread(target=remover, args=(server.data, stop_aux, tally), daemon=True)
        aux.start()
        time.sleep(0.5)
        st, _, body = request(mconn, "PUT", f"{API}/properties/START", '{"value": 1}')
        if st != 200:
            raise SystemExit(f"START: status {st}: {body!r}")
        base = warm_up(server, mconn, gate)
        base_threads = thread_names(server.pid)
        # Frames sent before the worker's connection was up count as lost
        # (push with no worker): the stream's losses count from here.
        stream_lost0 = metrics(mconn).get("camserver_stream_frames_lost_total", 0)
        clients = start_clients(args, server, stop_clients, tally, gate)
        print_setting(args, out, server, base)
        samples = sample_run(args, out, server, mconn, stream, tally, gate, failures)
        stop_acquisition(mconn, failures)
        # Then the clients leave.
        stop_clients.set()
        for t in clients:
            t.join(20)
        m = metrics(mconn)
        m["FRAMES.ACQUIRED"] = property_value(mconn, "FRAMES.ACQUIRED")
        after = level_after_clients(out, server, gate, base, base_threads)
        m["stream_lost0"] = stream_lost0
        mconn.close()
        stop_stream.set()
        stream.thread.join(5)
        stop_aux.set()
        code = server.stop(args.duration / 10 + 60)
        findings = server.findings()

        verdict(args, out, samples, base, after, m, stream, tally, code, findings, failures)
        return 1 if failures else 0
    except (OSError, http.client.HTTPException, RuntimeError) as e:
        # The server stopped answering (or ended): what it said is the finding.
        status = server.proc.poll()
        out.line(f"soak FAILED: {e!r}; camserver {'running' if status is None else f'ended with status {status}'}")
        for f in server.findings()[:10]:
            out.line(f"       {f}")
        out.line("  the server's last lines:\n" + server.stderr_tail())
        return 1
    finally:
        stop_clients.set()
        stop_aux.set()
        stop_stream.set()
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()


def check_flat_after_settling(args, samples, check):
    """Memory, descriptors and threads flat after the first minute (not in
    the short form)."""
    ref = None if args.short else next((s for s in samples if s[0] >= args.settle), None)
    if ref is None and not args.short:
        check(False, f"a sample at {args.settle:g} s or later (the run is shorter than the first minute)")
    later = [s for s in samples if ref and s[0] > ref[0]]
    if not later:
        return
    rss0, fds0, thr0 = ref[1][0], ref[1][1], ref[1][3]
    top = max(s[1][0] for s in later)
    limit = rss0 * (1 + args.rss_tolerance / 100)
    # Linear trend over the samples after the first minute.
    xs = [s[0] for s in [ref] + later]
    ys = [s[1][0] for s in [ref] + later]
    slope = statistics.linear_regression(xs, ys).slope * 60
    check(top <= limit,
          f"RSS: max after {ref[0]:.0f} s {top} KiB <= {rss0} KiB + {args.rss_tolerance:g} % "
          f"({limit:.0f} KiB); trend {slope:+.0f} KiB/min")
    fds_seen = sorted({s[1][1] for s in later})
    thr_seen = sorted({s[1][3] for s in later})
    check(fds_seen == [fds0], f"descriptors flat after {ref[0]:.0f} s: {fds0}, seen {fds_seen}")
    check(thr_seen == [thr0], f"threads flat after {ref[0]:.0f} s: {thr0}, seen {thr_seen}")


def verdict(args, out, samples, base, after, m, stream, tally, code, findings, failures):
    def check(ok, text, judged=True):
        out.line(f"  {'ok  ' if ok else 'FAIL' if judged else 'seen'} {text}")
        if not ok and judged:
            failures.append(text)

    # Camera frames nobody read come from stalls of the acquisition thread of
    # more than a frame period; on a busy machine (the suite runs tests side
    # by side) the short form sees some whatever the server does, so it
    # shows them without judging them.
    judge_loss = not args.short

    out.line("")
    out.line("verdict")
    check_flat_after_settling(args, samples, check)
    check(after is not None and after[1] == base[1] and after[3] == base[3],
          f"back to the level before the clients: descriptors {base[1]} -> {after[1] if after else '?'}, "
          f"threads {base[3]} -> {after[3] if after else '?'}")
    g = lambda k: int(m.get(k, 0))
    acquired, written = g("FRAMES.ACQUIRED"), g("camserver_frames_written_total")
    frames, gaps, unread, series_lost, days = stream.snapshot()
    check(acquired > 0, f"frames acquired: {acquired} ({days:.2f} days of camera time)")
    check(g("camserver_frames_dropped_total") == 0 and g("camserver_file_errors_total") == 0,
          f"writer: {g('camserver_frames_dropped_total')} dropped, {g('camserver_file_errors_total')} failed")
    check(written == acquired, f"every frame acquired is written: {written} of {acquired}")
    check(g("camserver_frames_lost_total") == 0, f"FRAMES.LOST {g('camserver_frames_lost_total')}", judge_loss)
    stream_lost = g("camserver_stream_frames_lost_total") - g("stream_lost0")
    check(stream_lost == 0,
          f"frame stream: {g('camserver_stream_frames_sent_total')} sent, {stream_lost} lost after the warm-up "
          f"({g('stream_lost0')} before the worker was connected); {frames} received")
    check(unread == 0, f"camera frames nobody read: {unread} ({gaps} gaps of 1.5 frame periods or more)",
          judge_loss)
    if stream.gap_list:
        out.line("       gaps (s into the run: frame periods): " +
                 ", ".join(f"{t - args.t0:.0f}: {g:.1f}" for t, g in stream.gap_list))
    check(tally.get("problems") == 0, f"clients: {tally.get('problems')} unexpected replies or errors")
    for p in tally.problems[:10]:
        out.line(f"       {p}")
    out.line(f"       images {tally.get('images')}, empty polls {tally.get('polls_empty')}, events "
             f"{tally.get('events')} ({tally.get('events_missed')} missed, {tally.get('event_reconnects')} "
             f"reconnects, slow reader let go {tally.get('slow_reader_closed')} times), PUT {tally.get('puts_ok')} accepted / {tally.get('puts_refused')} refused, "
             f"{tally.get('churn')} one-request connections, {tally.get('files_removed')} files removed")
    check(not findings, f"sanitizer findings on the server's standard error: {len(findings)}")
    for f in findings[:10]:
        out.line(f"       {f}")
    check(code == 0, f"clean stop: exit status {code}")
    out.line(f"soak {'PASSED' if not failures else 'FAILED'}")


if __name__ == "__main__":
    sys.exit(main())
