"""What the restore and verify tests share: the fixtures on the source
server, backups made by the binary, restores run by the binary and by the
stock client, and table comparisons across servers.

Everything is bytes, as in harness.py."""

import os
import pty
import select
import struct
import subprocess
import time
import zipfile

import archive_support
import dump_support
import harness
from harness import quote_name, run_quorlin

FIXTURE = "restore_fixtures.sql"
EXACT = b"qr_exact"
BIG = b"qr_big"
DATABASES = (EXACT, BIG)
# Every value kind the dump, archive and restore fixtures hold.
ROUND_TRIP = [b"qf_shop", b"qf_rows", "qf_bäckup".encode(), b"qf_latin", b"qf_paths",
              b"qf_x/../../evil", b"qf_rights", archive_support.MAIN, archive_support.NON_ASCII,
              EXACT, BIG]
# Its line in the script of qr_big.big: four lines of structure come first.
BIG_ROWS = 5000


def first_line_of_row(row):
    return row + 4


def load_all(server=None):
    dump_support.load_fixtures(server)
    archive_support.load_fixtures(server)
    harness.load_fixture(FIXTURE, server=server)


def drop_all(server=None):
    dump_support.drop_fixtures(server)
    archive_support.drop_fixtures(server)
    harness.drop_fixture(DATABASES, [], server=server)


def backup(args, cwd, locale="C.UTF-8"):
    """A backup of the shared server with ARGS into CWD; it must succeed."""
    r = run_quorlin(harness.shared_server().quorlin_args() + list(args), cwd=cwd, locale=locale)
    if r.returncode != 0:
        raise AssertionError("backup failed: " + r.describe())
    return r


def archive_of(database, cwd, name=None):
    """The path of a fresh archive of DATABASE in CWD."""
    name = name or "a%d" % len(os.listdir(cwd))
    backup(["-d", database, "-n", name], cwd)
    return os.path.join(os.fsencode(cwd), name.encode() + b".zip")


def restore(target, args, user=harness.USER, password=harness.PASSWORD, **kwargs):
    """A run of the binary with -r against TARGET; ARGS start with the path."""
    return run_quorlin(target.quorlin_args(user, password) + ["-r"] + list(args), **kwargs)


def verify(args, **kwargs):
    return run_quorlin(["-v"] + list(args), **kwargs)


def create_like_source(source, target, database):
    """DATABASE on TARGET with the source's character set and collation."""
    charset, collation = harness.rows(
        b"SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA"
        b" WHERE SCHEMA_NAME = " + harness.quote_literal(database), server=source)[0]
    target.mysql(b"DROP DATABASE IF EXISTS " + quote_name(database) + b"; CREATE DATABASE "
                 + quote_name(database) + b" CHARACTER SET " + charset + b" COLLATE " + collation + b";")


def databases(server):
    return {r[0] for r in harness.rows(b"SHOW DATABASES", server=server)}


def count(server, database, table, where=b""):
    return int(harness.rows(b"SELECT COUNT(*) FROM " + quote_name(database) + b"." + quote_name(table)
                            + where, server=server)[0][0])


def flip_byte_in_entry(path, entry_name, offset_in_data=None):
    """Flip one byte inside the stored data of ENTRY_NAME, in the middle
    unless OFFSET_IN_DATA is given."""
    with zipfile.ZipFile(os.fsdecode(path)) as zf:
        info = next(i for i in zf.infolist() if archive_support.raw_name(i) == entry_name)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    name_len, extra_len = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + name_len + extra_len
    at = start + (info.compress_size // 2 if offset_in_data is None else offset_in_data)
    data[at] ^= 0x55
    with open(path, "wb") as f:
        f.write(bytes(data))


def cut_after_entry(path, entry_name):
    """Cut the archive right after the data of ENTRY_NAME and a few bytes of
    the next local header, as a backup killed mid-write leaves it."""
    with zipfile.ZipFile(os.fsdecode(path)) as zf:
        info = next(i for i in zf.infolist() if archive_support.raw_name(i) == entry_name)
    with open(path, "rb") as f:
        data = f.read()
    name_len, extra_len = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    end = info.header_offset + 30 + name_len + extra_len + info.compress_size
    with open(path, "wb") as f:
        f.write(data[:end + 10])


# Tables of qr_big in archive order, with their rows.
BIG_TABLES = [(b"after_big", 10), (b"before_big", 10), (b"big", BIG_ROWS), (b"later", 10)]


def slow_big_table(target, seconds_per_row=b"0.002"):
    """qr_big.big created on TARGET beforehand with a trigger that takes
    its time over every row, so that a restore of it can be interrupted."""
    target.mysql(b"CREATE DATABASE IF NOT EXISTS qr_big; USE qr_big;"
                 b" CREATE TABLE big (id INT, pad VARCHAR(1100));"
                 b" CREATE TRIGGER slow BEFORE INSERT ON big FOR EACH ROW"
                 b" SET NEW.pad = IF(SLEEP(" + seconds_per_row + b") = 0, NEW.pad, NEW.pad);")


def feed_bytes(data, server):
    """Restore a script's bytes with the stock client in its default text
    mode; (exit status, stderr)."""
    cmd = [b"mariadb", b"--no-defaults", b"--default-character-set=utf8mb4",
           b"-S", os.fsencode(server.socket), b"-u", b"root"]
    proc = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return proc.returncode, proc.stderr


def run_on_terminal(args, timeout=120, cwd=None, arrivals=None):
    """Run the binary with standard output on a pseudo-terminal; (exit
    status, what the terminal received, stderr). ARRIVALS, a list, gets
    each read's (seconds since the start, bytes)."""
    argv, cwd, home = harness._prepare(args, cwd, None)
    master, slave = pty.openpty()
    started = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, env=harness._environment(home, "C.UTF-8", None),
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    received = b""
    deadline = time.monotonic() + timeout
    while True:
        ready, _, _ = select.select([master], [], [], 1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other side is closed
                break
            if not chunk:
                break
            received += chunk
            if arrivals is not None:
                arrivals.append((time.monotonic() - started, chunk))
        elif proc.poll() is not None:
            break
        if time.monotonic() > deadline:
            proc.kill()
            raise AssertionError("quorlin did not end within %s s" % timeout)
    os.close(master)
    stderr = proc.stderr.read()
    proc.stderr.close()
    proc.wait()
    return proc.returncode, received, stderr
