"""Archive mode as a user meets it: where the archive lands and what it is
called, its comment, its entries and their bytes, restoring them with the
stock client, the attachment entry, compression levels, a table filter
that matches nothing, and the staging of the archive before it replaces an
older one. Archives are read with unzip and Python's zipfile only."""

import os
import signal
import subprocess
import time
import unittest
import zipfile

import harness
from harness import LOCALES, run_quorlin, spawn_quorlin, wait_for
import archive_support as support
import dump_support as ds
from archive_support import MAIN, NON_ASCII, check_archive, entry_name

# Half an hour off UTC: a stamp taken in UTC, or rounded to the hour, shows.
ZONE = "Asia/Kolkata"
PLAIN_ENTRY = entry_name(MAIN, b"plain")


def setUpModule():
    support.load_fixtures()


def tearDownModule():
    support.drop_fixtures()


def run(args, **kwargs):
    """A run against the shared server as bench, in the test zone."""
    kwargs.setdefault("env_extra", {"TZ": ZONE})
    return run_quorlin(support.quorlin_args() + list(args), **kwargs)


def comment(port_text=None, user=b"bench"):
    port = port_text or str(harness.shared_server().port).encode()
    return b"server=127.0.0.1\nport=" + port + b"\nuser=" + user


def zip_files(directory):
    return sorted(n for n in os.listdir(os.fsencode(directory)) if n.endswith(b".zip"))


class OneDatabaseTest(unittest.TestCase):
    maxDiff = None

    def test_path_comment_and_entries(self):
        port_text = b"0" + str(harness.shared_server().port).encode()
        for db in (MAIN, NON_ASCII):
            for locale in LOCALES:
                with self.subTest(db=db, locale=locale):
                    before = time.time()
                    r = run_quorlin(support.quorlin_args(port_text=port_text) + [b"-d", db],
                                    locale=locale, env_extra={"TZ": ZONE})
                    after = time.time()
                    self.assertEqual(r.returncode, 0, r.describe())
                    names = zip_files(r.cwd)
                    self.assertEqual(len(names), 1, r.describe())
                    self.assertEqual(r.files(), names, "nothing but the archive")
                    stamp, _, rest = names[0].partition(b"_")
                    self.assertEqual(rest, db + b".zip")
                    self.assertIn(stamp, support.stamps_between(before, after, ZONE))

                    archive = check_archive(self, r.cwd / os.fsdecode(names[0]))
                    self.assertEqual(archive.comment, comment(port_text))
                    self.assertNotIn(b"benchpw", archive.bytes)
                    tables = support.show_tables(db)
                    self.assertEqual(archive.names, [entry_name(db, t) for t in tables])
                    for info in archive.infos:
                        if not info.filename.isascii():
                            self.assertTrue(info.flag_bits & support.UTF8_FLAG, info)
                        self.assertIn(support.ZIP64_EXTRA, archive.local_extra_ids(info),
                                      "Zip64 local header for %r" % info.filename)
                    # What a user gets back: one folder per database, no
                    # name climbing out of it, the bytes of every name kept.
                    self.assertEqual(support.extracted_files(self, archive.path),
                                     sorted(archive.names))
                    backed_up = [t[len(b"Backup table: "):] for t in r.console()
                                 if t.startswith(b"Backup table: ")]
                    self.assertEqual(backed_up, tables)

    def test_entries_are_the_file_mode_scripts_with_crlf(self):
        for db in (MAIN, NON_ASCII):
            for locale in LOCALES:
                with self.subTest(db=db, locale=locale):
                    a = run(["-d", db], locale=locale)
                    f = run(["-d", db, "-z"], locale=locale)
                    self.assertEqual((a.returncode, f.returncode), (0, 0), a.describe() + f.describe())
                    archive = check_archive(self, a.cwd / os.fsdecode(zip_files(a.cwd)[0]))
                    self.assertEqual(len(archive.names), len(support.show_tables(db)))
                    for name, data in zip(archive.names, archive.contents):
                        script = f.read(os.fsdecode(name))
                        self.assertIsNotNone(script, "file mode wrote no %r" % name)
                        self.assertEqual(data, script.replace(b"\n", b"\r\n"), name)
                        self.assertTrue(data.endswith(b";\r\n"), name)

    def test_entries_restore_exactly_with_the_stock_client(self):
        with harness.start_server() as target:
            for locale in LOCALES:
                for db in (MAIN, NON_ASCII):
                    with self.subTest(db=db, locale=locale):
                        target.mysql(b"DROP DATABASE IF EXISTS " + harness.quote_name(db))
                        r = run(["-d", db], locale=locale)
                        self.assertEqual(r.returncode, 0, r.describe())
                        archive = check_archive(self, r.cwd / os.fsdecode(zip_files(r.cwd)[0]))
                        for name, data in zip(archive.names, archive.contents):
                            target.mysql(data)
                        tables = support.show_tables(db)
                        self.assertEqual(support.show_tables(db, server=target, user="root",
                                                             password=None), tables)
                        for table in tables:
                            self.assertEqual(ds.snapshot(target, db, table),
                                             ds.snapshot(None, db, table), table)


class ArchiveOfAllDatabasesTest(unittest.TestCase):
    maxDiff = None

    def test_every_listed_database_lands_in_one_archive(self):
        before = time.time()
        r = run([])
        after = time.time()
        self.assertEqual(r.returncode, 0, r.describe())
        names = zip_files(r.cwd)
        self.assertEqual(len(names), 1, r.describe())
        self.assertIn(names[0][:-len(b".zip")], support.stamps_between(before, after, ZONE))
        archive = check_archive(self, r.cwd / os.fsdecode(names[0]))
        expected = []
        for db in support.show_databases():
            expected += support.expected_entries(db)
        self.assertEqual(archive.names, expected)
        for db in (b"information_schema", b"mysql", MAIN, NON_ASCII):
            self.assertTrue(any(n.startswith(support.encode_name(db) + b"/") for n in archive.names), db)


class NamingTest(unittest.TestCase):
    maxDiff = None

    def test_name_patterns(self):
        host = support.full_host_name()
        bench_at_host = support.quorlin_args(password=support.HOST_PASSWORD)
        # (case, arguments, directories to create first, expected path
        # relative to the working directory: {dt} the default stamp, {day}
        # the %Y-%m-%d one, comment's user)
        cases = [
            ("placeholders in the name", ["-d", MAIN, "-n", "%db%_%USER%"], [], b"qa_main_bench.zip"),
            (".zip is always appended", ["-d", MAIN, "-n", "full.zip"], [], b"full.zip.zip"),
            ("mixed case is no placeholder", ["-d", MAIN, "-n", "%Db%_%User%_%dT%"], [],
             b"%Db%_%User%_%dT%.zip"),
            ("both stamp forms", ["-d", MAIN, "-n", "%dt%-%DT%"], [], b"{dt}-{dt}.zip"),
            ("date format", ["-d", MAIN, "-f", "%Y-%m-%d"], [], b"{day}_qa_main.zip"),
            ("user inside the output dir", ["-d", MAIN, "-o", "{cwd}/out/%user%"], ["out/bench"],
             b"out/bench/{dt}_qa_main.zip"),
            ("database empty", ["-n", "%db%"], [], b".zip"),
            ("host not given", ["-d", MAIN, "-n", "%host%+%HOST%"], [], host + b"+" + host + b".zip"),
        ]
        for label, args, dirs, expected in cases:
            for locale in LOCALES:
                with self.subTest(label, locale=locale):
                    self.check_name(args, dirs, expected, locale)
        with self.subTest("host given: the login is user@host"):
            self.check_name(["-d", MAIN, "-n", "%host%_%user%", "-h", support.HOST_PART],
                            [], b"qa-host.example_bench.zip", "C", base=bench_at_host)

    def check_name(self, args, dirs, expected, locale, base=None):
        cwd = harness.temp_dir("cwd-")
        for d in dirs:
            (cwd / d).mkdir(parents=True)
        args = [harness._bytes(a).replace(b"{cwd}", os.fsencode(cwd)) for a in args] + [b"-t", b"plain"]
        before = time.time()
        r = run_quorlin((base or support.quorlin_args()) + args, cwd=cwd, locale=locale,
                        env_extra={"TZ": ZONE})
        after = time.time()
        self.assertEqual(r.returncode, 0, r.describe())
        candidates = {expected.replace(b"{dt}", dt).replace(b"{day}", day)
                      for dt in support.stamps_between(before, after, ZONE)
                      for day in support.stamps_between(before, after, ZONE, "%Y-%m-%d")}
        made = [f for f in r.files() if f.endswith(b".zip")]
        self.assertEqual(len(made), 1, r.describe())
        self.assertIn(made[0], candidates)
        archive = check_archive(self, cwd / os.fsdecode(made[0]))
        self.assertIn(PLAIN_ENTRY, archive.names)
        self.assertEqual(archive.comment, comment())


class AttachmentTest(unittest.TestCase):
    maxDiff = None
    THREE = b"first\r\nsecond\r\nthird\r\n"

    def run_with(self, cwd, attachment, locale):
        r = run(["-d", MAIN, "-t", "plain", "-a", attachment], cwd=cwd, locale=locale)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.read("error.log"), None)
        archive = check_archive(self, cwd / os.fsdecode(zip_files(cwd)[0]))
        return r, archive

    def test_lines_end_with_crlf_whatever_the_file_had(self):
        cases = [
            ("three lines, the last without line end", b"first\r\nsecond\r\nthird", self.THREE),
            ("LF lines", b"first\nsecond\nthird\n", self.THREE),
            ("lone CRs and mixed ends", b"first\rsecond\nthird\r", self.THREE),
            ("empty file", b"", b""),
            ("empty lines", b"\n\r\n\r\r\n", b"\r\n\r\n\r\n\r\n"),
            ("CR CR LF is two ends", b"a\r\r\nb", b"a\r\n\r\nb\r\n"),
            ("bytes kept as they are", b"caf\xe9 \xff\x00z \xc3\xa9\t\x1a", b"caf\xe9 \xff\x00z \xc3\xa9\t\x1a\r\n"),
        ]
        for label, content, expected in cases:
            for locale in LOCALES:
                with self.subTest(label, locale=locale):
                    cwd = harness.temp_dir("cwd-")
                    (cwd / "restore.txt").write_bytes(content)
                    _, archive = self.run_with(cwd, "restore.txt", locale)
                    self.assertEqual(archive.names, [b"restore.txt", PLAIN_ENTRY])
                    self.assertEqual(archive.contents[0], expected)

    def test_entry_names(self):
        # (case, where the file is below the scratch directory, how the
        # option names it relative to the working directory "work", the
        # entry name; {abs} is the scratch directory without its leading /)
        cases = [
            ("a parent part is dropped", b"x.txt", b"../x.txt", b"x.txt"),
            ("dot and dot-dot parts are dropped", b"work/sub/x.txt", b"./sub/./../sub/x.txt", b"sub/sub/x.txt"),
            ("doubled slashes collapse", b"work/sub/x.txt", b"sub//x.txt", b"sub/x.txt"),
            ("an absolute path loses its leading slash", b"work/x.txt", b"{root}/work/x.txt", b"{abs}/work/x.txt"),
            ("UTF-8 is kept", "work/é日.txt".encode(), "é日.txt".encode(), "é日.txt".encode()),
            ("other bytes become %XX", b"work/caf\xe9\xff.txt", b"caf\xe9\xff.txt", b"caf%E9%FF.txt"),
            ("a lone UTF-8 lead byte", b"work/a\xc3.txt", b"a\xc3.txt", b"a%C3.txt"),
        ]
        for label, place, option, expected in cases:
            for locale in LOCALES:
                with self.subTest(label, locale=locale):
                    root = harness.temp_dir("att-")
                    broot = os.fsencode(root)
                    cwd = root / "work"
                    cwd.mkdir()
                    target = broot + b"/" + place
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with open(target, "wb") as f:
                        f.write(b"text\n")
                    option = option.replace(b"{root}", broot)
                    expected = expected.replace(b"{abs}", broot.lstrip(b"/"))
                    _, archive = self.run_with(cwd, option, locale)
                    self.assertEqual(archive.names, [expected, PLAIN_ENTRY])
                    if not expected.isascii():
                        self.assertTrue(archive.infos[0].flag_bits & support.UTF8_FLAG)
                    self.assertEqual(archive.contents[0], b"text\r\n")

    def test_an_empty_value_means_no_attachment(self):
        for locale in LOCALES:
            with self.subTest(locale=locale):
                r, archive = self.run_with(harness.temp_dir("cwd-"), "", locale)
                self.assertEqual(archive.names, [PLAIN_ENTRY])
                self.assertEqual(r.console(), ds.table_messages(MAIN, [b"plain"]))
                self.assertNotIn(b"attach", r.stderr.lower())

    def test_an_attachment_that_cannot_be_read_fails_the_run(self):
        # (the -a value, the reason the messages give)
        cases = [("nothing.txt", b"No such file or directory"), ("adir", b"Is a directory"),
                 ("notes.txt/x", b"Not a directory"), ("fifo", b"not a regular file")]
        for option, reason in cases:
            for locale in LOCALES:
                with self.subTest(option, locale=locale):
                    cwd = harness.temp_dir("cwd-")
                    (cwd / "adir").mkdir()
                    (cwd / "notes.txt").write_bytes(b"notes\n")
                    os.mkfifo(cwd / "fifo")
                    r = run(["-d", MAIN, "-t", "plain", "-a", option, "-n", "notes"], cwd=cwd, locale=locale)
                    self.assertEqual(r.returncode, 4, r.describe())
                    message = b"Not read attachment " + option.encode() + b": " + reason
                    self.assertIn(message, r.console())
                    self.assertEqual(r.error_log()[0], b"ERROR ATTACHMENT: " + option.encode() + b": " + reason)
                    archive = check_archive(self, cwd / "notes.zip.partial")
                    self.assertEqual(archive.names, [PLAIN_ENTRY])


class CompressionTest(unittest.TestCase):
    maxDiff = None

    def archive_at(self, level_args, locale="C"):
        r = run(["-d", MAIN] + level_args, locale=locale)
        self.assertEqual(r.returncode, 0, r.describe())
        return check_archive(self, r.cwd / os.fsdecode(zip_files(r.cwd)[0]))

    def test_levels_0_and_9_hold_the_same_contents(self):
        stored = self.archive_at(["-c", "0"])
        best = self.archive_at(["-c", "9"])
        self.assertEqual(stored.names, best.names)
        self.assertEqual(stored.contents, best.contents)
        for info in stored.infos:
            self.assertEqual(info.compress_type, zipfile.ZIP_STORED, info.filename)
        packed = best.infos[best.names.index(entry_name(MAIN, b"packed"))]
        self.assertEqual(packed.compress_type, zipfile.ZIP_DEFLATED)
        self.assertLess(packed.compress_size, packed.file_size // 2)

    def test_values_that_are_no_number_mean_9(self):
        packed = entry_name(MAIN, b"packed")

        def data(level_args):
            archive = self.archive_at(level_args)
            return archive.compressed_data(archive.infos[archive.names.index(packed)])

        nine = data(["-c", "9"])
        self.assertNotEqual(data(["-c", "1"]), nine, "levels 1 and 9 must differ for this to test anything")
        for value in ("x", "5a", "", "0x5", "nine"):
            with self.subTest(value=value):
                self.assertEqual(data(["-c", value]), nine)
        with self.subTest("no -c"):
            self.assertEqual(data([]), nine)

    def test_out_of_range_levels_are_refused(self):
        for value in ("15", "-3", "10", "-1"):
            for locale in LOCALES:
                with self.subTest(value=value, locale=locale):
                    r = run(["-d", MAIN, "-c", value], locale=locale)
                    self.assertEqual(r.returncode, 2, r.describe())
                    message = b"Invalid compression level: " + value.encode()
                    self.assertIn(message, r.console())
                    self.assertEqual(r.error_log(), [message])
                    self.assertEqual(r.files(), [b"error.log"])


class NoTableMatchedTest(unittest.TestCase):
    maxDiff = None

    def test_nothing_at_the_path_keeps_the_empty_archive_aside_and_fails(self):
        for table in ("nosuch", "PLAIN"):
            with self.subTest(table=table):
                r = run(["-d", MAIN, "-t", table])
                self.assertEqual(r.returncode, 4, r.describe())
                names = [n for n in r.files() if n.endswith(b".zip.partial")]
                self.assertEqual(len(names), 1, r.files())
                self.assertEqual(sorted(r.files()), sorted([b"error.log"] + names))
                partial = os.fsencode(r.cwd) + b"/" + names[0]
                self.assertEqual(r.console(), [b"\nBackup database: qa_main", b"Not found table " + table.encode(),
                                               b"Archive kept as " + partial])
                self.assertEqual(r.error_log(), [b"ERROR TABLE: not found " + table.encode(),
                                                 b"ERROR ARCHIVE: kept as " + partial])
                with zipfile.ZipFile(os.fsdecode(partial)) as zf:
                    self.assertEqual(zf.namelist(), [])
                    self.assertEqual(zf.comment, comment())

    def test_an_existing_archive_stays_and_the_new_one_is_kept_aside(self):
        cwd = harness.temp_dir("cwd-")
        first = run(["-d", MAIN, "-t", "plain", "-n", "keep"], cwd=cwd)
        self.assertEqual(first.returncode, 0, first.describe())
        old = (cwd / "keep.zip").read_bytes()
        with support.umask(0o002):
            r = run(["-d", MAIN, "-t", "nosuch", "-n", "keep"], cwd=cwd)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual((cwd / "keep.zip").read_bytes(), old)
        partial = os.fsencode(cwd) + b"/keep.zip.partial"
        self.assertEqual(os.stat(partial).st_mode & 0o777, 0o600)
        self.assertIn(b"Archive kept as " + partial, r.console())
        self.assertEqual(r.error_log(), [b"ERROR TABLE: not found nosuch", b"ERROR ARCHIVE: kept as " + partial])
        self.assertEqual(r.files(), [b"error.log", b"keep.zip", b"keep.zip.partial"])
        with zipfile.ZipFile(os.fsdecode(partial)) as zf:
            self.assertEqual(zf.namelist(), [])
            self.assertEqual(zf.comment, comment())


class StagingTest(unittest.TestCase):
    maxDiff = None

    def test_archive_is_staged_beside_its_path_and_replaces_the_old_one_at_the_end(self):
        cwd = harness.temp_dir("cwd-")
        first = run(["-d", MAIN, "-t", "plain", "-n", "staged"], cwd=cwd)
        self.assertEqual(first.returncode, 0, first.describe())
        old = (cwd / "staged.zip").read_bytes()

        # A write lock on the last table holds the run in the middle of the
        # dump, after earlier tables went into the archive.
        last = support.show_tables(MAIN)[-1]
        locker = subprocess.Popen(
            ["mariadb", "--no-defaults", "-uroot", "-S", harness.shared_server().socket,
             "--unbuffered", "--batch", "--skip-column-names"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: locker.poll() is None and locker.kill())
        locker.stdin.write(b"LOCK TABLES qa_main." + harness.quote_name(last) + b" WRITE;\nSELECT 'locked';\n")
        locker.stdin.flush()
        self.assertEqual(locker.stdout.readline(), b"locked\n")

        with support.umask(0o027):
            running = spawn_quorlin(support.quorlin_args() + ["-d", MAIN, "-n", "staged"], cwd=cwd)
        with running:
            staged = []

            def find_staged():
                staged[:] = [n for n in os.listdir(cwd) if n.startswith("staged.zip.tmp")]
                return bool(staged)

            seen = wait_for(find_staged, timeout=30)
            during = (cwd / "staged.zip").read_bytes()
            locker.stdin.close()
            locker.wait(timeout=30)
            r = running.wait()
        self.assertTrue(seen, "no staged file beside the archive")
        self.assertRegex(staged[0], r"^staged\.zip\.tmp[A-Za-z0-9]{6}$")
        self.assertEqual(during, old, "the old archive must stay until the new one is complete")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(sorted(os.listdir(cwd)), ["staged.zip"])
        self.assertEqual(os.stat(cwd / "staged.zip").st_mode & 0o777, 0o600)
        archive = check_archive(self, cwd / "staged.zip")
        self.assertEqual(archive.names, support.expected_entries(MAIN))


    def test_an_interrupted_run_leaves_no_temporary_file(self):
        # A run stopped by a signal (Ctrl-C, cron's timeout) keeps the old
        # outputs and takes its half-written ones with it.
        last = support.show_tables(MAIN)[-1]
        for mode, signal_number in [(["-n", "staged"], signal.SIGTERM), (["-z"], signal.SIGINT),
                                    (["-n", "staged"], signal.SIGHUP)]:
            with self.subTest(mode=mode, signal=signal_number):
                cwd = harness.temp_dir("cwd-")
                first = run(["-d", MAIN] + mode, cwd=cwd)
                self.assertEqual(first.returncode, 0, first.describe())
                before = {p: (cwd / p).read_bytes() for p in harness_files(cwd)}
                locker = subprocess.Popen(
                    ["mariadb", "--no-defaults", "-uroot", "-S", harness.shared_server().socket,
                     "--unbuffered", "--batch", "--skip-column-names"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda p=locker: p.poll() is None and p.kill())
                locker.stdin.write(b"LOCK TABLES qa_main." + harness.quote_name(last)
                                   + b" WRITE;\nSELECT 'locked';\n")
                locker.stdin.flush()
                self.assertEqual(locker.stdout.readline(), b"locked\n")
                with spawn_quorlin(support.quorlin_args() + ["-d", MAIN] + mode, cwd=cwd) as running:
                    staged = lambda: [p for p in harness_files(cwd) if ".tmp" in p]
                    self.assertTrue(wait_for(lambda: bool(staged()), timeout=30), "nothing staged")
                    running.kill(signal_number)
                    r = running.wait(timeout=30)
                locker.communicate(timeout=30)
                self.assertEqual(r.returncode, -signal_number, r.describe())
                self.assertEqual(staged(), [])
                self.assertEqual({p: (cwd / p).read_bytes() for p in harness_files(cwd)}, before)


def harness_files(directory):
    """Every file below DIRECTORY, relative, logs left out."""
    found = []
    for root, _, names in os.walk(directory):
        for name in names:
            relative = os.path.relpath(os.path.join(root, name), directory)
            if relative not in ("error.log", "quorlin.log"):
                found.append(relative)
    return sorted(found)


if __name__ == "__main__":
    unittest.main()
