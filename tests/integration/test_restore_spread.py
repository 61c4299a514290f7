"""A large table's batches go over several connections: a keyed table that its
own full-schema script creates, and a table without keys made beforehand.
The target holds exactly the source's rows, and the counts stay exact when
the batches land out of order."""

import unittest

import harness
from harness import temp_dir
import restore_support as rs
from restore_support import restore

# Enough rows of about 120 bytes for several 1 MiB batches.
ROWS = 60000
SOURCE = (b"CREATE TABLE big (id INT PRIMARY KEY, code VARCHAR(20) NOT NULL, v TEXT, b VARBINARY(16),"
          b" UNIQUE KEY (code)) ENGINE=InnoDB;"
          b" INSERT INTO big SELECT seq * 7, CONCAT('c', seq),"
          b" CONCAT(REPEAT('x', MOD(seq, 50)), ' it''s \\\\ ', seq, ' na\xc3\xafve'), UNHEX(MD5(seq))"
          b" FROM seq_1_to_%d;" % ROWS)
TABLE = b"SELECT id, code, v, HEX(b) FROM %s.big ORDER BY id"


class SpreadRestoreTest(harness.TargetServerTest):
    maxDiff = None

    def general_log(self):
        self.target.mysql(b"SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log;"
                          b" SET GLOBAL general_log = ON;")
        self.addCleanup(self.target.mysql, b"SET GLOBAL general_log = OFF; TRUNCATE mysql.general_log;",
                        check=False)

    def inserting_threads(self, table):
        self.target.mysql(b"SET GLOBAL general_log = OFF;")
        return {r[0] for r in self.target.rows(
            b"SELECT thread_id FROM mysql.general_log WHERE command_type = 'Query'"
            b" AND argument LIKE 'INSERT IGNORE `" + table + b"` VALUES%'")}

    def test_a_keyed_table_its_script_creates_restores_exactly_over_several_connections(self):
        db = harness.temp_database(self, "qs_spread", SOURCE)
        cwd = temp_dir("cwd-")
        rs.backup(["-d", db, "-x", "-n", "full"], cwd)
        self.addCleanup(self.target.mysql, b"DROP DATABASE IF EXISTS qs_spread;", check=False)
        self.general_log()
        r = restore(self.target, [str(cwd / "full.zip"), "-k", "4"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.console(), [])
        self.assertIn(b"Restored 1 of 1 tables, %d rows," % ROWS, r.stdout)
        self.assertGreater(len(self.inserting_threads(b"big")), 1, "the batches went over one connection")
        self.assertEqual(self.target.rows(TABLE % db), harness.rows(TABLE % db))
        self.assertEqual(self.target.rows(b"SHOW CREATE TABLE qs_spread.big"),
                         harness.rows(b"SHOW CREATE TABLE qs_spread.big"))

        # Over itself the table existed with its keys: every row is counted
        # as left out, and no row is there twice.
        r = restore(self.target, [str(cwd / "full.zip"), "-k", "4"])
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(r.console(), [b"Not restore exactly qs_spread/big.sql: %d rows not inserted"
                                       b" (existing keys)" % ROWS])
        self.assertEqual(self.target.rows(TABLE % db), harness.rows(TABLE % db))

    def test_values_changed_in_batches_landing_out_of_order_are_counted_the_first_line_named(self):
        db = harness.temp_database(self, "qs_heap", SOURCE)
        cwd = temp_dir("cwd-")
        archive = rs.archive_of(db, cwd)
        into = b"qs_heap_into"
        self.addCleanup(self.target.mysql, b"DROP DATABASE IF EXISTS qs_heap_into;", check=False)
        # Without keys the table is spread. Every code from 'c10000' on is
        # cut to 5 bytes, in every batch from the one holding row 10000.
        self.target.mysql(b"CREATE DATABASE qs_heap_into; CREATE TABLE qs_heap_into.big"
                          b" (id INT, code VARCHAR(5), v TEXT, b VARBINARY(16)) ENGINE=InnoDB;")
        self.general_log()
        r = restore(self.target, [archive, "-i", into, "-k", "4"])
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(len(r.console()), 1, r.describe())
        # "at row N" counts within the batch the first cut value went in.
        head, _, tail = r.console()[0].rpartition(b" at row ")
        self.assertEqual(head, b"Not restore exactly qs_heap/big.sql: %d values changed (first: line %d:"
                         b" Data truncated for column 'code'" % (ROWS - 9999, rs.first_line_of_row(10000)))
        self.assertRegex(tail, rb"^[0-9]+\)$")
        self.assertGreater(len(self.inserting_threads(b"big")), 1, "the batches went over one connection")
        self.assertEqual(self.target.rows(b"SELECT COUNT(*), SUM(id), SUM(LENGTH(v)) FROM qs_heap_into.big"),
                         harness.rows(b"SELECT COUNT(*), SUM(id), SUM(LENGTH(v)) FROM qs_heap.big"))
        self.assertIn(b"Restored 0 of 1 tables, %d rows," % ROWS, r.stdout)


if __name__ == "__main__":
    unittest.main()
