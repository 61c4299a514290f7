"""The columns of a database's tables, read in one listing inside the
snapshot: the scripts are those each table's own listing gives, names are
matched by their bytes, and a table altered after the listing fails alone
with the server's reason or is written as the listing showed it."""

import os
import time
import unittest

import harness
from harness import LOCALES, quote_name, run_quorlin, spawn_quorlin, wait_for
import archive_support as support
import dump_support as ds
from dump_support import console_messages, dump

# Names that differ only in case (the test server is case-sensitive), bytes
# beyond ASCII and backquotes; character, binary, float, generated and
# invisible columns; views, several engines and a sequence.
ODD = "ql_Ödd`s".encode()
ODD_SQL = """
CREATE TABLE `T` (`Id` INT PRIMARY KEY, `x` VARBINARY(10)) ENGINE=InnoDB;
CREATE TABLE `t` (`id` BIGINT PRIMARY KEY, `y` VARCHAR(5) CHARACTER SET latin1, `z` TEXT) ENGINE=InnoDB;
INSERT INTO `T` VALUES (1, 'ab'); INSERT INTO `t` VALUES (2, 'é', 'zz');
CREATE TABLE `bä``ck` (`cö``l` CHAR(3), `日本` BLOB, f FLOAT, g INT AS (LENGTH(`cö``l`)) VIRTUAL,
                      h INT AS (1) PERSISTENT, inv INT INVISIBLE DEFAULT 7) ENGINE=MyISAM;
INSERT INTO `bä``ck` (`cö``l`, `日本`, f) VALUES ('a`b', 'x', 1.5);
CREATE TABLE aria_t (a INT, b ENUM('x','y'), c SET('p','q')) ENGINE=Aria;
INSERT INTO aria_t VALUES (1, 'x', 'p,q');
CREATE TABLE mem_t (a INT, b VARCHAR(3) CHARACTER SET utf16) ENGINE=MEMORY;
INSERT INTO mem_t VALUES (1, NULL), (2, 'ü');
CREATE TABLE vers (a INT, b INT) WITH SYSTEM VERSIONING; INSERT INTO vers VALUES (1, 2);
CREATE SEQUENCE sq;
CREATE VIEW v1 AS SELECT `t`.`y`, CONCAT(`t`.`z`, '!') AS w FROM `t`;
""".encode()
TABLES = ["T", "aria_t", "bä`ck", "mem_t", "sq", "t", "v1", "vers"]

# The other database whose name differs only in case: never read as ODD's.
ODD_TWIN = "ql_ödd`s".encode()


def entries(args):
    """Every table entry of an archive run of ARGS, by name."""
    r = run_quorlin(support.quorlin_args() + args + ["-o", ".", "-n", "a"])
    assert r.returncode == 0, r.describe()
    archive = support.Archive(r.cwd / "a.zip")
    return dict(zip(archive.names, archive.contents))


class SameScriptsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.db = ODD
        for name, sql in ((ODD, ODD_SQL), (ODD_TWIN, b"CREATE TABLE `t` (`other` INT); CREATE TABLE `T` (`o` INT);")):
            harness.mysql(b"DROP DATABASE IF EXISTS " + quote_name(name) + b"; CREATE DATABASE " + quote_name(name)
                          + b"; USE " + quote_name(name) + b";\n" + sql)

    @classmethod
    def tearDownClass(cls):
        harness.mysql(b"DROP DATABASE IF EXISTS " + quote_name(ODD) + b"; DROP DATABASE IF EXISTS "
                      + quote_name(ODD_TWIN) + b";")

    def test_the_scripts_are_those_each_table_listed_alone_gives(self):
        names = [n.encode() for n in TABLES]
        for locale in LOCALES:
            with self.subTest(locale=locale):
                together = dump(["-l", "-d", self.db], locale=locale)
                self.assertEqual(together.returncode, 0, together.describe())
                log = together.process_log()
                self.assertEqual(log[1], b"EXECUTE QUERY:\t" + ds.column_listing(self.db))
                self.assertFalse([line for line in log if b"SHOW FULL COLUMNS" in line], log)
                self.assertEqual(console_messages(together.stderr), ds.table_messages(self.db, names))
                for name in names:
                    alone = dump(["-l", "-d", self.db, "-t", name], locale=locale)
                    self.assertEqual(alone.returncode, 0, alone.describe())
                    self.assertEqual(alone.process_log()[1], b"EXECUTE QUERY:\tSHOW FULL COLUMNS FROM "
                                     + quote_name(name) + b" FROM " + quote_name(self.db))
                    path = os.fsdecode(ds.script_path(self.db, name))
                    self.assertEqual(together.read(path), alone.read(path), name)
                    self.assertTrue(together.read(path).startswith(ds.PREAMBLE), name)

    def test_over_several_connections_and_in_an_archive_too(self):
        one = entries(["-d", self.db])
        self.assertEqual(entries(["-d", self.db, "-k", "4"]), one)
        for name in (b"T", b"t", "bä`ck".encode()):
            entry = ds.script_path(self.db, name)
            self.assertEqual(entries(["-d", self.db, "-t", name]), {entry: one[entry]})

    def test_the_full_schema_lists_each_table_where_its_statement_is_read(self):
        r = dump(["-l", "-x", "-d", self.db, "--exclude", ODD.decode() + ".sq"])
        self.assertEqual(r.returncode, 0, r.describe())
        listings = [line for line in r.process_log() if b"COLUMNS" in line]
        self.assertTrue(listings and all(b"SHOW FULL COLUMNS FROM " in line for line in listings), listings)


class AlteredAfterTheListingTest(unittest.TestCase):
    maxDiff = None

    def test_each_table_fails_alone_with_the_reason_or_is_written_as_listed(self):
        # The slow view is read after the listing and before the other
        # tables, which are altered meanwhile.
        db = harness.temp_database(self, "qs_altered", ds.slow_view_sql(200, b"0.01") + (
            b"CREATE TABLE t_added (id INT PRIMARY KEY, b VARCHAR(10)) ENGINE=InnoDB;"
            b" CREATE TABLE t_dropped LIKE t_added; CREATE TABLE t_rebuilt LIKE t_added;"
            b" INSERT INTO t_added VALUES (1, 'one'), (2, NULL);"
            b" INSERT INTO t_dropped SELECT * FROM t_added; INSERT INTO t_rebuilt SELECT * FROM t_added;"))
        with spawn_quorlin(support.quorlin_args() + ["-z", "-d", db]) as run:
            def reading_slow():
                return harness.rows(b"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'bench'"
                                    b" AND DB = 'qs_altered' AND INFO LIKE 'SELECT CONCAT(% FROM `slow`'")[0][0] == b"1"
            self.assertTrue(wait_for(reading_slow, timeout=30), "the slow view was never read")
            harness.mysql(b"USE qs_altered; ALTER TABLE t_added ADD COLUMN c INT DEFAULT 5;"
                          b" ALTER TABLE t_dropped DROP COLUMN b; ALTER TABLE t_rebuilt FORCE;")
            self.assertTrue(reading_slow(), "the run read the altered tables before they were altered")
            r = run.wait(timeout=120)
        self.assertEqual(r.returncode, 4, r.describe())
        messages = console_messages(r.stderr)
        # The server may refuse the query or break off its rows.
        failed = [m for m in messages if m.startswith((b"Not read table ", b"Not complete table "))]
        self.assertEqual([m.split(b" ", 3)[3] for m in failed], [
            b"t_dropped: Unknown column 'b' in 'SELECT'",
            b"t_rebuilt: Table definition has changed, please retry transaction"], messages)
        self.assertEqual(sorted(r.files()), [b"error.log", db, db + b"/slow.sql", db + b"/t_added.sql",
                                             db + b"/t_dropped.sql.partial", db + b"/t_rebuilt.sql.partial"])
        # As the snapshot and the listing showed it: its table statement
        # and its rows agree.
        self.assertEqual(r.read("qs_altered/t_added.sql"), ds.script(
            db, b"t_added", [(b"id", b"int(11)"), (b"b", b"varchar(10)")], [[b"1", b"one"], [b"2", None]]))


if __name__ == "__main__":
    unittest.main()
