"""Helpers for the archive-mode tests: the qa_ fixture databases, the names
the server lists, and archives read with the standard readers only (unzip
and Python's zipfile, never the code under test).

Everything is bytes, as in harness.py."""

import contextlib
import os
import struct
import subprocess
import unittest
import zipfile
from pathlib import Path

import dump_support
import harness
from harness import PASSWORD, USER, quote_name

FIXTURE = "archive_fixtures.sql"
MAIN = b"qa_main"
NON_ASCII = "qa_dé_日本".encode()
PRIV = b"qa_priv"
FILL = b"qa_fill"
DATABASES = (MAIN, NON_ASCII, PRIV, FILL)

# The restricted account: sees qa_priv.secret in the listing, cannot read it.
READER = "qa_reader"
READER_PASSWORD = "qa_reader_pw"
# The account that "-u bench -h qa-host.example" logs in as.
HOST_PART = "qa-host.example"
HOST_PASSWORD = "qa_host_pw"
ACCOUNTS = (b"'qa_reader'@'%'", b"'bench@qa-host.example'@'%'")

UTF8_FLAG = 0x800
ZIP64_EXTRA = 0x0001


# --- fixtures ----------------------------------------------------------------

def load_fixtures(server=None):
    harness.load_fixture(FIXTURE, server=server)


def drop_fixtures(server=None):
    harness.drop_fixture(DATABASES, ACCOUNTS, server=server)


def quorlin_args(server=None, user=USER, password=PASSWORD, port_text=None):
    """-s, -p, -u, -w for SERVER (default: the shared one), over TCP."""
    server = server or harness.shared_server()
    port = port_text if port_text is not None else str(server.port)
    return ["-s", "127.0.0.1", "-p", port, "-u", user, "-w", password]


# --- names ---------------------------------------------------------------------

# Entry names and file-mode paths share one encoding of names.
encode_name = dump_support.encode_name
entry_name = dump_support.script_path


def show_tables(database, user=USER, password=PASSWORD, server=None):
    """The database's tables in the server's listing order, as USER sees
    them."""
    return [r[0] for r in harness.rows(b"SHOW TABLES FROM " + quote_name(database),
                                       user=user, password=password, server=server)]


def show_databases(user=USER, password=PASSWORD, server=None):
    return [r[0] for r in harness.rows(b"SHOW DATABASES", user=user,
                                       password=password, server=server)]


def expected_entries(database, **kwargs):
    return [entry_name(database, t) for t in show_tables(database, **kwargs)]


def full_host_name():
    """The machine's full host name, as `hostname -f` gives it."""
    proc = subprocess.run(["hostname", "-f"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    name = proc.stdout.strip()
    if proc.returncode != 0 or not name:
        import socket
        name = socket.getfqdn().encode()
    return name


def stamps_between(before, after, zone, fmt="%Y%m%d%H%M%S"):
    """Every stamp in FMT of the local time in ZONE of a second from BEFORE
    to AFTER (epoch seconds), as bytes."""
    return {t.strftime(fmt).encode() for t in harness.seconds_between(before, after, zone)}


# --- archives ------------------------------------------------------------------

def raw_name(info):
    """The entry name's bytes as stored in the archive."""
    if info.flag_bits & UTF8_FLAG:
        return info.filename.encode("utf-8")
    return info.filename.encode("cp437")


def unzip(*args):
    """Run unzip with ARGS (bytes or str); (returncode, output)."""
    proc = subprocess.run([b"unzip"] + [harness._bytes(a) for a in args],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env={**os.environ, "LC_ALL": "C.UTF-8"})
    return proc.returncode, proc.stdout


def local_extra_ids(path, info):
    """Header ids of the extra fields in the local header of INFO's entry
    in the archive at PATH."""
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
        if struct.unpack("<I", header[:4])[0] != 0x04034B50:
            raise AssertionError("no local header at %d" % info.header_offset)
        name_len, extra_len = struct.unpack("<HH", header[26:30])
        f.seek(name_len, os.SEEK_CUR)
        extra = f.read(extra_len)
    ids = []
    while len(extra) >= 4:
        hid, size = struct.unpack("<HH", extra[:4])
        ids.append(hid)
        extra = extra[4 + size:]
    return ids


class Archive:
    """One zip archive as Python's zipfile reads it, every entry in memory
    (small archives only). The manifest entries, which come last, are in
    manifests (name: bytes) only; test_manifest checks them."""

    def __init__(self, path):
        self.path = Path(os.fsdecode(path))
        self.bytes = self.path.read_bytes()
        with zipfile.ZipFile(self.path) as zf:
            self.comment = zf.comment
            infos = zf.infolist()
            self.bad_entry = zf.testzip()
            self.manifests = {raw_name(i): zf.read(i) for i in infos if harness.is_manifest(raw_name(i))}
            self.infos = [i for i in infos if not harness.is_manifest(raw_name(i))]
            self.contents = [zf.read(info) for info in self.infos]
        self.names = [raw_name(info) for info in self.infos]

    def entry(self, name):
        return self.contents[self.names.index(name)]

    def local_extra_ids(self, info):
        return local_extra_ids(self.path, info)

    def compressed_data(self, info):
        """The entry's data as stored, compressed or not."""
        offset = info.header_offset
        name_len, extra_len = struct.unpack("<HH", self.bytes[offset + 26:offset + 30])
        start = offset + 30 + name_len + extra_len
        return self.bytes[start:start + info.compress_size]


def check_archive(testcase, path, expect_empty=False):
    """Read PATH with zipfile (which must find every entry sound) and
    return it as an Archive; `unzip -t` must pass too, checked in a subtest
    of its own so that a complaint of unzip's does not hide what the
    caller checks next. `unzip -t` calls an archive without entries empty
    (and exits 1), so EXPECT_EMPTY asks for exactly that instead."""
    archive = Archive(path)
    testcase.assertIsNone(archive.bad_entry, "zipfile.testzip found a bad entry")
    code, out = unzip("-t", path)
    with testcase.subTest(check="unzip -t"):
        if expect_empty:
            testcase.assertIn(b"zipfile is empty", out, out)
        else:
            complaints = [line for line in out.splitlines()
                          if not line.startswith(b"    testing: ") or not line.endswith(b"OK")]
            testcase.assertEqual((code, complaints[-1:]),
                                 (0, [b"No errors detected in compressed data of "
                                      + os.fsencode(path) + b"."]), b"\n".join(complaints))
    return archive


def extracted_files(testcase, path):
    """Extract PATH with unzip into a fresh directory; the relative paths
    of the files it made, as bytes."""
    directory = harness.temp_dir("unzip-")
    code, out = unzip("-q", "-d", directory, path)
    testcase.assertEqual(code, 0, out)
    root = os.fsencode(directory)
    found = []
    for dirpath, _, filenames in os.walk(root):
        found += [os.path.relpath(os.path.join(dirpath, n), root) for n in filenames if not harness.is_manifest(n)]
    return sorted(found)


@contextlib.contextmanager
def umask(mask):
    """Runs started inside inherit MASK as their umask."""
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


# --- a small file system that fills up ----------------------------------------

def small_tmpfs(testcase, size="2m"):
    """A fresh tmpfs of SIZE mounted for the test (unmounted at cleanup);
    skips the test when it cannot be mounted."""
    directory = harness.temp_dir("tmpfs-")
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", str(directory)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        raise unittest.SkipTest("cannot mount a tmpfs: " + proc.stdout.decode(errors="replace"))
    testcase.addCleanup(subprocess.run, ["umount", str(directory)], check=False)
    return directory
