#!/usr/bin/python3
"""A Tango database for the tests, all on loopback and in one directory: a
MariaDB server with its own data directory (no system service), the `tango`
schema as Debian's tango-db ships it, and DataBaseds.

    tango_db.py start DIR   starts it; DIR/tango_host holds HOST:PORT
    tango_db.py stop DIR    stops it and removes DIR

When it cannot start (a package missing, a server that does not come up),
`start` still exits 0 and writes the reason to DIR/skip, so that the tests
that need the database report themselves skipped with that reason. Tests run
alone (without CTest's fixture) start one of their own through `Fixture`.
"""

import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from camserver_process import free_port  # noqa: E402

MARIADBD = "/usr/sbin/mariadbd"
INSTALL_DB = "/usr/bin/mariadb-install-db"
CLIENT = "/usr/bin/mariadb"
DATABASEDS = "/usr/lib/tango/DataBaseds"
TANGO_ADMIN = "/usr/bin/tango_admin"
SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
START_WAIT_S = 30.0

NEEDED = [(MARIADBD, "mariadb-server"), (INSTALL_DB, "mariadb-server"), (CLIENT, "mariadb-client"),
          (DATABASEDS, "tango-db"), (SCHEMA, "tango-db"), (TANGO_ADMIN, "libtango-tools")]


class Unavailable(Exception):
    """The database cannot be had here; the message says why."""


def wait_until(what, check, log=None, timeout=START_WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    tail = ""
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            tail = f.read()[-2000:]
    raise Unavailable("%s did not come up within %.0f s%s" % (what, timeout, "; its log:\n" + tail if tail else ""))


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


# Set by a test process's own database: its servers end with that process,
# even when it is killed. CTest's fixture's servers outlive the start command.
TIED = False


def end_with_parent():
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(argv, log, env=None):
    with open(log, "ab") as out:
        return subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env, start_new_session=True, preexec_fn=end_with_parent if TIED else None)


def run_sql(d, sql):
    subprocess.run([CLIENT, "--no-defaults", "--socket=" + os.path.join(d, "mysql.sock"), "-uroot"],
                   input=sql.encode(), check=True, capture_output=True, timeout=60)


# Room a data directory takes in memory (about 38 MB each, and a test may run
# a database of its own beside the run's), with a margin.
SHM_NEEDED = 256 * 1024 * 1024


def shm_room():
    st = os.statvfs("/dev/shm")
    return st.f_bavail * st.f_frsize


def data_directory(d):
    """MariaDB's data directory: in memory where /dev/shm is there with room
    (creating it on disk waits for every fsync: 5 s against 0.5 s), else
    under `d`."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) and shm_room() >= SHM_NEEDED:
        data = tempfile.mkdtemp(prefix="tango-db-mysql-", dir="/dev/shm")
    else:
        data = os.path.join(d, "mysql")
    write(d, "mysql.datadir", data)
    return data


def start_mariadb(d):
    data = data_directory(d)
    log = os.path.join(d, "mariadb.log")
    user = ["--user=root"] if os.geteuid() == 0 else []
    r = subprocess.run([INSTALL_DB, "--no-defaults", "--datadir=" + data, "--skip-test-db",
                        "--auth-root-authentication-method=socket", "--innodb-log-file-size=8M"] + user,
                       capture_output=True, timeout=120)
    if r.returncode != 0:
        raise Unavailable("mariadb-install-db failed: " + r.stdout.decode(errors="replace")[-1500:]
                          + r.stderr.decode(errors="replace")[-1500:])
    port = free_port()
    proc = spawn([MARIADBD, "--no-defaults", "--datadir=" + data, "--socket=" + os.path.join(d, "mysql.sock"),
                  "--port=%d" % port, "--bind-address=127.0.0.1", "--skip-name-resolve",
                  "--pid-file=" + os.path.join(d, "mariadb.pid"), "--log-error=" + log,
                  "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M", "--skip-log-bin",
                  "--max-connections=50",
                  "--sql-mode=NO_ENGINE_SUBSTITUTION",  # the schema relies on column defaults
                  "--innodb-fast-shutdown=2"] + user, log)  # a throw-away database: no clean-up at the stop
    write(d, "mariadb.proc", str(proc.pid))
    wait_until("MariaDB", lambda: proc.poll() is None and port_open(port) and
               os.path.exists(os.path.join(d, "mysql.sock")), log)
    return port


def load_schema(d, password):
    with open(SCHEMA) as f:
        schema = f.read()
    run_sql(d, "CREATE DATABASE tango;\nUSE tango;\n" + schema)
    # The database server's own account: loopback only, a password made for this run.
    run_sql(d, "CREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY '%s';\n"
               "GRANT ALL PRIVILEGES ON tango.* TO 'tango'@'127.0.0.1';\nFLUSH PRIVILEGES;\n" % password)


def mysql_env(d):
    """MYSQL_HOST, MYSQL_USER and MYSQL_PASSWORD of the database, for the
    Tango servers that reach MariaDB themselves (DataBaseds,
    TangoAccessControl)."""
    env = {}
    for line in read(os.path.join(d, "mysql.env")).splitlines():
        key, _, value = line.partition("=")
        env[key] = value
    return env


def save_mysql_env(d, mysql_port, password):
    # The run's own password, readable by this user only, removed with the directory.
    fd = os.open(os.path.join(d, "mysql.env"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("MYSQL_HOST=127.0.0.1:%d\nMYSQL_USER=tango\nMYSQL_PASSWORD=%s\n" % (mysql_port, password))


def start_databaseds(d):
    port = free_port()
    env = dict(os.environ, TANGO_HOST="127.0.0.1:%d" % port, **mysql_env(d))
    log = os.path.join(d, "databaseds.log")
    proc = spawn([DATABASEDS, "2", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % port], log, env)
    write(d, "databaseds.proc", str(proc.pid))
    host = "127.0.0.1:%d" % port

    def answers():
        if proc.poll() is not None:
            raise Unavailable("DataBaseds exited with %r: %s" % (proc.returncode, read(log)[-2000:]))
        return subprocess.run([TANGO_ADMIN, "--ping-database"], env=dict(os.environ, TANGO_HOST=host),
                              capture_output=True, timeout=30).returncode == 0
    wait_until("DataBaseds", answers, log)
    return host


def write(d, name, text):
    with open(os.path.join(d, name), "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start(d):
    """Starts the database in `d`; returns TANGO_HOST. Raises Unavailable."""
    missing = sorted({pkg for path, pkg in NEEDED if not os.path.exists(path)})
    if missing:
        raise Unavailable("the Tango database needs the Debian packages " + " ".join(missing))
    os.makedirs(d, exist_ok=True)
    try:
        password = secrets.token_hex(16)
        mysql_port = start_mariadb(d)
        load_schema(d, password)
        save_mysql_env(d, mysql_port, password)
        host = start_databaseds(d)
    except (Unavailable, subprocess.SubprocessError, OSError) as e:
        stop(d, remove=False)
        if isinstance(e, subprocess.CalledProcessError):
            raise Unavailable("loading the schema failed: %s" % (e.stderr or b"").decode(errors="replace")[-1500:])
        raise Unavailable(str(e)) if not isinstance(e, Unavailable) else e
    write(d, "tango_host", host)
    return host


def alive(pid):
    """True while the process runs; an ended one its parent has not yet
    reaped (a zombie) counts as ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end(pid_file, sig=signal.SIGTERM, timeout=20.0):
    text = read(pid_file).strip()
    if not text:
        return
    pid = int(text)
    try:
        os.killpg(pid, sig)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid):
            break
        try:  # our own child when started from this process
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.05)
    else:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    os.remove(pid_file)


def stop(d, remove=True):
    # A database that is removed right after keeps nothing worth a clean
    # shutdown (which takes the two servers about 4 s).
    sig = signal.SIGKILL if remove else signal.SIGTERM
    end(os.path.join(d, "databaseds.proc"), sig)
    end(os.path.join(d, "mariadb.proc"), sig)
    data = read(os.path.join(d, "mysql.datadir")).strip()
    if data and os.path.basename(data).startswith("tango-db-mysql-"):
        shutil.rmtree(data, ignore_errors=True)
    if remove:
        shutil.rmtree(d, ignore_errors=True)


class Fixture:
    """The database of the test run: the one CTest's fixture started (its
    directory in TANGO_DB_DIR), or one of this process's own (`own`, or
    without TANGO_DB_DIR)."""

    def __init__(self, own=False):
        self.own = None
        d = None if own else os.environ.get("TANGO_DB_DIR")
        self.dir = d
        if d:
            skip = read(os.path.join(d, "skip"))
            if skip:
                raise Unavailable(skip)
            self.host = read(os.path.join(d, "tango_host")).strip()
            if not self.host:
                raise Unavailable("the test run's Tango database in %s did not start" % d)
        else:
            global TIED
            TIED = True
            self.own = tempfile.mkdtemp(prefix="tango-db-")
            self.dir = self.own
            try:
                self.host = start(self.own)
            except Unavailable:
                shutil.rmtree(self.own, ignore_errors=True)
                raise

    def mysql_env(self):
        return mysql_env(self.dir)

    def close(self):
        if self.own:
            stop(self.own)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop"):
        print("usage: %s start|stop DIR" % argv[0], file=sys.stderr)
        return 2
    d = os.path.abspath(argv[2])
    if argv[1] == "stop":
        stop(d)
        return 0
    if os.path.exists(d):
        stop(d)
    t0 = time.monotonic()
    for attempt in (1, 2):  # a second time with other ports, should a port have been taken meanwhile
        try:
            host = start(d)
            print("Tango database at %s (%.1f s)" % (host, time.monotonic() - t0))
            return 0
        except Unavailable as e:
            print("the Tango database did not start (attempt %d): %s" % (attempt, e))
            reason = str(e)
            stop(d)
            if reason.startswith("the Tango database needs"):
                break
    os.makedirs(d, exist_ok=True)
    write(d, "skip", reason)
    print("SKIP: no Tango database: %s" % reason)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
