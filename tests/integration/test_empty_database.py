"""An empty database round-trips: its manifest records it (with -x its
character set and collation) and a restore creates it, in both modes and
from a stream, whose manifests come after its scripts."""

import os
import unittest

import harness
import restore_support as rs
from harness import quote_name, run_quorlin

EMPTY = "qe_empty.é".encode()
FULL = b"qe_full"


class EmptyDatabaseTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        harness.mysql(b"DROP DATABASE IF EXISTS " + quote_name(EMPTY) + b"; DROP DATABASE IF EXISTS qe_full;"
                      b"CREATE DATABASE " + quote_name(EMPTY) + b" CHARACTER SET latin1 COLLATE latin1_german1_ci;"
                      b"CREATE DATABASE qe_full; CREATE TABLE qe_full.t (id int); INSERT INTO qe_full.t VALUES (1);")
        cls.target = harness.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        harness.mysql(b"DROP DATABASE IF EXISTS " + quote_name(EMPTY) + b"; DROP DATABASE IF EXISTS qe_full;")

    def shown(self, server, database):
        return server.rows(b"SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA"
                           b" WHERE SCHEMA_NAME = " + harness.quote_literal(database))

    def test_an_empty_database_is_created_by_the_restore(self):
        for full_schema in ([], ["-x"]):
            for mode, source in ((["-n", "b"], b"b.zip"), (["-z"], b"."), (["-n", "-"], b"-")):
                with self.subTest(full_schema=full_schema, mode=mode):
                    cwd = harness.temp_dir()
                    r = run_quorlin(harness.shared_server().quorlin_args() + ["-d", EMPTY, "-d", FULL]
                                    + full_schema + mode, cwd=cwd)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertIn(b"Not found tables in database " + EMPTY, r.console())
                    stream = r.stdout if source == b"-" else b""
                    r = rs.verify([source], cwd=cwd, stdin=stream)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertIn(EMPTY + b"/%manifest.json: the empty database " + EMPTY, r.stdout)
                    self.target.mysql(b"DROP DATABASE IF EXISTS " + quote_name(EMPTY) + b";"
                                      b"DROP DATABASE IF EXISTS qe_full;")
                    r = rs.restore(self.target, [source], cwd=cwd, locale="C", stdin=stream)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertIn(b"Restored empty database " + EMPTY, r.console())
                    self.assertEqual(self.target.rows(b"SELECT id FROM qe_full.t"), [(b"1",)])
                    expected = self.shown(harness.shared_server(), EMPTY) if full_schema else \
                        self.shown(self.target, b"qe_full")  # without -x: the target's default, as every script
                    self.assertEqual(self.shown(self.target, EMPTY), expected)
                    self.assertEqual(self.target.rows(b"SELECT COUNT(*) FROM information_schema.TABLES"
                                                      b" WHERE TABLE_SCHEMA = " + harness.quote_literal(EMPTY)),
                                     [(b"0",)])

    def test_the_selection_picks_empty_databases_too(self):
        cwd = harness.temp_dir()
        run_quorlin(harness.shared_server().quorlin_args() + ["-d", EMPTY, "-d", FULL, "-z"], cwd=cwd)
        r = run_quorlin(harness.shared_server().quorlin_args() + ["-d", EMPTY, "-d", FULL, "-n", "-"])
        self.assertEqual(r.returncode, 0, r.describe())
        stream = r.stdout
        cases = [
            (["-d", EMPTY], True),
            (["--exclude", b"qe_empty?\xc3\xa9"], False),  # ? takes the dot
            (["--exclude", b"qe_empty\\.?"], True),  # ? is one byte, not the two of the \xc3\xa9
            (["-t", b"t"], False),  # a -t restore restores tables only
            (["-i", b"qe_copy", "-d", EMPTY], True),
        ]
        for source, stdin in ((b".", b""), (b"-", stream)):
            for args, created in cases:
                with self.subTest(source=source, args=args):
                    self.target.mysql(b"DROP DATABASE IF EXISTS " + quote_name(EMPTY) + b";"
                                      b" DROP DATABASE IF EXISTS qe_copy; DROP DATABASE IF EXISTS qe_full;")
                    r = rs.restore(self.target, [source] + args, cwd=cwd, stdin=stdin)
                    name = b"qe_copy" if "-i" in args else EMPTY
                    self.assertEqual(bool(self.shown(self.target, name)), created, r.describe())
                    self.assertEqual(r.returncode, 0, r.describe())
        with self.subTest("-i and a second database, from a stream"):
            # A stream's manifests come last: its scripts are in by then.
            r = rs.restore(self.target, [b"-", "-i", b"qe_copy"], stdin=stream)
            self.assertEqual(r.returncode, 2, r.describe())
            self.assertEqual(r.console(), [b"Not restore into qe_copy: the backup holds more than one database"])
            self.assertEqual(self.shown(self.target, EMPTY), [])


if __name__ == "__main__":
    unittest.main()
