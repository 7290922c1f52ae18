"""camserver, or an executable built on it (camtango), as a child process of a
test or a benchmark.

The configuration text is written into a directory of the caller's, the
server's standard output and error go to files there, the address comes from
its "serving http://..." line, and stop() ends it with SIGTERM (SIGKILL when
it does not end in time) and gives its exit status.

    sys.path.insert(0, "<source tree>/tests/support")
    from camserver_process import Camserver

    srv = Camserver(path, directory, config_text, env={"VAROX_CLOCK_SCALE": "20"})
    srv.wait_serving()          # srv.url, srv.port
    ...
    code = srv.stop()           # 0 for a clean stop

Runs under any Python 3 from 3.7 on; needs nothing beyond the standard library.
"""

import ctypes
import os
import re
import signal
import socket
import subprocess
import time

SERVING = re.compile(r"serving (http://[^ /]+:(\d+)/)")


class CamserverFailed(RuntimeError):
    """The server ended, or did not say what was waited for in time; the text
    holds the end of its standard error."""


def free_port(host="127.0.0.1"):
    """A TCP port free on `host` at the moment of the call."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def end_with_parent():
    """For preexec_fn: the child gets SIGTERM when the process that started it
    dies, so no server outlives a crashed test (Linux only)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Camserver:
    """One server process: `executable --config <directory>/<config_name> args...`.

    `env` is added to this process's environment (a value of None removes
    the variable); `cwd` is the server's working directory (default: this
    process's); `preexec_fn` runs in the child before the executable."""

    def __init__(self, executable, directory, config, args=(), env=None, cwd=None, preexec_fn=None,
                 config_name="camserver.conf", out_name="server.out", err_name="server.err"):
        self.dir = os.fspath(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.config_path = os.path.join(self.dir, config_name)
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write(config)
        environment = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = str(value)
        self.out_path = os.path.join(self.dir, out_name)
        self.err_path = os.path.join(self.dir, err_name)
        self.url = None
        self.port = None
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([os.fspath(executable), "--config", self.config_path] + list(args),
                                         cwd=cwd, env=environment, preexec_fn=preexec_fn,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.pid = self.proc.pid

    def out(self):
        """Everything the server printed on standard output so far."""
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def err(self):
        """Everything the server printed on standard error so far."""
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def err_tail(self, lines=20):
        return "".join(self.err().splitlines(keepends=True)[-lines:])

    def find(self, pattern):
        """The first match of `pattern` in the standard output so far, or None.
        Raises CamserverFailed once the server has ended without printing it."""
        ended = self.proc.poll() is not None  # before the read: what it printed before ending counts
        m = re.search(pattern, self.out())
        if m is None and ended:
            raise CamserverFailed("%s ended with status %s; the end of its standard error:\n%s"
                                  % (os.path.basename(self.proc.args[0]), self.proc.returncode, self.err_tail()))
        return m

    def wait_for(self, pattern, what, timeout=30.0):
        """Waits until the standard output matches `pattern`; the match (its
        first group when it has one)."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.find(pattern)
            if m is not None:
                return m.group(1) if m.re.groups else m.group(0)
            if time.monotonic() > deadline:
                raise CamserverFailed("%s did not print %s within %g s; the end of its standard error:\n%s"
                                      % (os.path.basename(self.proc.args[0]), what, timeout, self.err_tail()))
            time.sleep(0.02)

    def wait_serving(self, timeout=30.0):
        """Waits for the "serving" line; sets and returns `url` (with a slash at its end) and sets `port`."""
        self.wait_for(SERVING, "its HTTP address", timeout)
        m = SERVING.search(self.out())
        self.url, self.port = m.group(1), int(m.group(2))
        return self.url

    def stop(self, timeout=60.0):
        """SIGTERM, then SIGKILL after `timeout` seconds; the exit status
        (negative for a signal), or None when it had to be killed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
