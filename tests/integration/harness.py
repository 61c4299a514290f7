"""Helpers shared by the integration tests: servers, the client, the binary.

Every test runs the built quorlin binary as a subprocess against a real
MariaDB server on 127.0.0.1. The runner (run_tests.sh) starts one shared
server and exports its coordinates:

    QUORLIN_BIN          the binary under test (default: build/quorlin)
    QUORLIN_TEST_DIR     the runner's scratch directory
    QUORLIN_TEST_PORT    the shared server's TCP port
    QUORLIN_TEST_SOCKET  the shared server's Unix socket (root, no password)

A test module run on its own (python3 -m unittest test_logs) starts a
shared server of its own instead, and stops it at exit.

The object-store tests share one S3 gateway (a throwaway Ceph cluster,
scripts/s3-gateway.sh), started by the first test of a process that asks for it, in
QUORLIN_TEST_DIR/s3-PID, and stopped when the test process ends; a run without
such tests never starts it.

Accounts on every server started here: root without a password over the
socket; bench / benchpw with every privilege from anywhere.

Everything is bytes: SQL in, client output out, arguments, file contents.
"""

import atexit
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest
import time
from pathlib import Path
from zoneinfo import ZoneInfo

REPO = Path(__file__).resolve().parents[2]
TEST_SERVER = REPO / "scripts" / "test-server.sh"
S3_GATEWAY = REPO / "scripts" / "s3-gateway.sh"
FIXTURES = REPO / "tests" / "fixtures"
BIN = os.environ.get("QUORLIN_BIN") or str(REPO / "build" / "quorlin")
SLOW = os.environ.get("QUORLIN_SLOW_TESTS") == "1"
# Set by the test script for the sanitizer build; slow tests may use it to
# scale down.
SANITIZED = os.environ.get("QUORLIN_SANITIZED") == "1"

USER = "bench"
PASSWORD = "benchpw"

LOCALES = ("C", "C.UTF-8")

_DAYS = b"(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat)"
_MONTHS = b"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
# The 24-character stamp in front of every log-file line, with its ": ".
LOG_STAMP = re.compile(
    _DAYS + b" " + _MONTHS
    + rb" (?:0[1-9]|[12]\d|3[01]) (?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d \d{4}: ")
# A console message on standard error: "HH:MM:SS: text".
CONSOLE_LINE = re.compile(rb"^(?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d: (.*)$")

_lock = threading.RLock()
_servers = []        # servers this process started and must stop
_temp_dirs = []      # scratch directories to remove at exit
_processes = []      # long-running quorlin processes to kill at exit
_shared = None
_scratch_root = None
_gateway = None


# --- scratch space ---------------------------------------------------------

def _root():
    """This process's scratch directory (inside QUORLIN_TEST_DIR if set)."""
    global _scratch_root
    with _lock:
        if _scratch_root is None:
            parent = os.environ.get("QUORLIN_TEST_DIR") or None
            _scratch_root = tempfile.mkdtemp(prefix="py-", dir=parent)
            _temp_dirs.append(_scratch_root)
        return _scratch_root


def temp_dir(prefix="t-"):
    """A new empty directory, removed when the test process ends."""
    return Path(tempfile.mkdtemp(prefix=prefix, dir=_root()))


# --- servers ---------------------------------------------------------------

class Server:
    """One running MariaDB server: port, socket, and a client bound to it."""

    def __init__(self, directory, owned):
        self.dir = Path(directory)
        self.port = int((self.dir / "port").read_text().strip())
        self.socket = str(self.dir / "sock")
        self._owned = owned

    def mysql(self, sql, **kwargs):
        return mysql(sql, server=self, **kwargs)

    def rows(self, sql, **kwargs):
        return rows(sql, server=self, **kwargs)

    def quorlin_args(self, user=USER, password=PASSWORD):
        """Arguments that point quorlin at this server over TCP."""
        return ["-s", "127.0.0.1", "-p", str(self.port), "-u", user, "-w", password]

    def stop(self):
        if not self._owned:
            return
        self._owned = False
        subprocess.run(["bash", str(TEST_SERVER), "stop", str(self.dir)],
                       stdin=subprocess.DEVNULL, check=False)
        with _lock:
            if self in _servers:
                _servers.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def start_server(*mariadbd_args):
    """Start an extra server (a restore target, or one with special options
    such as "--max-allowed-packet=1M"). It is stopped by stop(), by leaving
    a with-block, and in any case when the test process ends or is killed
    by SIGINT, SIGTERM or SIGHUP."""
    parent = os.environ.get("QUORLIN_TEST_DIR") or _root()
    # Short names: the socket path must stay under 108 bytes.
    directory = tempfile.mkdtemp(prefix="extra-", dir=parent)
    proc = subprocess.run(
        ["bash", str(TEST_SERVER), "start", directory, *mariadbd_args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        subprocess.run(["bash", str(TEST_SERVER), "stop", directory], check=False)
        raise RuntimeError("test server did not start:\n"
                           + proc.stdout.decode(errors="replace"))
    server = Server(directory, owned=True)
    with _lock:
        _servers.append(server)
    return server


class TargetServerTest(unittest.TestCase):
    """A test class with a server of its own, cls.target, started once for
    the class and stopped after its last test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.target = start_server()

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        super().tearDownClass()


def shared_server():
    """The server all tests share. Tests that create databases on it drop
    them again (see temp_database): other tests back up every database."""
    global _shared
    if _shared is None:
        port = os.environ.get("QUORLIN_TEST_PORT")
        sock = os.environ.get("QUORLIN_TEST_SOCKET")
        if port and sock:
            srv = Server.__new__(Server)
            srv.dir = Path(sock).parent
            srv.port = int(port)
            srv.socket = sock
            srv._owned = False
            _shared = srv
        else:
            _shared = start_server()
    return _shared


def _server_for(server, port):
    if server is not None:
        return server
    if port is None:
        return shared_server()
    for candidate in [_shared, *_servers]:
        if candidate is not None and candidate.port == int(port):
            return candidate
    raise ValueError("no server known on port %s" % port)


# --- the object store ------------------------------------------------------

class Gateway:
    """The running S3 gateway: its endpoint, the test user's keys, the
    store's own client (s3cmd) and buckets of one's own for each test."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.port = int((self.dir / "port").read_text().strip())
        self.endpoint = (self.dir / "endpoint").read_text().strip()
        self.access_key = (self.dir / "access-key").read_text().strip()
        self.secret_key = (self.dir / "secret-key").read_text().strip()
        self._buckets = 0
        self._config = self.dir / "s3cmd.cfg"
        self._config.write_text(
            "[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%d\n"
            "host_bucket = 127.0.0.1:%d\nuse_https = False\nsignature_v2 = False\n"
            % (self.access_key, self.secret_key, self.port, self.port))

    def env(self, **overrides):
        """The variables that point quorlin at this gateway (env_extra of
        run_quorlin); keyword arguments replace or (with None) drop some."""
        env = {"AWS_ENDPOINT_URL": self.endpoint, "AWS_REGION": "us-east-1",
               "AWS_ACCESS_KEY_ID": self.access_key, "AWS_SECRET_ACCESS_KEY": self.secret_key,
               "AWS_SESSION_TOKEN": None, "AWS_ENDPOINT_URL_S3": None, "AWS_DEFAULT_REGION": None,
               "AWS_MAX_ATTEMPTS": None}
        env.update(overrides)
        return env

    def s3cmd(self, *args, check=True):
        """Runs s3cmd with ARGS against the gateway; its stdout (bytes)."""
        proc = subprocess.run(["s3cmd", "-c", str(self._config), "--no-progress"] + [_bytes(a) for a in args],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check and proc.returncode != 0:
            raise AssertionError("s3cmd %r failed: %r" % (args, proc.stderr))
        return proc.stdout

    def new_bucket(self):
        """A new empty bucket's name."""
        with _lock:
            self._buckets += 1
            name = "t%d-%d" % (os.getpid(), self._buckets)
        self.s3cmd("mb", "s3://" + name)
        return name

    def put(self, path, url):
        self.s3cmd("put", os.fsdecode(path), url)

    def get(self, url, path):
        self.s3cmd("get", "--force", url, os.fsdecode(path))

    def keys(self, bucket):
        """The keys of the objects in BUCKET, as str."""
        out = self.s3cmd("ls", "-r", "s3://" + bucket).decode()
        return sorted(line.split("s3://" + bucket + "/", 1)[1] for line in out.splitlines() if "s3://" in line)

    def stop_gateway(self):
        """Ends the gateway daemon alone (the cluster stays); start_gateway
        brings it back on its port."""
        subprocess.run(["bash", str(S3_GATEWAY), "stop-rgw", str(self.dir)], check=True)

    def start_gateway(self):
        subprocess.run(["bash", str(S3_GATEWAY), "start-rgw", str(self.dir)], check=True)

    def stop(self):
        subprocess.run(["bash", str(S3_GATEWAY), "stop", str(self.dir)], stdin=subprocess.DEVNULL, check=False)


def shared_gateway():
    """The S3 gateway of this test process, started on first use."""
    global _gateway
    with _lock:
        if _gateway is None:
            # One per test process: modules run side by side in processes of their own.
            parent = os.environ.get("QUORLIN_TEST_DIR") or _root()
            directory = os.path.join(parent, "s3-%d" % os.getpid())
            proc = subprocess.run(
                ["bash", str(S3_GATEWAY), "start", directory, "--owner", str(os.getpid())],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if proc.returncode != 0:
                subprocess.run(["bash", str(S3_GATEWAY), "stop", directory], check=False)
                raise RuntimeError("S3 gateway did not start:\n" + proc.stdout.decode(errors="replace"))
            _gateway = Gateway(directory)
        return _gateway


# --- the stock client ------------------------------------------------------

def _bytes(value):
    return value if isinstance(value, bytes) else os.fsencode(value)


def mysql(sql, database=None, port=None, user="root", password=None,
          server=None, binary_mode=False, column_names=False, check=True,
          timeout=600):
    """Run SQL (bytes or str) through the stock mariadb client over the
    server's socket and return its standard output as bytes (batch mode:
    tab-separated, no column names unless column_names). binary_mode adds
    --binary-mode, which a restore of arbitrary bytes may need. A failing
    client raises AssertionError with its error text unless check=False."""
    srv = _server_for(server, port)
    cmd = [b"mariadb", b"--no-defaults", b"--default-character-set=utf8mb4",
           b"-S", _bytes(srv.socket), b"-u", _bytes(user), b"--batch"]
    if password is not None:
        cmd.append(b"--password=" + _bytes(password))
    if not column_names:
        cmd.append(b"--skip-column-names")
    if binary_mode:
        cmd.append(b"--binary-mode")
    if database is not None:
        cmd.append(b"--database=" + _bytes(database))
    proc = subprocess.run(cmd, input=_bytes(sql) if isinstance(sql, str) else sql,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError("mariadb client failed (%d): %s" % (
            proc.returncode, proc.stderr.decode(errors="replace")))
    return proc.stdout


_UNESCAPE = {b"0": b"\0", b"t": b"\t", b"n": b"\n", b"\\": b"\\"}


def rows(sql, **kwargs):
    """The result of a query as a list of tuples of bytes. SQL NULL comes
    back as None (so does the four-letter text NULL: select HEX() where it
    matters)."""
    return batch_rows(mysql(sql, **kwargs))


def batch_rows(out):
    """The rows of the stock client's batch output OUT, as rows() gives them."""
    result = []
    for line in out.split(b"\n")[:-1] if out else []:
        fields = []
        for raw in line.split(b"\t"):
            if raw == b"NULL":
                fields.append(None)
            else:
                fields.append(re.sub(rb"\\(.)", lambda m: _UNESCAPE.get(m.group(1), m.group(0)), raw))
        result.append(tuple(fields))
    return result


def load_fixture(name, database=None, server=None):
    """Feed tests/fixtures/NAME to the client."""
    return mysql((FIXTURES / name).read_bytes(), database=database, server=server)


def quote_name(name):
    """A database, table or column name as a back-quoted SQL identifier."""
    return b"`" + _bytes(name).replace(b"`", b"``") + b"`"


def quote_literal(text):
    """Bytes as a single-quoted SQL string literal (backslash escapes on)."""
    return b"'" + _bytes(text).replace(b"\\", b"\\\\").replace(b"'", b"\\'") + b"'"


def drop_fixture(databases, accounts, server=None):
    """Drop the databases and accounts a fixture made, where they exist."""
    sql = b"".join(b"DROP DATABASE IF EXISTS " + quote_name(db) + b";\n" for db in databases)
    sql += b"".join(b"DROP USER IF EXISTS " + account + b";\n" for account in accounts)
    mysql(sql, server=server, check=False)


def temp_database(testcase, name, setup_sql=b"", server=None):
    """Create database NAME (dropped first if left over), run setup_sql in
    it, and drop it when the test ends."""
    qname = quote_name(name)
    mysql(b"DROP DATABASE IF EXISTS " + qname + b"; CREATE DATABASE " + qname + b";",
          server=server)
    testcase.addCleanup(mysql, b"DROP DATABASE IF EXISTS " + qname + b";",
                        server=server, check=False)
    if setup_sql:
        mysql(b"USE " + qname + b";\n" + _bytes(setup_sql), server=server)
    return _bytes(name)


def lock_table(testcase, table, server=None):
    """Hold a write lock on TABLE (a quoted `db`.`t`) from a stock client, so
    that a run waits inside its backup. Returns the function that releases
    it, which also runs when the test ends."""
    srv = server or shared_server()
    holder = subprocess.Popen(["mariadb", "--no-defaults", "--unbuffered", "--batch", "--skip-column-names",
                               "-S", srv.socket, "-u", "root"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def release():
        if holder.poll() is None:
            holder.stdin.write(b"UNLOCK TABLES;\n")
            holder.stdin.close()
            holder.wait(timeout=30)
        holder.stdout.close()
        holder.stderr.close()

    testcase.addCleanup(lambda: holder.poll() is not None or holder.kill())
    holder.stdin.write(b"LOCK TABLES " + _bytes(table) + b" WRITE; SELECT 'locked';\n")
    holder.stdin.flush()
    testcase.assertEqual(holder.stdout.readline(), b"locked\n")
    return release


def mount_tmpfs(testcase, directory, size):
    """Mount a tmpfs of SIZE (e.g. "64k") on DIRECTORY until the test ends;
    skips the test where mounting is not allowed."""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", str(directory)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        testcase.skipTest("cannot mount a file system here: %s" % mounted.stdout.decode().strip())
    testcase.addCleanup(subprocess.run, ["umount", "-l", str(directory)], check=False)


# --- ports that fail on purpose --------------------------------------------

def closed_port():
    """A TCP port on 127.0.0.1 with nothing listening: connects are refused
    at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HangingListener:
    """A TCP listener on 127.0.0.1 that accepts connections and never says
    a word, so a client waiting for the server greeting hangs until it is
    killed. Use as a context manager; .port is the port."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.accepted = threading.Event()
        self._conns = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            self.accepted.set()

    def close(self):
        for c in self._conns:
            c.close()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# --- the binary ------------------------------------------------------------

class Result:
    """What one run of the binary left: returncode, stdout and stderr
    (bytes), and the working and home directories it ran in (Path)."""

    def __init__(self, returncode, stdout, stderr, cwd, home):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.cwd = Path(cwd)
        self.home = Path(home)

    def read(self, name):
        """Bytes of a file in the working directory, or None if missing."""
        path = self.cwd / name
        return path.read_bytes() if path.is_file() else None

    def exists(self, name):
        return os.path.lexists(self.cwd / name)

    def error_log(self):
        """Texts of error.log's lines, stamps removed ([] if no file)."""
        return log_texts(self.read("error.log") or b"")

    def process_log(self):
        """Texts of quorlin.log's lines, stamps removed ([] if no file)."""
        return log_texts(self.read("quorlin.log") or b"")

    def console(self):
        """Texts of the console messages on standard error."""
        return console_messages(self.stderr)

    def files(self, manifests=False):
        """Every path under the working directory, relative, as bytes; the
        backup's manifests only with MANIFESTS (test_manifest checks them)."""
        out = []
        root = os.fsencode(self.cwd)
        for dirpath, dirnames, filenames in os.walk(root):
            for n in dirnames + filenames:
                if manifests or not is_manifest(n):
                    out.append(os.path.relpath(os.path.join(dirpath, n), root))
        return sorted(out)

    def describe(self):
        """Everything about the run, for assertion messages."""
        return ("exit %s\n--- stdout\n%r\n--- stderr\n%r\n--- files %r"
                % (self.returncode, self.stdout, self.stderr, self.files()))


MANIFEST_NAME = b"%manifest.json"


def is_manifest(name):
    """Whether a file or entry name (bytes or str) is a database's manifest."""
    return _bytes(name).split(b"/")[-1] == MANIFEST_NAME


def log_texts(data):
    """Split a log file into its lines' texts. Every line must be a stamp,
    ": ", a text and a line feed; anything else fails the test."""
    if not data:
        return []
    if not data.endswith(b"\n"):
        raise AssertionError("log does not end with a line feed: %r" % data[-80:])
    texts = []
    for line in data[:-1].split(b"\n"):
        m = LOG_STAMP.match(line)
        if not m:
            raise AssertionError("log line without a proper stamp: %r" % line)
        texts.append(line[m.end():])
    return texts


def console_messages(stderr):
    """Console messages on standard error, each with its own line feeds: a
    line without the "HH:MM:SS: " stamp continues the message before it (the
    "\\nBackup database: " message spans two lines). Lines before the first
    message (the parser's logo and usage text) are not messages."""
    messages = []
    lines = stderr.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for line in lines:
        m = CONSOLE_LINE.match(line)
        if m:
            messages.append(m.group(1))
        elif messages:
            messages[-1] += b"\n" + line
    return messages


def seconds_between(before, after, zone):
    """The local time in ZONE of every whole second from BEFORE to one after
    AFTER (epoch seconds): what a stamp taken in between may show."""
    return [datetime.datetime.fromtimestamp(t, ZoneInfo(zone))
            for t in range(int(before), int(after) + 2)]


def _environment(home, locale, env_extra):
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE", "HOME"))}
    env = {os.fsencode(k): os.fsencode(v) for k, v in env.items()}
    if locale:
        env[b"LC_ALL"] = os.fsencode(locale)
    if home is not None:
        env[b"HOME"] = _bytes(home)
    for k, v in (env_extra or {}).items():
        if v is None:
            env.pop(_bytes(k), None)
        else:
            env[_bytes(k)] = _bytes(v)
    return env


def _prepare(args, cwd, home):
    cwd = Path(cwd) if cwd is not None else temp_dir("cwd-")
    home = Path(home) if home is not None else temp_dir("home-")
    argv = [_bytes(BIN)] + [_bytes(a) for a in args]
    return argv, cwd, home


def run_quorlin(args, cwd=None, home=None, env_extra=None, locale="C.UTF-8",
                timeout=300, stdin=b""):
    """Run the binary with ARGS (str or bytes each) and wait for it.

    It runs in CWD and with HOME (the single-instance lock lives there),
    each a fresh empty directory unless given; LC_ALL is LOCALE (None: the
    caller's locale settings are dropped and none is set). env_extra adds
    or (with None) removes variables. A run that outlasts TIMEOUT seconds
    is killed and fails the test."""
    argv, cwd, home = _prepare(args, cwd, home)
    try:
        proc = subprocess.run(argv, cwd=cwd, env=_environment(home, locale, env_extra),
                              input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("quorlin %r did not end within %s s; stderr so far: %r"
                             % (args, timeout, e.stderr))
    return Result(proc.returncode, proc.stdout, proc.stderr, cwd, home)


class Running:
    """A quorlin process left running (see spawn_quorlin)."""

    def __init__(self, popen, cwd, home):
        self.popen = popen
        self.pid = popen.pid
        self.cwd = Path(cwd)
        self.home = Path(home)
        self._reaped = False

    def kill(self, sig=signal.SIGKILL):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        if not self._reaped:
            self._reaped = True
            self.popen.communicate(timeout=30)
        with _lock:
            if self in _processes:
                _processes.remove(self)

    def wait(self, timeout=300):
        """Wait for the end; returns a Result."""
        try:
            out, err = self.popen.communicate(timeout=timeout)
            self._reaped = True
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("quorlin did not end within %s s" % timeout)
        with _lock:
            if self in _processes:
                _processes.remove(self)
        return Result(self.popen.returncode, out, err, self.cwd, self.home)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False


def spawn_quorlin(args, cwd=None, home=None, env_extra=None, locale="C.UTF-8"):
    """Start the binary and return at once (a Running; use it as a context
    manager or call kill/wait). It is killed at the latest when the test
    process ends. Arguments as for run_quorlin."""
    argv, cwd, home = _prepare(args, cwd, home)
    popen = subprocess.Popen(argv, cwd=cwd, env=_environment(home, locale, env_extra),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    running = Running(popen, cwd, home)
    with _lock:
        _processes.append(running)
    return running


def wait_for(predicate, timeout=30, interval=0.05):
    """Poll PREDICATE until it is true; False if TIMEOUT seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())


# --- cleanup on every way out ----------------------------------------------

def _cleanup():
    for running in list(_processes):
        try:
            running.kill()
        except Exception:
            pass
    _processes.clear()
    for server in list(_servers):
        try:
            server.stop()
        except Exception:
            pass
    if _gateway is not None:
        _gateway.stop()
    if os.environ.get("QUORLIN_KEEP_TEMP") != "1":
        for d in _temp_dirs:
            shutil.rmtree(d, ignore_errors=True)


def _on_signal(signum, frame):
    _cleanup()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_cleanup)
for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) in (signal.SIG_DFL, signal.default_int_handler):
        signal.signal(_sig, _on_signal)
