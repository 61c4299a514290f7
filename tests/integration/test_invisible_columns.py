"""A table with INVISIBLE columns, backed up without -x, fills a table
created beforehand with those columns, through the stock client and through
the tool, in both row forms and both modes: every value comes back, the
hidden ones included. Onto an empty target the tool's own table statement
makes them plain columns, with the same values."""

import os
import subprocess
import unittest

import harness
from harness import LOCALES, quote_name, temp_dir
import dump_support as ds
import restore_support as rs

DB = b"qi_hidden"
SETUP = ("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20),"
         " h VARCHAR(20) INVISIBLE DEFAULT 'dflt', n INT INVISIBLE);"
         " INSERT INTO t (id, v, h, n) VALUES (1, 'a', 'hidden', 10), (2, NULL, NULL, NULL),"
         " (3, 'it''s', 'ü\\\\', -1);").encode()


class InvisibleColumnTest(harness.TargetServerTest):
    maxDiff = None

    def create_beforehand(self, statement):
        self.target.mysql(b"DROP DATABASE IF EXISTS " + DB + b"; CREATE DATABASE " + DB + b";")
        self.target.mysql(statement + b";", database=DB)

    def test_hidden_values_come_back_into_a_table_created_beforehand(self):
        harness.temp_database(self, DB, SETUP)
        source = harness.shared_server()
        statement = source.rows(b"SHOW CREATE TABLE " + DB + b".t")[0][1]
        expected = ds.snapshot(source, DB, b"t")
        self.assertEqual(len(expected[0]), 4)
        for locale, (mode, form) in zip(LOCALES * 2, [(m, f) for m in ("archive", "file") for f in ([], ["-q"])]):
            with self.subTest(mode=mode, form=form):
                cwd = temp_dir("cwd-")
                rs.backup(["-d", DB, "-t", "t"] + form + (["-n", "b"] if mode == "archive" else ["-z"]), cwd,
                          locale=locale)
                if mode == "archive":
                    archive = os.path.join(cwd, "b.zip")
                    script = subprocess.run(["unzip", "-p", archive, "*.sql"], stdout=subprocess.PIPE,
                                            check=True).stdout
                    path = archive
                else:
                    script = ds.read(cwd, ds.script_path(DB, b"t"))
                    path = cwd
                self.assertIn(b"\nINSERT IGNORE `t` (`id`,`v`,`h`,`n`) VALUES ('1','a','hidden','10');", script)
                r = rs.verify([path], locale=locale)
                self.assertEqual(r.returncode, 0, r.describe())

                self.create_beforehand(statement)
                self.assertEqual(ds.feed_client(script, self.target, locale), (0, b""))
                self.assertEqual(ds.snapshot(self.target, DB, b"t"), expected)

                self.create_beforehand(statement)
                r = rs.restore(self.target, [path], locale=locale)
                self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
                self.assertEqual(ds.snapshot(self.target, DB, b"t"), expected)
                self.assertEqual(self.target.rows(b"SHOW CREATE TABLE " + DB + b".t")[0][1], statement)

                # The names-and-types table: the same columns, now visible.
                self.target.mysql(b"DROP DATABASE " + quote_name(DB) + b";")
                r = rs.restore(self.target, [path], locale=locale)
                self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
                self.assertEqual(ds.snapshot(self.target, DB, b"t"), expected)
                self.assertEqual(len(self.target.rows(b"SELECT * FROM " + DB + b".t LIMIT 1")[0]), 4)


if __name__ == "__main__":
    unittest.main()
