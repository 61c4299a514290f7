"""A restore says exactly what the server did with the rows: rows left out
for an existing key and values changed to fit are counted per table from
the server's own affected-row and warning counts, the first changed line
named, exit 4; a restore onto an empty database says nothing and exits 0."""

import os
import unittest

import harness
from harness import temp_dir
import restore_support as rs
from restore_support import restore, count


class ExactCountTest(unittest.TestCase):
    maxDiff = None

    def test_existing_keys_and_narrower_columns_are_counted_against_the_server(self):
        source = harness.temp_database(self, "qx_exact", b"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20));"
                                       b" INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four');")
        archive = rs.archive_of(source, temp_dir("cwd-"))
        into = b"qx_exact_into"
        target = harness.shared_server()
        self.addCleanup(harness.mysql, b"DROP DATABASE IF EXISTS qx_exact_into;", check=False)
        for locale in harness.LOCALES:
            with self.subTest(locale=locale):
                # Keys 1 and 2 are there; "three" does not fit into 4 characters.
                harness.mysql(b"DROP DATABASE IF EXISTS qx_exact_into; CREATE DATABASE qx_exact_into;"
                              b" CREATE TABLE qx_exact_into.t (id INT PRIMARY KEY, name VARCHAR(4));"
                              b" INSERT INTO qx_exact_into.t VALUES (1, 'old'), (2, 'old');")
                r = restore(target, [archive, "-i", into], locale=locale)
                self.assertEqual(r.returncode, 4, r.describe())
                text = (b"exactly qx_exact/t.sql: 2 rows not inserted (existing keys), 1 values changed (first: line 7:"
                        b" Data truncated for column 'name' at row 3)")
                self.assertEqual(r.console(), [b"Not restore " + text])
                self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + text])
                self.assertEqual(count(target, into, b"t"), 4)
                self.assertEqual(harness.rows(b"SELECT name FROM qx_exact_into.t ORDER BY id"),
                                 [(b"old",), (b"old",), (b"thre",), (b"four",)])
                self.assertIn(b"Restored 0 of 1 tables, 2 rows,", r.stdout)

    def test_an_empty_target_says_nothing_and_exits_0(self):
        source = harness.temp_database(self, "qx_exact_empty", b"CREATE TABLE t (id INT PRIMARY KEY, v TEXT);"
                                       b" INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, 'c');")
        archive = rs.archive_of(source, temp_dir("cwd-"))
        self.addCleanup(harness.mysql, b"DROP DATABASE IF EXISTS qx_exact_empty_into;", check=False)
        r = restore(harness.shared_server(), [archive, "-i", "qx_exact_empty_into"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.console(), [])
        self.assertIn(b"Restored 1 of 1 tables, 3 rows,", r.stdout)


class WhatIsLeftOutTest(harness.TargetServerTest):
    """System databases are the target's own; links lead out of the tree."""
    maxDiff = None

    def test_system_databases_are_left_out_with_one_notice(self):
        db = harness.temp_database(self, "qx_user", b"CREATE TABLE t (id INT); INSERT INTO t VALUES (1), (2);")
        tree = temp_dir("tree-")
        rs.backup(["-z", "-d", db, "-d", "mysql", "-d", "information_schema", "-t", "t", "-t", "db", "-t", "TABLES"],
                  tree)
        r = restore(self.target, [tree])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.console(), [b"Not restored (system database): information_schema, mysql"])
        self.assertEqual(count(self.target, db, b"t"), 2)
        self.assertIn(b"Restored 1 of 1 tables, 2 rows,", r.stdout)

    def test_a_directory_restore_refuses_symbolic_links_and_restores_the_rest(self):
        db = harness.temp_database(self, "qx_links", b"CREATE TABLE t (id INT); INSERT INTO t VALUES (1);")
        other = harness.temp_database(self, "qx_elsewhere", b"CREATE TABLE e (id INT); INSERT INTO e VALUES (1);")
        tree = temp_dir("tree-")
        outside = temp_dir("outside-")
        rs.backup(["-z", "-d", db], tree)
        rs.backup(["-z", "-d", other], outside)
        tree = os.fsencode(tree)
        outside = os.fsencode(outside)
        os.symlink(os.path.join(outside, other), os.path.join(tree, b"qx_linked"))
        os.symlink(os.path.join(outside, other, b"e.sql"), os.path.join(tree, db, b"e.sql"))
        self.target.mysql(b"DROP DATABASE IF EXISTS qx_links; DROP DATABASE IF EXISTS qx_elsewhere;")
        r = restore(self.target, [tree])
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(sorted(r.console()), sorted([
            b"Not restore " + os.path.join(tree, b"qx_linked") + b": a symbolic link",
            b"Not restore " + os.path.join(tree, db, b"e.sql") + b": a symbolic link"]))
        self.assertEqual(count(self.target, db, b"t"), 1)
        self.assertNotIn(other, rs.databases(self.target))
        self.assertEqual(harness.rows(b"SHOW TABLES FROM qx_links", server=self.target), [(b"t",)])


if __name__ == "__main__":
    unittest.main()
