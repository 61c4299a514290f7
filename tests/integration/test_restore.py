"""The tool's restore brings back every value exactly, as the stock client
restores the same scripts; -d, -t and --into pick and rename; an archive, a
directory and a single script restore alike; progress on a terminal and
off it."""

import os
import re
import unittest
import zipfile

import harness
from harness import LOCALES, temp_dir
import dump_support as ds
import restore_support as rs
from restore_support import restore


def setUpModule():
    rs.load_all()


def tearDownModule():
    rs.drop_all()


NO_COORDINATES = (b"The backup's snapshot: the server wrote no binary log; there is nothing to start a replica"
                  b" or a point-in-time recovery from")


class RoundTripTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.source = harness.shared_server()
        cls.tool = harness.start_server()
        cls.stock = harness.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.tool.stop()
        cls.stock.stop()

    def test_every_value_equals_the_source_and_what_the_stock_client_restores(self):
        cwd = temp_dir("cwd-")
        for i, database in enumerate(rs.ROUND_TRIP):
            for target in (self.tool, self.stock):
                rs.create_like_source(self.source, target, database)
            path = rs.archive_of(database, cwd)
            # Half of them under each locale: names and values are bytes in both.
            r = restore(self.tool, [path], locale=LOCALES[i % 2])
            self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
            with zipfile.ZipFile(os.fsdecode(path)) as zf:
                for info in zf.infolist():
                    if harness.is_manifest(info.filename):
                        continue
                    status, errors = rs.feed_bytes(zf.read(info), self.stock)
                    self.assertEqual((status, errors), (0, b""), info.filename)

        compared = 0
        for database in rs.ROUND_TRIP:
            names = ds.tables(self.source, database)
            self.assertTrue(names, database)
            self.assertEqual(ds.tables(self.tool, database), names, database)
            for table in names:
                with self.subTest(database=database, table=table):
                    self.assertEqual([c[:2] for c in ds.columns(self.tool, database, table)],
                                     [c[:2] for c in ds.columns(self.stock, database, table)])
                    restored = ds.snapshot(self.tool, database, table)
                    self.assertEqual(restored, ds.snapshot(self.source, database, table))
                    self.assertEqual(restored, ds.snapshot(self.stock, database, table))
                    compared += 1
        self.assertGreaterEqual(compared, 45)


class SelectionTest(unittest.TestCase):
    """A file-mode tree of three databases, restored in parts."""

    maxDiff = None
    SOURCES = [b"qf_shop", "qf_bäckup".encode(), b"qf_paths"]

    @classmethod
    def setUpClass(cls):
        cls.source = harness.shared_server()
        cls.target = harness.start_server()
        cls.tree = temp_dir("tree-")
        for database in cls.SOURCES:
            rs.backup(["-z", "-d", database], cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def setUp(self):
        for database in rs.databases(self.target) - {b"mysql", b"information_schema", b"performance_schema",
                                                     b"sys", b"test"}:
            self.target.mysql(b"DROP DATABASE " + harness.quote_name(database) + b";")

    def restored(self):
        """(database, table) of every table on the target outside the system databases."""
        return {(d, t) for d, t in harness.rows(
            b"SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN"
            b" ('mysql', 'information_schema', 'performance_schema', 'sys')", server=self.target)}

    def same_as_source(self, database, table, restored_database=None):
        self.assertEqual(ds.snapshot(self.target, restored_database or database, table),
                         ds.snapshot(self.source, database, table), (database, table))

    def test_the_database_option_takes_the_name_inside_the_scripts(self):
        r = restore(self.target, [self.tree, "-d", "qf_bäckup"], locale="C")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(self.restored(), {("qf_bäckup".encode(), "grüße".encode())})
        self.same_as_source("qf_bäckup".encode(), "grüße".encode())

    def test_the_table_option_matches_the_table_name_not_the_entry_name(self):
        cases = [
            (b"a/b", {(b"qf_paths", b"a/b")}),          # its entry is qf_paths/a%2Fb.sql
            (b"a%2Fb", {(b"qf_paths", b"a%2Fb")}),
            (b"..", {(b"qf_paths", b"..")}),
            (b"items", {(b"qf_shop", b"items")}),
        ]
        for table, expected in cases:
            with self.subTest(table=table):
                self.setUp()
                r = restore(self.target, [self.tree, "-t", table], locale="C")
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(self.restored(), expected)
                for database, name in expected:
                    self.same_as_source(database, name)

    def test_into_restores_one_database_under_another_name(self):
        r = restore(self.target, [self.tree, "-d", "qf_shop", "-i", "cöpy `1`"], locale="C")
        self.assertEqual(r.returncode, 0, r.describe())
        copy = "cöpy `1`".encode()
        self.assertEqual(self.restored(), {(copy, t) for t in ds.tables(self.source, b"qf_shop")})
        for table in ds.tables(self.source, b"qf_shop"):
            self.same_as_source(b"qf_shop", table, copy)

    def test_into_refuses_a_backup_of_more_than_one_database_before_restoring_anything(self):
        r = restore(self.target, [self.tree, "-i", "copy"])
        self.assertEqual(r.returncode, 2, r.describe())
        text = b"into copy: the backup holds more than one database"
        self.assertEqual(r.console(), [b"Not restore " + text])
        self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + text])
        self.assertEqual(self.restored(), set())

    def test_an_archive_a_directory_and_a_single_script_restore_alike(self):
        archive = rs.archive_of(b"qf_shop", temp_dir("cwd-"))
        script = os.path.join(os.fsencode(self.tree), b"qf_shop", b"odd_values.sql")
        for path, into, tables in [
                (archive, b"from_zip", ds.tables(self.source, b"qf_shop")),
                (self.tree, b"from_dir", ds.tables(self.source, b"qf_shop")),
                (script, b"from_file", [b"odd_values"])]:
            with self.subTest(path=path):
                args = [path, "-i", into] + (["-d", "qf_shop"] if path == self.tree else [])
                r = restore(self.target, args)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(ds.tables(self.target, into), tables)
                for table in tables:
                    self.same_as_source(b"qf_shop", table, into)

    def test_a_selection_that_matches_nothing_fails(self):
        for option, value, text in [("-d", "nowhere", b"database nowhere"), ("-t", "none", b"table none")]:
            with self.subTest(option=option):
                r = restore(self.target, [self.tree, option, value])
                self.assertEqual(r.returncode, 4, r.describe())
                message = os.fsencode(self.tree) + b": no script of " + text
                self.assertEqual(r.console(), [b"Not restore " + message])
                self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + message])

    def test_files_that_are_no_table_scripts_are_skipped_and_listed(self):
        tree = temp_dir("tree-")
        rs.backup(["-z", "-d", "qf_shop", "-t", "single"], tree)
        (tree / "notes.txt").write_bytes(b"hello\n")
        (tree / "qf_shop" / "single.sql.partial").write_bytes(b"x")
        (tree / "qf_shop" / "readme.sql").write_bytes(b"SELECT 1;\n")
        r = restore(self.target, [tree, "-l", "-i", "skipping"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(ds.tables(self.target, b"skipping"), [b"single"])
        skipped = [t for t in r.process_log() if t.startswith(b"Skip")]
        self.assertEqual(skipped, [b"Skip, not a table script: " + n for n in
                                   [b"notes.txt", b"qf_shop/readme.sql", b"qf_shop/single.sql.partial"]])


class ProgressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = harness.start_server()
        cls.archive = rs.archive_of(rs.BIG, temp_dir("cwd-"))
        with zipfile.ZipFile(os.fsdecode(cls.archive)) as zf:
            cls.bytes = sum(i.file_size for i in zf.infolist() if not harness.is_manifest(i.filename))

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def setUp(self):
        self.target.mysql(b"DROP DATABASE IF EXISTS qr_big;")

    def test_off_a_terminal_one_line_per_table_and_a_summary(self):
        r = restore(self.target, [self.archive, "-l"])
        self.assertEqual(r.returncode, 0, r.describe())
        lines = r.stdout.split(b"\n")
        self.assertEqual(lines[-1], b"")
        # Last, where the backup's snapshot stands: this source writes no binary log.
        self.assertEqual(lines[-2], NO_COORDINATES)
        per_table = sorted(re.match(rb"^qr_big/(\w+)\.sql: (\d+) rows, \d+\.\d\d s$", line).groups()
                           for line in lines[:-3])
        self.assertEqual(per_table, sorted((t, b"%d" % n) for t, n in rs.BIG_TABLES))
        self.assertRegex(lines[-3], rb"^Restored 4 of 4 tables, 5030 rows, %d bytes, \d+\.\d\d s$" % self.bytes)
        logged = sorted(t for t in r.process_log() if t.startswith(b"Restore "))
        self.assertEqual([re.sub(rb"\d+\.\d\d s$", b"S s", t) for t in logged],
                         [b"Restore qr_big/%s.sql: %d rows, S s" % (t, n) for t, n in rs.BIG_TABLES])

    def test_on_a_terminal_one_line_redrawn_then_the_summary(self):
        rs.slow_big_table(self.target, b"0.0003")  # about 1.5 s for the big table
        status, shown, stderr = rs.run_on_terminal(self.target.quorlin_args() + ["-r", self.archive])
        self.assertEqual(status, 0, (shown, stderr))
        # The terminal turns each LF into CR LF.
        frames = [f for f in shown.replace(b"\r\n", b"\n").split(b"\r") if f.strip()]
        summary, coordinates = frames.pop().strip(b" \n").split(b"\n")
        self.assertRegex(summary, rb"^Restored 4 of 4 tables, 5030 rows, %d bytes, \d+\.\d\d s$" % self.bytes)
        self.assertEqual(coordinates, NO_COORDINATES)
        self.assertGreaterEqual(len(frames), 3, shown)
        for frame in frames:
            self.assertRegex(frame.rstrip(b" "), rb"^tables [0-4]/4, \d+\.\d/\d+\.\d MiB, \d+ rows/s,"
                                                 rb" \d+:\d\d elapsed, (\d+:\d\d|\?) left$")
        self.assertNotIn(b"qr_big/", shown)


if __name__ == "__main__":
    unittest.main()
