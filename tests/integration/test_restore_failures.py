"""A failed restore says which table, which line and why, keeps the rows
before that line, lets the other tables complete and exits with 4; a
path that cannot be read exits 4, a connection that cannot be made 3; a
connection or a server that dies mid-table fails that table."""

import os
import shutil
import signal
import unittest

import harness
from harness import temp_dir, wait_for
import restore_support as rs
from restore_support import restore, count

BIG = rs.BIG


def setUpModule():
    rs.load_all()


def tearDownModule():
    rs.drop_all()


def entry(table):
    return b"qr_big/" + table + b".sql"


class StatementFailureTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.target = harness.start_server()
        cls.archive = rs.archive_of(BIG, temp_dir("cwd-"))

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def setUp(self):
        self.target.mysql(b"DROP DATABASE IF EXISTS qr_big; DROP USER IF EXISTS 'loader'@'%';")

    def assert_others_complete(self):
        for table, rows in rs.BIG_TABLES:
            if table != b"big":
                self.assertEqual(count(self.target, BIG, table), rows, table)

    def test_a_row_refused_mid_table_is_named_by_its_line_and_the_rows_before_it_are_in(self):
        # A table made beforehand whose trigger refuses one row; 5000 rows of
        # 1 KB make five batches, spread over the connections.
        self.target.mysql(
            b"CREATE DATABASE qr_big; USE qr_big; CREATE TABLE big (id INT, pad VARCHAR(1100));\n"
            b"DELIMITER //\nCREATE TRIGGER refuse BEFORE INSERT ON big FOR EACH ROW"
            b" IF NEW.id = 3210 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row 3210 refused'; END IF//\n")
        for locale in harness.LOCALES:
            with self.subTest(locale=locale):
                self.target.mysql(b"DELETE FROM qr_big.big;"
                                 b" DROP TABLE IF EXISTS qr_big.later, qr_big.after_big, qr_big.before_big;")
                r = restore(self.target, [self.archive, "-k", "3"], locale=locale)
                self.assertEqual(r.returncode, 4, r.describe())
                text = entry(b"big") + b" line %d: row 3210 refused" % rs.first_line_of_row(3210)
                self.assertEqual(r.console(), [b"Not restore " + text])
                self.assertEqual(r.error_log()[-1:], [b"ERROR RESTORE: " + text])
                self.assertEqual(count(self.target, BIG, b"big", b" WHERE id < 3210"), 3209)
                self.assertEqual(count(self.target, BIG, b"big", b" WHERE id = 3210"), 0)
                self.assert_others_complete()
                self.assertRegex(r.stdout, rb"\nRestored 3 of 4 tables, ")

    def test_a_table_the_account_may_not_insert_into_fails_at_its_first_row(self):
        self.target.mysql(
            b"CREATE DATABASE qr_big; CREATE USER 'loader'@'%' IDENTIFIED BY 'loaderpw';"
            b" GRANT CREATE, SELECT ON qr_big.* TO 'loader'@'%';"
            b" CREATE TABLE qr_big.after_big (id INT); CREATE TABLE qr_big.before_big (id INT);"
            b" CREATE TABLE qr_big.later (id INT);"
            b" GRANT INSERT ON qr_big.after_big TO 'loader'@'%'; GRANT INSERT ON qr_big.before_big TO 'loader'@'%';"
            b" GRANT INSERT ON qr_big.later TO 'loader'@'%';")
        r = restore(self.target, [self.archive], user="loader", password="loaderpw")
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(len(r.console()), 1, r.describe())
        self.assertRegex(r.console()[0], rb"^Not restore qr_big/big\.sql line 5: INSERT command denied to user"
                                         rb" 'loader'@'[^']+' for table `qr_big`\.`big`$")
        self.assertEqual(count(self.target, BIG, b"big"), 0)
        self.assert_others_complete()

    def test_a_damaged_entry_fails_its_table_and_the_others_complete(self):
        cwd = temp_dir("cwd-")
        rs.backup(["-d", BIG, "-c", "0", "-n", "stored"], cwd)
        for kind, archive in (("deflated", self.archive), ("stored", os.path.join(os.fsencode(cwd), b"stored.zip"))):
            with self.subTest(kind=kind):
                self.setUp()
                damaged = cwd / ("damaged-%s.zip" % kind)
                shutil.copy(os.fsdecode(archive), damaged)
                rs.flip_byte_in_entry(damaged, entry(b"big"))
                r = restore(self.target, [damaged])
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual(len(r.console()), 1, r.describe())
                # The entry is read whole before any of it is sent: its CRC shows
                # the damage, and not one of its rows is on the target.
                self.assertRegex(r.console()[0], rb"^Not restore qr_big/big\.sql: CRC-32 is [0-9a-f]{8},"
                                                 rb" the archive says [0-9a-f]{8}$")
                self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + r.console()[0][len(b"Not restore "):]])
                self.assertNotIn(b"big", [t for t, in harness.rows(b"SHOW TABLES FROM qr_big", server=self.target)])
                self.assert_others_complete()

    def test_an_archive_cut_short_restores_the_entries_before_the_cut(self):
        cut = temp_dir("cwd-") / "cut.zip"
        shutil.copy(os.fsdecode(self.archive), cut)
        rs.cut_after_entry(cut, entry(b"before_big"))
        r = restore(self.target, [cut])
        self.assertEqual(r.returncode, 4, r.describe())
        # The manifests, written last, went with the cut.
        self.assertEqual(len(r.console()), 2, r.describe())
        self.assertRegex(r.console()[0], rb"^Not restore .*cut\.zip: the archive is cut short, entries end at byte \d+")
        self.assertEqual(r.console()[1], b"No manifest: whether the backup is whole cannot be shown;"
                                         b" its scripts are checked by shape only")
        self.assertEqual(count(self.target, BIG, b"after_big"), 10)
        self.assertEqual(count(self.target, BIG, b"before_big"), 10)
        self.assertNotIn(b"big", [t for t, in harness.rows(b"SHOW TABLES FROM qr_big", server=self.target)])

    def test_a_path_that_is_not_a_backup_exits_4(self):
        cwd = temp_dir("cwd-")
        (cwd / "notes.txt").write_bytes(b"not an archive\n")
        (cwd / "query.sql").write_bytes(b"SELECT 1;\n")
        cases = [
            (b"missing.zip", b"missing.zip: No such file or directory"),
            (b"notes.txt", b"notes.txt: not a zip archive (no end of central directory)"),
            (b"query.sql", b"query.sql: not a table script (it does not start with SET NAMES or CREATE DATABASE"
                           b" IF NOT EXISTS)"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                r = restore(self.target, [path], cwd=cwd)
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual(r.console(), [b"Not restore " + reason])
                self.assertEqual(r.error_log()[-1], b"ERROR RESTORE: " + reason)

    def test_a_connection_that_cannot_be_made_exits_3(self):
        port = harness.closed_port()
        r = harness.run_quorlin(["-s", "127.0.0.1", "-p", str(port), "-r", self.archive])
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertEqual(r.console()[0], b"Not connect SQL server!")
        self.assertEqual(r.error_log(), [b"ERROR CONNECT: Server=127.0.0.1,Port=%d,User=root,DataBase=" % port])


class LostConnectionTest(unittest.TestCase):
    """The big table takes its time on the target (a slow trigger), so the
    connection or the server can be ended while it loads."""

    @classmethod
    def setUpClass(cls):
        cls.archive = rs.archive_of(BIG, temp_dir("cwd-"))

    def loading(self, target):
        """The id of the connection inserting into big, once there is one."""
        found = []

        def inserting():
            found[:] = harness.rows(b"SELECT ID FROM information_schema.PROCESSLIST"
                                    b" WHERE INFO LIKE 'INSERT IGNORE `big`%'", server=target)
            return bool(found)
        self.assertTrue(wait_for(inserting, timeout=60))
        return found[0][0]

    def test_a_killed_connection_fails_its_table_and_the_next_tables_go_on(self):
        with harness.start_server() as target:
            rs.slow_big_table(target)
            with harness.spawn_quorlin(target.quorlin_args() + ["-r", self.archive, "-k", "1"]) as run:
                target.mysql(b"KILL CONNECTION " + self.loading(target) + b";")
                r = run.wait()
            self.assertEqual(r.returncode, 4, r.describe())
            self.assertEqual(len(r.console()), 1, r.describe())
            self.assertRegex(r.console()[0], rb"^Not restore qr_big/big\.sql line \d+: ")
            self.assertEqual(count(target, BIG, b"later"), 10)
            self.assertRegex(r.stdout, rb"\nRestored 3 of 4 tables, ")

    def test_a_killed_server_fails_the_table_it_was_loading_and_names_those_not_started(self):
        with harness.start_server() as target:
            rs.slow_big_table(target)
            with harness.spawn_quorlin(target.quorlin_args() + ["-r", self.archive, "-k", "1"]) as run:
                self.loading(target)
                os.kill(int((target.dir / "pid").read_text().split()[0]), signal.SIGKILL)
                r = run.wait()
            self.assertEqual(r.returncode, 4, r.describe())
            console = r.console()
            self.assertEqual(len(console), 2, r.describe())
            self.assertRegex(console[0], rb"^Not restore qr_big/big\.sql line \d+: ")
            self.assertRegex(console[1], rb"^Not restore no connection left \(.+\), not started: qr_big/later\.sql$")
            self.assertRegex(r.stdout, rb"\nRestored 2 of 4 tables, ")


if __name__ == "__main__":
    unittest.main()
