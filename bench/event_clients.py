#!/usr/bin/python3
"""camserver's memory and threads with many event-stream clients that never
read: each sends its request and leaves the socket unread while events flow.

    bench/event_clients.py [--camserver build/bin/camserver] [--clients 990] [--seconds 20]

Prints the server's resident memory and thread count before, with the
clients, and after they left, with the held memory per client against the
limit (16 KiB a client, no thread per client, at least 40 % of what the
clients held back once they left: the allocator keeps some of it)."""

import argparse
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from camserver_process import Camserver  # noqa: E402

CONFIG = """[server]
bind = "127.0.0.1"
port = 0
data_dir = "data"
event_clients = 1000
event_clients_per_address = 1000
event_backlog = 64
log_lines = 10
max_connections = 2000
max_connections_per_address = 1000

[CAM1]
fct_code = 801
ACQ.MODE = 5
READ.MODE = 4
X.START = 1
X.END = 128
Y.START = 1
Y.END = 128
START = 1
"""

PER_CLIENT_LIMIT_KIB = 16


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def open_clients(port, count):
    socks = []
    for i in range(count):
        s = socket.socket()
        s.bind((f"127.0.0.{2 + i // 200}", 0))  # a few source addresses
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /api/locations/CAM1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        socks.append(s)
    return socks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--camserver", default=os.path.join(HERE, "..", "build", "bin", "camserver"))
    ap.add_argument("--clients", type=int, default=990)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        srv = Camserver(a.camserver, d, CONFIG, env={"VAROX_CLOCK_SCALE": "10", "QCAM_SIM_CAMERAS": "exa:20001"})
        srv.wait_serving()
        time.sleep(3)
        idle_kib, idle_threads = status(srv.pid)
        socks = open_clients(srv.port, a.clients)
        time.sleep(a.seconds)
        held_kib, held_threads = status(srv.pid)
        for s in socks:
            s.close()
        time.sleep(5)
        after_kib, after_threads = status(srv.pid)
        code = srv.stop()
    per_client = (held_kib - idle_kib) / a.clients
    returned = (held_kib - after_kib) / max(1, held_kib - idle_kib)
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"idle:                     {idle_kib / 1024:7.1f} MiB, {idle_threads} threads")
    print(f"{a.clients} clients not reading: {held_kib / 1024:7.1f} MiB, {held_threads} threads")
    print(f"5 s after they left:      {after_kib / 1024:7.1f} MiB, {after_threads} threads")
    print(f"per client: {per_client:.1f} KiB (limit {PER_CLIENT_LIMIT_KIB}), threads +{held_threads - idle_threads} "
          f"(limit +2), given back {100 * returned:.0f} % (limit 40 %), stop exit {code}")
    ok = per_client <= PER_CLIENT_LIMIT_KIB and held_threads - idle_threads <= 2 and returned >= 0.4 and code == 0
    print("met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
