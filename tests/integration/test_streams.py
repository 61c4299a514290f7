"""The archive as a stream: a backup written to standard output in one pass
(`-n -`), read as a streaming reader would and by unzip and Python's
zipfile, compared with the archive the same run writes to a file; refusals;
a run that fails and a reader that goes away."""

import os
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest
import zipfile

import harness
from harness import run_quorlin, spawn_quorlin
import archive_support
import dump_support as ds
import restore_support as rs
import stream_support
import test_full_schema as fs
from archive_support import check_archive


def setUpModule():
    rs.load_all()


def tearDownModule():
    rs.drop_all()


def quorlin(args, **kwargs):
    return run_quorlin(harness.shared_server().quorlin_args() + list(args), **kwargs)


def is_script(name):
    """A table script's entry, not a manifest or the accounts."""
    return name.endswith(b".sql") and not name.rsplit(b"/", 1)[-1].startswith(b"%")


def save(data, name="stream.zip"):
    path = os.path.join(harness.temp_dir("saved-"), name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class StreamedBackupTest(unittest.TestCase):
    maxDiff = None

    def test_stream_is_the_file_runs_archive_but_for_what_one_pass_needs(self):
        scope = ["-d", rs.BIG]
        for extra in ([], ["-c", "0"], ["-c", "1", "-k", "3"], ["-j", "4"], ["-c", "0", "-k", "3"]):
            with self.subTest(options=extra):
                streamed = quorlin(scope + extra + ["-n", "-"], env_extra={"TMPDIR": harness.temp_dir("tmp-")})
                self.assertEqual(streamed.returncode, 0, streamed.describe()[-2000:])
                # Nothing but the archive on standard output: the progress
                # lines of the big table are left out.
                self.assertTrue(streamed.stdout.startswith(b"PK\x03\x04"))
                self.assertEqual([f for f in streamed.files() if f != b"error.log"], [])
                walked, _ = stream_support.walk(streamed.stdout)
                # The manifests, last, tell each run's own times: the two
                # archives are compared up to them.
                self.assertTrue(harness.is_manifest(walked[-1].name))
                streamed_manifests_at = min(w.offset for w in walked if harness.is_manifest(w.name))
                walked = [w for w in walked if not harness.is_manifest(w.name)]
                stream = check_archive(self, save(streamed.stdout))

                on_disk = quorlin(scope + extra + ["-n", "file"])
                self.assertEqual(on_disk.returncode, 0, on_disk.describe()[-2000:])
                filed = check_archive(self, on_disk.cwd / "file.zip")
                self.assertEqual(stream.names, filed.names)
                # The scripts are the same bytes; a manifest also holds its run's times.
                scripts = [i for i, n in enumerate(filed.names) if is_script(n)]
                self.assertTrue(scripts)
                self.assertEqual([stream.contents[i] for i in scripts], [filed.contents[i] for i in scripts])
                self.assertEqual(stream.comment, filed.comment)
                self.assertEqual([w.content for w in walked], stream.contents)
                described = 0
                for w, info in zip(walked, filed.infos):
                    if w.descriptor:
                        described += 1
                    if not is_script(w.name):
                        continue
                    if w.descriptor and info.compress_type == zipfile.ZIP_STORED:
                        # A stored entry cannot end itself: at level 0 the
                        # one pass writes it as deflate's stored blocks.
                        self.assertEqual(w.method, 8)
                    else:
                        self.assertEqual(w.data, filed.compressed_data(info), w.name)
                if extra[:2] != ["-c", "0"]:
                    with zipfile.ZipFile(on_disk.cwd / "file.zip") as zf:
                        filed_manifests_at = min(i.header_offset for i in zf.infolist()
                                                 if harness.is_manifest(i.filename))
                    self.assertEqual(streamed_manifests_at, filed_manifests_at + 24 * described)
                # Tables read ahead come in as spooled copies of known size.
                self.assertEqual(described > 0, "-k" not in extra)

    def test_a_failed_run_still_ends_its_stream(self):
        r = quorlin(["-d", rs.BIG, "-a", "no-such-notes.txt", "-n", "-"])
        self.assertEqual(r.returncode, 4, r.describe()[-2000:])
        self.assertIn(b"Not read attachment no-such-notes.txt: No such file or directory", r.console())
        archive = check_archive(self, save(r.stdout))
        self.assertIn(rs.BIG + b"/big.sql", archive.names)
        self.assertIn(rs.BIG + b"/later.sql", archive.names)

    def test_refused_forms(self):
        r = quorlin(["-d", rs.BIG, "-z", "-n", "-"])
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertIn(b"Not write plain files to standard output", r.console())
        self.assertEqual((r.stdout, r.files()), (b"", [b"error.log"]))

        status, shown, stderr = rs.run_on_terminal(harness.shared_server().quorlin_args()
                                                   + ["-d", rs.BIG, "-n", "-"])
        self.assertEqual(status, 2, stderr)
        self.assertIn(b"Not write the archive to a terminal", harness.console_messages(stderr))
        self.assertEqual(shown, b"")

    def test_reader_going_away_ends_the_run(self):
        for extra in ([], ["-k", "3"]):
            with self.subTest(options=extra):
                tmp = harness.temp_dir("tmp-")
                running = spawn_quorlin(harness.shared_server().quorlin_args()
                                        + ["-c", "0", "-n", "-"] + extra, env_extra={"TMPDIR": tmp})
                with running:
                    first = running.popen.stdout.read(65536)
                    running.popen.stdout.close()
                    running.popen.stdout = None
                    r = running.wait(timeout=120)
                self.assertTrue(first.startswith(b"PK\x03\x04"))
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertIn(b"Not write archive -", r.console())
                self.assertIn(b"ERROR ARCHIVE: -: Broken pipe", r.error_log())
                self.assertEqual(r.files(), [b"error.log"])
                self.assertEqual(os.listdir(tmp), [])
                self.assertFalse(os.path.exists(r.home / ".wxconsole.lock"))


def piped(backup_args, restore_args, tmp):
    """quorlin BACKUP_ARGS -n - | quorlin RESTORE_ARGS -r -, the way a shell
    runs it: (backup exit, restore exit, backup stderr, restore Result)."""
    env = harness._environment(harness.temp_dir("home-"), "C.UTF-8", {"TMPDIR": tmp})
    cwd = harness.temp_dir("cwd-")
    with open(os.path.join(cwd, "backup.err"), "wb") as berr:
        backup = subprocess.Popen([os.fsencode(harness.BIN)] + [harness._bytes(a) for a in backup_args]
                                  + [b"-n", b"-"], stdout=subprocess.PIPE, stderr=berr, cwd=cwd, env=env)
        restore = subprocess.Popen([os.fsencode(harness.BIN)] + [harness._bytes(a) for a in restore_args]
                                   + [b"-r", b"-"], stdin=backup.stdout, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=cwd,
                                   env=harness._environment(harness.temp_dir("home-"), "C.UTF-8",
                                                            {"TMPDIR": tmp}))
        backup.stdout.close()
        out, err = restore.communicate(timeout=600)
        backup.wait(timeout=600)
    with open(os.path.join(cwd, "backup.err"), "rb") as f:
        backup_err = f.read()
    return backup.returncode, restore.returncode, backup_err, harness.Result(
        restore.returncode, out, err, cwd, cwd)


class PipedRestoreTest(unittest.TestCase):
    """Backup piped straight into restore, from one server into another."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.target = harness.start_server("--innodb-flush-log-at-trx-commit=2")

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def test_every_row_arrives(self):
        databases = [rs.EXACT, rs.BIG, archive_support.MAIN, archive_support.NON_ASCII, b"qf_rows", b"qf_shop"]
        source = harness.shared_server()
        for extra in (["-q"], ["-k", "4"]):
            with self.subTest(options=extra):
                rs.drop_all(self.target)
                tmp = harness.temp_dir("tmp-")
                selection = [a for d in databases for a in (b"-d", d)]
                b, r, berr, restored = piped(source.quorlin_args() + selection + extra,
                                             self.target.quorlin_args() + ["-k", "4"], tmp)
                self.assertEqual((b, r), (0, 0), berr + restored.stderr)
                self.assertEqual(os.listdir(tmp), [])
                self.assertRegex(restored.stdout, rb"Restored (\d+) of \1 tables")
                compared = 0
                for database in databases:
                    names = ds.tables(source, database)
                    self.assertEqual(ds.tables(self.target, database), names, database)
                    for table in names:
                        self.assertEqual(ds.snapshot(self.target, database, table),
                                         ds.snapshot(source, database, table), (database, table))
                        compared += 1
                self.assertGreaterEqual(compared, 10)

    def test_full_schema_arrives_whole(self):
        source = harness.start_server()
        try:
            fs.load_fixture(source)
            fs.drop_databases(self.target)
            b, r, berr, restored = piped(source.quorlin_args() + ["-x"]
                                         + [a for d in fs.DATABASES for a in (b"-d", d)],
                                         self.target.quorlin_args(), harness.temp_dir("tmp-"))
            self.assertEqual((b, r), (0, 0), berr + restored.stderr)
            self.assertEqual(fs.differences(fs.facts(source), fs.facts(self.target)), [])
            tables = fs.listed_tables(source)
            self.assertEqual(fs.listed_tables(self.target), tables)
            self.assertEqual(fs.contents(self.target, tables), fs.contents(source, tables))
        finally:
            source.stop()


def stream_of(args):
    r = quorlin(list(args) + ["-n", "-"])
    if r.returncode != 0:
        raise AssertionError("backup failed: " + r.describe()[-2000:])
    return r.stdout


def verify_lines(stdout):
    """Verify's lines without the seconds of its summary."""
    return re.sub(rb", [0-9.]+ s:", b", s:", stdout)


class ReadStreamTest(unittest.TestCase):
    """Restore and verify from standard input: a whole stream, a cut one."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.target = harness.start_server("--innodb-flush-log-at-trx-commit=2")
        cls.stream = stream_of(["-d", rs.EXACT, "-d", rs.BIG, "-c", "1"])
        cls.walked, cls.cd_offset = stream_support.walk(cls.stream)

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def test_verify_of_the_stream_and_of_its_file_agree(self):
        from_file = run_quorlin(["-v", save(self.stream)])
        from_stream = run_quorlin(["-v", "-"], stdin=self.stream)
        self.assertEqual(from_file.returncode, 0, from_file.describe())
        self.assertEqual(from_stream.returncode, 0, from_stream.describe())
        self.assertEqual(verify_lines(from_stream.stdout), verify_lines(from_file.stdout))

    def test_a_cut_stream_restores_every_whole_script_and_nothing_of_the_cut_one(self):
        entries = [w for w in self.walked if not harness.is_manifest(w.name)]
        big = [w for w in entries if w.name == rs.BIG + b"/big.sql"][0]
        inside = big.offset + len(big.header) + len(big.data) // 2
        between = big.offset
        cuts = {"inside an entry": (inside, big.name),
                "between entries": (between, None),
                "inside the central directory": (self.cd_offset + 30, None)}
        for where, (cut, cut_entry) in cuts.items():
            with self.subTest(cut=where):
                whole = [w.name for w in entries if w.offset + len(w.header) + len(w.data) + len(w.descriptor) <= cut]
                data = self.stream[:cut]
                tmp = harness.temp_dir("tmp-")
                verified = run_quorlin(["-v", "-"], stdin=data, env_extra={"TMPDIR": tmp})
                self.assertEqual(verified.returncode, 4, verified.describe())
                self.assertTrue(any(m.startswith(b"Not verify -: the stream is cut short")
                                    for m in verified.console()), verified.describe())
                checked = re.findall(rb"^(.+): \d+ rows, \d+ bytes$", verified.stdout, re.M)
                self.assertEqual(checked, [n for n in whole if is_script(n)])

                rs.drop_all(self.target)
                restored = run_quorlin(self.target.quorlin_args() + ["-r", "-"], stdin=data,
                                       env_extra={"TMPDIR": tmp})
                self.assertEqual(restored.returncode, 4, restored.describe())
                self.assertTrue(any(m.startswith(b"Not restore -: the stream is cut short")
                                    for m in restored.console()), restored.describe())
                self.assertEqual(os.listdir(tmp), [])
                for w in entries:
                    if not is_script(w.name):
                        continue
                    database, table = w.name[:-4].split(b"/")
                    present = table in ds.tables(self.target, database)
                    if w.name in whole:
                        self.assertTrue(present, w.name)
                        self.assertEqual(ds.snapshot(self.target, database, table),
                                         ds.snapshot(harness.shared_server(), database, table))
                    else:
                        # A script is loaded only once its bytes are known whole.
                        self.assertFalse(present, w.name)

    def test_a_damaged_entry_is_not_loaded(self):
        big = [w for w in self.walked if w.name == rs.BIG + b"/big.sql"][0]
        damaged = bytearray(self.stream)
        damaged[big.offset + len(big.header) + len(big.data) // 2] ^= 0x20
        rs.drop_all(self.target)
        r = run_quorlin(self.target.quorlin_args() + ["-r", "-"], stdin=bytes(damaged))
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertTrue(any(b"big.sql" in m and m.startswith(b"Not restore ") for m in r.console()),
                        r.describe())
        self.assertNotIn(b"big", ds.tables(self.target, rs.BIG))


class StreamTemporariesTest(unittest.TestCase):
    def test_a_stopped_reader_leaves_no_spooled_file(self):
        stream = stream_of(["-d", rs.BIG, "-c", "0"])
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                tmp = harness.temp_dir("tmp-")
                argv, cwd, home = harness._prepare(["-v", "-"], None, None)
                proc = subprocess.Popen(argv, cwd=cwd, env=harness._environment(home, "C.UTF-8", {"TMPDIR": tmp}),
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    # Half of the big entry: its spooled file is there, open.
                    big = stream.index(rs.BIG + b"/big.sql")
                    proc.stdin.write(stream[:big + 1000000])
                    proc.stdin.flush()
                    self.assertTrue(harness.wait_for(lambda: any(n.startswith("quorlin-stream-")
                                                                 for n in os.listdir(tmp))))
                    for name in os.listdir(tmp):
                        try:
                            mode = os.stat(os.path.join(tmp, name)).st_mode
                        except FileNotFoundError:
                            continue  # a smaller entry's spool, done with since the listing
                        self.assertEqual(mode & 0o777, 0o600)
                    proc.send_signal(sig)
                    proc.wait(timeout=30)
                finally:
                    proc.kill()
                    proc.stdin.close()
                    proc.wait()
                self.assertEqual(os.listdir(tmp), [])


DB_LARGE = b"qs_large"
LARGE_ROWS = 4400
VALUE_SIZE = 1 << 20


@unittest.skipUnless(harness.SLOW, "slow: set QUORLIN_SLOW_TESTS=1 (run_tests.sh --slow)")
class EntryOver4GiBThroughAStreamTest(unittest.TestCase):
    def test_entry_over_4_gib_through_the_stream(self):
        cwd = harness.temp_dir("large-")
        if shutil.disk_usage(cwd).free < (20 << 30):
            self.skipTest("needs 20 GB free for the large table and its stream")
        harness.temp_database(self, DB_LARGE, b"CREATE TABLE big (id INT, v LONGTEXT);\n"
                              b"INSERT INTO big SELECT seq, REPEAT(CHAR(65 + seq %% 26), %d)"
                              b" FROM seq_1_to_%d;" % (VALUE_SIZE, LARGE_ROWS))
        path = os.path.join(cwd, "large.zip")
        argv, run_cwd, home = harness._prepare(harness.shared_server().quorlin_args()
                                               + ["-d", DB_LARGE, "-c", "1", "-n", "-"], None, None)
        with open(path, "wb") as out:
            proc = subprocess.run(argv, cwd=run_cwd, env=harness._environment(home, "C.UTF-8", None),
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, timeout=3600)
        try:
            self.assertEqual(proc.returncode, 0, proc.stderr)
            code, out = archive_support.unzip("-t", path)
            self.assertEqual(code, 0, out)
            with zipfile.ZipFile(path) as zf:
                (info,) = zf.infolist()
                self.assertGreater(info.file_size, 1 << 32)
                self.assertIsNone(zf.testzip())
            with open(path, "rb") as f:
                f.seek(info.header_offset + 26)
                name_len, extra_len = struct.unpack("<HH", f.read(4))
                f.seek(info.header_offset + 30 + name_len + extra_len + info.compress_size)
                signature, crc, csize, usize = struct.unpack("<4sIQQ", f.read(24))
            self.assertEqual((signature, crc, csize, usize),
                             (b"PK\x07\x08", info.CRC, info.compress_size, info.file_size))
            argv, run_cwd, home = harness._prepare(["-v", "-"], None, None)
            with open(path, "rb") as f:
                verified = subprocess.run(argv, cwd=run_cwd, env=harness._environment(home, "C.UTF-8", None),
                                          stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=3600)
            self.assertEqual(verified.returncode, 0, verified.stderr)
            self.assertIn(b"qs_large/big.sql: %d rows, %d bytes" % (LARGE_ROWS, info.file_size), verified.stdout)
        finally:
            os.unlink(path)


if __name__ == "__main__":
    unittest.main()
