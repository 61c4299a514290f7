"""Archive mode when something goes wrong: an archive that cannot be
created, a failed connection, a table that fails, a file system that fills
up. The last good archive at the target path must survive each of them
byte for byte, and nothing half-written may be left behind."""

import os
import unittest
from pathlib import Path

import dump_support
import harness
from harness import LOCALES, closed_port, run_quorlin
import archive_support as support
from archive_support import FILL, MAIN, PRIV, check_archive, entry_name


def setUpModule():
    support.load_fixtures()


def tearDownModule():
    support.drop_fixtures()


def run(args, base=None, **kwargs):
    return run_quorlin((base or support.quorlin_args()) + list(args), **kwargs)


def good_archive(testcase, directory, name="keep", output=None):
    """A first, successful run that leaves DIRECTORY/NAME.zip; its bytes."""
    args = ["-d", MAIN, "-t", "plain", "-n", name]
    if output is not None:
        args += ["-o", output]
    r = run(args, cwd=directory)
    testcase.assertEqual(r.returncode, 0, r.describe())
    return (Path(os.fsdecode(output or directory)) / (name + ".zip")).read_bytes()


def table_lines(r):
    return [t for t in r.console() if t.startswith(b"Backup table: ")]


class CannotCreateTest(unittest.TestCase):
    maxDiff = None

    def test_no_archive_no_dump_exit_4(self):
        # (case, output directory below the working directory, what the
        # reason in the error log says)
        cases = [
            ("missing directory", "missing/deeper", b"No such file or directory"),
            ("a file where a directory should be", "afile", b"Not a directory"),
        ]
        for label, output, reason in cases:
            for locale in LOCALES:
                with self.subTest(label, locale=locale):
                    cwd = harness.temp_dir("cwd-")
                    (cwd / "afile").write_bytes(b"not a directory\n")
                    out = os.fsencode(cwd) + b"/" + output.encode()
                    r = run(["-d", MAIN, "-o", out, "-n", "x"], cwd=cwd, locale=locale)
                    path = out + b"/x.zip"
                    self.assertEqual(r.returncode, 4, r.describe())
                    self.assertIn(b"Not create archive " + path, r.console())
                    self.assertEqual(r.error_log(), [b"ERROR ARCHIVE: " + path + b": " + reason])
                    self.assertEqual(table_lines(r), [])
                    self.assertNotIn(b"Backup database", r.stderr)
                    self.assertEqual(r.files(), [b"afile", b"error.log"])
                    self.assertEqual((cwd / "afile").read_bytes(), b"not a directory\n")


class LastGoodArchiveSurvivesTest(unittest.TestCase):
    maxDiff = None

    def test_failed_connection(self):
        cwd = harness.temp_dir("cwd-")
        old = good_archive(self, cwd)
        r = run(["-d", MAIN, "-n", "keep"], cwd=cwd,
                base=["-s", "127.0.0.1", "-p", str(closed_port()), "-u", "bench", "-w", "x"])
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertEqual((cwd / "keep.zip").read_bytes(), old)
        self.assertEqual(r.files(), [b"error.log", b"keep.zip"])

    def test_a_failed_table_keeps_the_new_archive_aside(self):
        reader = support.quorlin_args(user=support.READER, password=support.READER_PASSWORD)
        self.assertIn(b"secret", support.show_tables(PRIV, user=support.READER,
                                                     password=support.READER_PASSWORD))
        for locale in LOCALES:
            with self.subTest(locale=locale):
                cwd = harness.temp_dir("cwd-")
                r0 = run(["-d", PRIV, "-n", "keep"], cwd=cwd, locale=locale)
                self.assertEqual(r0.returncode, 0, r0.describe())
                old = (cwd / "keep.zip").read_bytes()
                good = check_archive(self, cwd / "keep.zip")
                # An older kept-aside archive is replaced.
                (cwd / "keep.zip.partial").write_bytes(b"stale")

                r = run(["-d", PRIV, "-n", "keep"], base=reader, cwd=cwd, locale=locale)
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual((cwd / "keep.zip").read_bytes(), old)
                partial = os.fsencode(cwd) + b"/keep.zip.partial"
                self.assertIn(b"Archive kept as " + partial, r.console())
                self.assertIn(b"ERROR ARCHIVE: kept as " + partial, r.error_log())
                self.assertTrue(any(line.startswith(b"ERROR QUERY: ") and b"secret" in line
                                    for line in r.error_log()), r.error_log())
                self.assertEqual(r.files(), [b"error.log", b"keep.zip", b"keep.zip.partial"])
                kept = check_archive(self, os.fsdecode(partial))
                self.assertEqual(kept.names, [entry_name(PRIV, b"open"), entry_name(PRIV, b"secret")])
                self.assertEqual(kept.entry(entry_name(PRIV, b"open")),
                                 good.entry(entry_name(PRIV, b"open")))
                self.assertEqual(kept.comment, b"server=127.0.0.1\nport=%d\nuser=qa_reader"
                                 % harness.shared_server().port)

    def test_a_failed_table_with_nothing_at_the_path_keeps_the_archive_aside(self):
        reader = support.quorlin_args(user=support.READER, password=support.READER_PASSWORD)
        cwd = harness.temp_dir("cwd-")
        r = run(["-d", PRIV, "-n", "first"], base=reader, cwd=cwd)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(r.files(), [b"error.log", b"first.zip.partial"])
        partial = os.fsencode(cwd) + b"/first.zip.partial"
        self.assertIn(b"Archive kept as " + partial, r.console())
        self.assertIn(b"ERROR ARCHIVE: kept as " + partial, r.error_log())
        archive = check_archive(self, cwd / "first.zip.partial")
        self.assertEqual(archive.names, [entry_name(PRIV, b"open"), entry_name(PRIV, b"secret")])


class ConnectionKilledTest(unittest.TestCase):
    """The server drops the tool's connection in the middle of a table's
    rows: the stream just stops, and only the client library's error number
    tells it from the end of the rows."""
    maxDiff = None

    def test_a_killed_connection_fails_the_run_in_both_modes(self):
        db = harness.temp_database(self, "qa_slow", dump_support.slow_view_sql(2000, b"0.005"))
        for mode in (["-z"], ["-c", "6", "-n", "cut"], ["-c", "6", "-j", "1", "-n", "cut"]):
            with self.subTest(mode=mode):
                with harness.spawn_quorlin(support.quorlin_args() + ["-d", db] + mode) as run:
                    def connection_id():
                        found = harness.rows(b"SELECT ID FROM information_schema.PROCESSLIST"
                                             b" WHERE USER = 'bench' AND DB = 'qa_slow'"
                                             b" AND INFO LIKE 'SELECT CONCAT(%' AND TIME >= 1")
                        return found[0][0] if found else None
                    self.assertTrue(harness.wait_for(connection_id, timeout=30),
                                    "the row query never ran for a second")
                    harness.mysql(b"KILL CONNECTION " + connection_id() + b";")
                    r = run.wait(timeout=60)
                self.assertEqual(r.returncode, 4, r.describe())
                cut = [m for m in r.console() if m.startswith(b"Not complete table slow: ")]
                self.assertEqual(len(cut), 1, r.describe())
                errors = r.error_log()
                self.assertTrue(errors[0].startswith(b"ERROR QUERY: SELECT CONCAT("), errors)
                self.assertTrue(errors[0].endswith(b" FROM `slow`: " + cut[0][len(b"Not complete table slow: "):]),
                                errors)
                # Only complete outputs take their final names: the cut one
                # is kept aside, whole, holding the rows that arrived.
                if mode == ["-z"]:
                    self.assertFalse(r.exists("qa_slow/slow.sql"))
                    rows = r.read("qa_slow/slow.sql.partial").split(b"\n")[4:-1]
                else:
                    self.assertFalse(r.exists("cut.zip"))
                    archive = check_archive(self, r.cwd / "cut.zip.partial")
                    self.assertEqual(archive.names, [entry_name(db, b"slow")])
                    rows = archive.entry(entry_name(db, b"slow")).split(b"\r\n")[4:-1]
                self.assertGreater(len(rows), 0)
                self.assertLess(len(rows), 2000)
                dump_support.check_cut_rows(self, rows)


class FullFileSystemTest(unittest.TestCase):
    maxDiff = None

    def test_write_error_leaves_nothing_behind(self):
        full = support.small_tmpfs(self, "2m")
        bfull = os.fsencode(full)
        size = int(harness.rows(b"SELECT SUM(LENGTH(v)) FROM qa_fill.bulk")[0][0])
        self.assertGreater(size, 3 * 1024 * 1024, "the table must not fit")
        # Stored, deflated as one stream, and deflated on several threads.
        cases = [(label, earlier, level)
                 for label, earlier in [("an earlier archive", True), ("nothing there", False)]
                 for level in (["-c", "0"], ["-t", "noise", "-c", "6", "-j", "1"],
                               ["-t", "noise", "-c", "6", "-j", "8"])]
        for label, earlier, level in cases:
            with self.subTest(label, level=level):
                for name in os.listdir(full):
                    os.remove(full / name)
                cwd = harness.temp_dir("cwd-")
                old = good_archive(self, cwd, output=bfull) if earlier else None
                r = run(["-d", FILL] + level + ["-o", bfull, "-n", "keep"], cwd=cwd)
                path = bfull + b"/keep.zip"
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertIn(b"Not write archive " + path, r.console())
                self.assertEqual(r.error_log(),
                                 [b"ERROR ARCHIVE: " + path + b": No space left on device"])
                self.assertEqual(sorted(os.listdir(full)), ["keep.zip"] if earlier else [])
                if earlier:
                    self.assertEqual((full / "keep.zip").read_bytes(), old)
                self.assertEqual(r.files(), [b"error.log"])


if __name__ == "__main__":
    unittest.main()
