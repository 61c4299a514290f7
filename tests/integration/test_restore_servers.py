"""Restores onto servers set up as users have them: a backup of every
database onto a fresh server, a server whose default character set is
latin1, and (slow) 20 000 tables over 16 connections."""

import os
import sys
import threading
import time
import unittest

import harness
from harness import temp_dir
import dump_support as ds
import restore_support as rs
from restore_support import restore, count

SYSTEM = {b"mysql", b"information_schema", b"performance_schema", b"sys"}


class EveryDatabaseTest(unittest.TestCase):
    maxDiff = None

    def test_the_readmes_backup_of_every_database_restores_onto_a_fresh_server(self):
        with harness.start_server() as source, harness.start_server() as target:
            rs.load_all(server=source)
            cwd = temp_dir("cwd-")
            # As the README has it: no -d, every database on the server.
            r = harness.run_quorlin(source.quorlin_args() + ["-n", "backup"], cwd=cwd)
            self.assertEqual(r.returncode, 0, r.describe())
            r = restore(target, [cwd / "backup.zip"])
            self.assertEqual(r.returncode, 0, r.describe())
            self.assertEqual(r.console(),
                             [b"Not restored (system database): information_schema, mysql, performance_schema, sys",
                              b"Restored empty database qf_empty"])
            user_databases = rs.databases(source) - SYSTEM
            self.assertGreaterEqual(len(user_databases), 10)
            self.assertEqual(rs.databases(target) - SYSTEM, user_databases)
            for database in sorted(user_databases):
                tables = ds.tables(source, database)
                self.assertEqual(ds.tables(target, database), tables, database)
                for table in tables:
                    self.assertEqual(ds.snapshot(target, database, table), ds.snapshot(source, database, table),
                                     (database, table))


class Latin1ServerTest(unittest.TestCase):
    """Without -x a script's tables take the target database's character set;
    a value it cannot hold is changed by the server, and said so."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.target = harness.start_server("--character-set-server=latin1", "--collation-server=latin1_swedish_ci")

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def test_values_a_latin1_default_cannot_hold_are_counted_and_the_first_named(self):
        source = harness.temp_database(self, "ql_names", "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), note TEXT);"
                                       " INSERT INTO t SELECT seq, IF(seq % 50 = 3, '山田', 'abc'),"
                                       " IF(seq % 100 = 5, '山田', 'x') FROM seq_1_to_50000;".encode())
        cwd = temp_dir("cwd-")
        plain = rs.archive_of(source, cwd)
        full = os.path.join(os.fsencode(cwd), b"full.zip")
        rs.backup(["-d", source, "-x", "-n", "full"], cwd)
        for locale in harness.LOCALES:
            with self.subTest(locale=locale):
                self.target.mysql(b"DROP DATABASE IF EXISTS ql_names;")
                r = restore(self.target, [plain], locale=locale)
                self.assertEqual(r.returncode, 4, r.describe())
                text = (b"exactly ql_names/t.sql: 1500 values changed (first: line 7: Incorrect string value:"
                        b" '\\xE5\\xB1\\xB1\\xE7\\x94\\xB0' for column `ql_names`.`t`.`name` at row 3)")
                self.assertEqual(r.console(), [b"Not restore " + text])
                self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + text])
                self.assertIn(b"Restored 0 of 1 tables, 50000 rows,", r.stdout)
                # The counts are the server's.
                self.assertEqual(count(self.target, source, b"t"), 50000)
                self.assertEqual(self.target.rows(b"SELECT SUM(name = '??') + SUM(note = '??') FROM ql_names.t"),
                                 [(b"1500",)])
                # A full-schema backup carries the character sets: every value arrives.
                self.target.mysql(b"DROP DATABASE IF EXISTS ql_names;")
                r = restore(self.target, [full], locale=locale)
                self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
                self.assertEqual(ds.snapshot(self.target, source, b"t"), ds.snapshot(harness.shared_server(), source, b"t"))


@unittest.skipUnless(harness.SLOW, "slow: 20 000 tables (about 2 minutes); run with --slow")
class ManyTablesTest(unittest.TestCase):
    TABLES = 20000

    def test_20000_tables_over_16_connections_leave_the_server_up(self):
        with harness.start_server() as source, harness.start_server() as target:
            source.mysql(b"CREATE DATABASE qn_many;")
            # Four clients side by side: creating tables is the server's slow part.
            clients = []
            for part in range(4):
                sql = b"".join(b"CREATE TABLE qn_many.t%05d (id INT PRIMARY KEY, v VARCHAR(10));"
                               b" INSERT INTO qn_many.t%05d VALUES (%d, 'x');\n" % (i, i, i)
                               for i in range(part, self.TABLES, 4))
                clients.append(threading.Thread(target=source.mysql, args=(sql,)))
            for client in clients:
                client.start()
            for client in clients:
                client.join()
            self.assertEqual(source.rows(b"SELECT COUNT(*) FROM information_schema.TABLES"
                                         b" WHERE TABLE_SCHEMA = 'qn_many'"), [(b"%d" % self.TABLES,)])
            cwd = temp_dir("cwd-")
            r = harness.run_quorlin(source.quorlin_args() + ["-d", "qn_many", "-k", "4", "-n", "many"], cwd=cwd,
                                    timeout=1200)
            self.assertEqual(r.returncode, 0, r.describe())
            started = time.monotonic()
            r = restore(target, [cwd / "many.zip", "-k", "16"], timeout=1200)
            took = time.monotonic() - started
            print("\n20000 tables at -k 16 restored in %.1f s" % took, file=sys.stderr)
            self.assertEqual(r.returncode, 0, r.describe())
            self.assertIn(b"Restored %d of %d tables, %d rows," % (self.TABLES, self.TABLES, self.TABLES), r.stdout)
            # The server is up and holds every table and row.
            self.assertEqual(target.rows(b"SELECT COUNT(*) FROM information_schema.TABLES"
                                         b" WHERE TABLE_SCHEMA = 'qn_many'"), [(b"%d" % self.TABLES,)])
            self.assertEqual(target.rows(b"SELECT SUM(id) FROM qn_many.t19999"), [(b"19999",)])
            self.assertNotIn(b"signal", (target.dir / "err.log").read_bytes())


if __name__ == "__main__":
    unittest.main()
