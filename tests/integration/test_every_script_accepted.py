"""Every kind of script the other tests write passes the check of a
backup's own statements: a server holding every fixture (odd names, every
character set, keys, views, triggers, routines, packages and events in
DELIMITER blocks, a table with invisible columns), backed up whole in both
formats, with and without -x and -q, and verified: no problem."""

import unittest

import harness
from harness import LOCALES, temp_dir
import restore_support as rs
import test_full_schema as fs

# (format, options): every database each time, the system ones included.
BACKUPS = [
    ("archive", ["--users"]),
    ("archive", ["-x", "-q"]),
    ("file", ["-q"]),
    ("file", ["-x"]),
]


class EveryScriptAcceptedTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.source = harness.start_server()
        rs.load_all(cls.source)
        fs.load_fixture(cls.source)
        cls.source.mysql(b"CREATE DATABASE qe_hidden; CREATE TABLE qe_hidden.t (id INT, h INT INVISIBLE);"
                         b" INSERT INTO qe_hidden.t (id, h) VALUES (1, 2);")

    @classmethod
    def tearDownClass(cls):
        cls.source.stop()

    def test_verify_finds_no_problem_in_any_backup(self):
        for locale, (form, options) in zip(LOCALES * 2, BACKUPS):
            with self.subTest(form=form, options=options):
                cwd = temp_dir("cwd-")
                args = self.source.quorlin_args() + options + (["-n", "all"] if form == "archive" else ["-z"])
                r = harness.run_quorlin(args, cwd=cwd, locale=locale)
                self.assertEqual(r.returncode, 0, r.describe())
                r = rs.verify([cwd / "all.zip" if form == "archive" else cwd], locale=locale)
                self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
                self.assertIn(b"no problem", r.stdout)


if __name__ == "__main__":
    unittest.main()
