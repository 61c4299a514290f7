"""What the file-mode dump tests share: the qf_ fixture databases, a model
of the script bytes worked out from how the server renders values, a reader
for insert lines, console messages that span lines, and row snapshots for
comparing two servers.

Everything is bytes, as in harness.py.
"""

import os
import re
import subprocess
import threading
import time
from pathlib import Path

import harness
from harness import quote_name, run_quorlin

FIXTURE = "dump_fixtures.sql"

# Every database dump_fixtures.sql creates; the loader drops them first.
FIXTURE_DATABASES = [
    b"qf_shop", b"qf_rows", "qf_bäckup".encode(), b"qf_latin", b"qf_empty",
    b"qf_paths", b"qf_x/../../evil", b"qf_rights",
]
READER = "reader"
READER_PASSWORD = "readerpw"
READER_HOSTS = ("%", "localhost", "127.0.0.1")

# The line the row export prints after every table.
PROGRESS_CLEAR = b"\t\t\t\t\t\t\t\t\r"
CONNECT_FAILED = b"Not connect SQL server!"


def progress(done, total):
    return b"formating record %d\tfrom %d\r" % (done, total)


# --- fixtures ---------------------------------------------------------------

def load_fixtures(server=None):
    harness.load_fixture(FIXTURE, server=server)


def drop_fixtures(server=None):
    harness.drop_fixture(FIXTURE_DATABASES,
                         [b"'reader'@'" + h.encode() + b"'" for h in READER_HOSTS], server=server)


def grant_to_reader(privilege, database, table, server=None):
    """GRANT to every reader account; returns the matching REVOKE."""
    target = quote_name(database) + b"." + quote_name(table)
    accounts = b", ".join(b"'reader'@'" + h.encode() + b"'" for h in READER_HOSTS)
    harness.mysql(b"GRANT " + privilege + b" ON " + target + b" TO " + accounts + b";",
                  server=server)
    return b"REVOKE " + privilege + b" ON " + target + b" FROM " + accounts + b";"


# --- running the binary -----------------------------------------------------

def dump(args, server=None, user=harness.USER, password=harness.PASSWORD, **kwargs):
    """A file-mode run against SERVER (default: the shared one) over TCP."""
    srv = server or harness.shared_server()
    return run_quorlin(srv.quorlin_args(user, password) + ["-z"] + list(args), **kwargs)


console_messages = harness.console_messages


def table_messages(database, names):
    """The console messages of backing up the tables NAMES of DATABASE."""
    return [b"\nBackup database: " + database] + [b"Backup table: " + n for n in names]


def tree(root, manifests=False):
    """Every path under ROOT, relative, as bytes, sorted; directories too;
    the manifests only with MANIFESTS."""
    out = []
    base = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(base):
        for n in dirnames + filenames:
            if manifests or not harness.is_manifest(n):
                out.append(os.path.relpath(os.path.join(dirpath, n), base))
    return sorted(out)


# --- the script model -------------------------------------------------------

def quote_value(value):
    """A value as it stands in an insert line: NULL, or the server's QUOTE()
    literal (backslash, single quote, NUL and Control-Z escaped) with CR and
    LF then written as \\r and \\n."""
    if value is None:
        return b"NULL"
    out = bytearray(b"'")
    for byte in value:
        ch = bytes([byte])
        out += {b"\\": b"\\\\", b"'": b"\\'", b"\0": b"\\0", b"\x1a": b"\\Z",
                b"\r": b"\\r", b"\n": b"\\n"}.get(ch, ch)
    out += b"'"
    return bytes(out)


def insert_line(table, values):
    """One row's line, its values given as bytes (None for NULL)."""
    return (b"INSERT IGNORE " + quote_name(table) + b" VALUES ("
            + b",".join(quote_value(v) for v in values) + b");\n")


# The first line of every script: how it is to be read.
PREAMBLE = (b"SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0,"
            b" sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','');")


def column_listing(database):
    """The query that lists the columns of every table of DATABASE at once,
    as the process log names it."""
    return (b"SELECT TABLE_SCHEMA,TABLE_NAME,ORDINAL_POSITION,COLUMN_NAME,COLUMN_TYPE,COLLATION_NAME,EXTRA"
            b" FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" + database.replace(b"\\", b"\\\\").replace(b"'", b"''") + b"'")


def structure_lines(database, table, columns):
    """The four lines that open every script; COLUMNS are (name, type)."""
    definitions = b",".join(quote_name(n) + b" " + t for n, t in columns)
    return (PREAMBLE + b"\n" + b"CREATE DATABASE IF NOT EXISTS " + quote_name(database) + b";\n"
            + b"USE " + quote_name(database) + b";\n"
            + b"CREATE TABLE IF NOT EXISTS " + quote_name(table)
            + b" (" + definitions + b");\n")


def script(database, table, columns, rows):
    return (structure_lines(database, table, columns)
            + b"".join(insert_line(table, r) for r in rows))


def latin1_as_utf8(data):
    """The server's latin1 (cp1252, with the five unassigned bytes kept as
    the code points of the same value) recoded to UTF-8."""
    out = []
    for byte in data:
        try:
            out.append(bytes([byte]).decode("cp1252"))
        except UnicodeDecodeError:
            out.append(chr(byte))
    return "".join(out).encode("utf-8")


_LITERAL = re.compile(rb"'(?:[^'\\\r\n]|\\.)*'|NULL")


def parse_insert_line(line):
    """(table, values) of one insert line (no line end), each value the raw
    token ('...' literal or NULL); None when LINE is not a complete insert
    statement of literals and NULLs."""
    m = re.match(rb"INSERT IGNORE (`(?:[^`]|``)+`) VALUES \(", line)
    if not m:
        return None
    pos = m.end()
    values = []
    while True:
        lit = _LITERAL.match(line, pos)
        if not lit:
            return None
        values.append(lit.group(0))
        pos = lit.end()
        if line[pos:pos + 1] == b",":
            pos += 1
            continue
        if line[pos:] == b");":
            return m.group(1), values
        return None


# --- comparing servers ------------------------------------------------------

_BYTE_STRINGS = {b"binary", b"varbinary", b"tinyblob", b"blob", b"mediumblob", b"longblob"}


def columns(server, database, table):
    """(name, column type, character set or None) of each column, in order."""
    out = harness.rows(
        b"SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, CHARACTER_SET_NAME"
        b" FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + harness.quote_literal(database)
        + b" AND TABLE_NAME = " + harness.quote_literal(table) + b" ORDER BY ORDINAL_POSITION",
        server=server)
    return [(name, ctype, dtype, charset) for name, ctype, dtype, charset in out]


def tables(server, database):
    """Names of the tables and views of DATABASE, sorted."""
    return sorted(r[0] for r in harness.rows(
        b"SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        + harness.quote_literal(database), server=server))


def snapshot(server, database, table):
    """Every row of a table as a sorted list of tuples: text as the hex of
    its UTF-8 form, byte strings as their hex, anything else as the hex of
    its text form; NULL stays None, apart from the empty value."""
    items = []
    for name, _ctype, dtype, charset in columns(server, database, table):
        q = quote_name(name)
        if charset is not None:
            items.append(b"HEX(CONVERT(" + q + b" USING utf8mb4))")
        elif dtype in _BYTE_STRINGS:
            items.append(b"HEX(" + q + b")")
        else:
            items.append(b"HEX(CAST(" + q + b" AS BINARY))")
    result = harness.rows(b"SELECT " + b",".join(items) + b" FROM "
                          + quote_name(database) + b"." + quote_name(table), server=server)
    return sorted(result, key=lambda r: tuple((v is None, v or b"") for v in r))


def feed_client(script, server, locale="C.UTF-8", extra=()):
    """Restore one script (bytes) with the stock client in its default mode,
    as the README says: no --binary-mode, no --default-character-set, the
    character set the locale gives it. Returns (exit status, stderr)."""
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
    env["LC_ALL"] = locale
    cmd = [b"mariadb", b"--no-defaults", b"-S", os.fsencode(server.socket), b"-u", b"root"]
    cmd += [os.fsencode(a) for a in extra]
    proc = subprocess.run(cmd, input=script, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=600)
    return proc.returncode, proc.stderr


def feed_script(path, server, locale="C.UTF-8"):
    """feed_client for the script at PATH."""
    with open(path, "rb") as f:
        return feed_client(f.read(), server, locale)


def encode_name(name):
    """A database or table name as it stands in a path."""
    if name in (b".", b".."):
        return b"%2E" * len(name)
    out = bytearray()
    for byte in name:
        if byte in b"/\\%\0":
            out += b"%%%02X" % byte
        else:
            out.append(byte)
    return bytes(out)


def script_path(database, table):
    return encode_name(database) + b"/" + encode_name(table) + b".sql"


def read(root, relative):
    p = Path(os.fsdecode(os.path.join(os.fsencode(root), relative)))
    return p.read_bytes() if p.is_file() else None


def slow_view_sql(rows, sleep):
    """A view `slow` whose rows come slowly and render to 10 KB each, so a
    test can cut its stream off in the middle."""
    return (b"CREATE VIEW slow AS SELECT seq, REPEAT('x', 10000) AS pad, SLEEP(%s) AS z"
            b" FROM seq_1_to_%d;" % (sleep, rows))


def check_cut_rows(testcase, rows):
    """ROWS, the lines of `slow` that reached a script before its stream was
    cut, are complete and in order. SLEEP() returns 1 when the kill
    interrupts it, and the server may still send that last row."""
    for i, line in enumerate(rows, 1):
        slept = (b"0",) if i < len(rows) else (b"0", b"1")
        testcase.assertIn(line, [b"INSERT IGNORE `slow` VALUES ('%d','%s','%s');" % (i, b"x" * 10000, z)
                                 for z in slept])


class Writer:
    """A stock client that runs TRANSACTION (one line of statements) in
    DATABASE over and over, a little apart, until stopped; moved counts the
    runs. Use it as a context manager around the backups to test."""

    def __init__(self, database, transaction, pause=0.002):
        self.database, self.transaction, self.pause = database, transaction, pause
        self.moved = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        mover = subprocess.Popen(["mariadb", "--no-defaults", "-S", harness.shared_server().socket,
                                  "-u", "root", self.database], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not self._stop.is_set():
            mover.stdin.write(self.transaction + b"\n")
            mover.stdin.flush()
            self.moved += 1
            time.sleep(self.pause)
        mover.stdin.close()
        mover.wait(timeout=30)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False
