"""File-mode runs that meet trouble: failed connections, refused option
values, tables the user may not read, databases that cannot be selected,
values too long to render, streams cut off, outputs that cannot be written,
a second instance, and the last good script kept when a run fails."""

import os
import re
import socket
import subprocess
import unittest
from pathlib import Path

import harness
from harness import LOCALES, closed_port, run_quorlin, spawn_quorlin, temp_dir, wait_for
import dump_support as ds
from dump_support import CONNECT_FAILED, PROGRESS_CLEAR, console_messages, dump, table_messages

START = b"Start back up tool."
STOP = b"Stop back up tool."
ANOTHER = b"Another instance of the program is running, exiting."


def setUpModule():
    ds.load_fixtures()


def tearDownModule():
    ds.drop_fixtures()


def everything_written(result):
    """Standard output, standard error and every file the run left in its
    working and home directories, as one byte string."""
    out = [result.stdout, result.stderr]
    for root in (result.cwd, result.home):
        for rel in ds.tree(root):
            data = ds.read(root, rel)
            if data is not None:
                out.append(rel + b"\0" + data)
    return b"\n".join(out)


def port_answers(port):
    """True when a TCP connect to 127.0.0.1:PORT succeeds."""
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class ConnectionFailureReasonTest(unittest.TestCase):
    maxDiff = None

    def test_a_failed_connection_says_why_and_writes_nothing_else(self):
        port = harness.shared_server().port
        dead = closed_port()
        wrong = "Wr0ng-pw-zq81"
        # (name, arguments, password given, the library's reason, error-log line)
        cases = [
            ("wrong password", ["-p", str(port), "-u", "bench", "-w", wrong, "-d", "qf_shop"], wrong,
             rb"Access denied for user 'bench'@'127\.0\.0\.1' \(using password: YES\)",
             b"ERROR CONNECT: Server=127.0.0.1,Port=%d,User=bench,DataBase=qf_shop" % port),
            ("wrong password, host", ["-p", str(port), "-u", "bench", "-w", wrong, "-h", "far.example"],
             wrong,
             rb"Access denied for user 'bench@far\.example'@'127\.0\.0\.1' \(using password: YES\)",
             b"ERROR CONNECT: Server=127.0.0.1,Port=%d,User=bench@far.example,DataBase=" % port),
            ("unknown database", ["-p", str(port), "-u", "bench", "-w", "benchpw", "-d", "qf_nosuch"],
             "benchpw", rb"Unknown database 'qf_nosuch'",
             b"ERROR CONNECT: Server=127.0.0.1,Port=%d,User=bench,DataBase=qf_nosuch" % port),
            ("closed port", ["-p", str(dead), "-u", "bench", "-w", "benchpw"], "benchpw",
             rb"Can't connect to server on '127\.0\.0\.1' \(\d+\)",
             b"ERROR CONNECT: Server=127.0.0.1,Port=%d,User=bench,DataBase=" % dead),
            ("closed port, host", ["-p", str(dead), "-u", "bench", "-w", "benchpw", "-h", "h1",
                                   "-d", "qf_shop"], "benchpw",
             rb"Can't connect to server on '127\.0\.0\.1' \(\d+\)",
             b"ERROR CONNECT: Server=127.0.0.1,Port=%d,User=bench@h1,DataBase=qf_shop" % dead),
        ]
        for name, args, password, reason, line in cases:
            for locale in LOCALES:
                with self.subTest(name, locale=locale):
                    r = run_quorlin(["-z", "-l", "-s", "127.0.0.1"] + args, locale=locale)
                    self.assertEqual(r.returncode, 3, r.describe())
                    messages = console_messages(r.stderr)
                    self.assertEqual(len(messages), 2, messages)
                    self.assertEqual(messages[0], CONNECT_FAILED)
                    self.assertRegex(messages[1], b"^" + reason + b"$")
                    self.assertEqual(r.error_log(), [line])
                    self.assertEqual(r.process_log(), [START, STOP])
                    self.assertEqual(r.files(), [b"error.log", b"quorlin.log"])
                    self.assertEqual(r.stdout, b"")
                    self.assertNotIn(password.encode(), everything_written(r))


class RefusalBeforeConnectingTest(unittest.TestCase):
    maxDiff = None

    def connections(self):
        return int(harness.rows(b"SHOW GLOBAL STATUS LIKE 'Connections'")[0][1])

    def test_refused_values_stop_the_run_before_the_server_is_asked(self):
        # (arguments, the console message and error-log lines, in option order)
        cases = [
            (["-m", "1; DROP TABLE t1000"], [b"Invalid limit value: 1; DROP TABLE t1000"]),
            (["-m", "abc"], [b"Invalid limit value: abc"]),
            (["-m", "-1"], [b"Invalid limit value: -1"]),
            (["-m", "+5"], [b"Invalid limit value: +5"]),
            (["-m", " 10"], [b"Invalid limit value:  10"]),
            (["-m", "18446744073709551616"], [b"Invalid limit value: 18446744073709551616"]),
            (["-m", "000000000000000000001"], [b"Invalid limit value: 000000000000000000001"]),
            (["-p", "0"], [b"Invalid port value: 0"]),
            (["-p", "70000"], [b"Invalid port value: 70000"]),
            (["-p", "65536"], [b"Invalid port value: 65536"]),
            (["-p", "-1"], [b"Invalid port value: -1"]),
            (["-m", "abc", "-p", "0"], [b"Invalid port value: 0", b"Invalid limit value: abc"]),
        ]
        port = str(harness.shared_server().port)
        for args, messages in cases:
            with self.subTest(args=args):
                before = self.connections()
                r = run_quorlin(["-z", "-l", "-s", "127.0.0.1", "-p", port, "-u", "bench",
                                 "-w", "benchpw", "-d", "qf_rows", "-t", "t1000"] + args)
                # The counter also counts the client that reads it.
                self.assertEqual(self.connections() - before, 1, "the run reached the server")
                self.assertEqual(r.returncode, 2, r.describe())
                self.assertEqual(console_messages(r.stderr), messages)
                self.assertEqual(r.error_log(), messages)
                self.assertEqual(r.process_log(), [START, STOP])
                self.assertEqual(r.files(), [b"error.log", b"quorlin.log"])
                self.assertEqual(r.stdout, b"")
        self.assertEqual(harness.rows(b"SELECT COUNT(*) FROM qf_rows.t1000"), [(b"1000",)])

    def test_limits_at_the_edges_are_taken(self):
        # (the -m value, lines expected in the script)
        cases = [("", 1000), ("0", 0), ("7", 7), ("0007", 7), ("18446744073709551615", 1000)]
        for value, lines in cases:
            with self.subTest(limit=value):
                r = dump(["-d", "qf_rows", "-t", "t1000", "-m", value])
                self.assertEqual(r.returncode, 0, r.describe())
                script = r.read("qf_rows/t1000.sql").split(b"\n")
                self.assertEqual(len(script), 4 + lines + 1)

    def test_a_port_that_is_not_a_number_falls_back_to_3306(self):
        if port_answers(3306):
            self.skipTest("something listens on 127.0.0.1:3306 here")
        for value in ("abc", "3307x", ""):
            with self.subTest(port=value):
                r = run_quorlin(["-z", "-s", "127.0.0.1", "-p", value, "-u", "bench", "-w", "benchpw"])
                self.assertEqual(r.returncode, 3, r.describe())
                self.assertEqual(r.error_log(), [
                    b"ERROR CONNECT: Server=127.0.0.1,Port=3306,User=bench,DataBase="])
                self.assertNotIn(b"Invalid port value", r.stderr)


class UnreadableTableTest(unittest.TestCase):
    maxDiff = None

    def test_a_listed_table_the_user_may_not_read_fails_alone(self):
        r = dump(["-l", "-d", "qf_rights"], user=ds.READER, password=ds.READER_PASSWORD)
        self.assertEqual(r.returncode, 4, r.describe())
        # hidden carries no right at all and is not even listed.
        names = [b"open1", b"open2", b"secret", b"zlast"]
        # The failure says why.
        self.assertEqual(console_messages(r.stderr), table_messages(b"qf_rights", names[:3])
                         + [b"Not read table secret: SELECT command denied to user 'reader'@'127.0.0.1'"
                            b" for table `qf_rights`.`secret`",
                            b"File kept as qf_rights/secret.sql.partial", b"Backup table: zlast"])
        log = r.process_log()
        self.assertEqual(log[0], START)
        self.assertEqual(log[-1], STOP)
        # One listing gives every table its columns, secret's too.
        self.assertEqual(len(log), 3 + len(names), log)
        self.assertEqual(log[1], b"EXECUTE QUERY:\t" + ds.column_listing(b"qf_rights"))
        self.assertTrue(log[4].startswith(b"ERROR EXECUTE QUERY:\t SELECT CONCAT("), log[4])
        self.assertTrue(log[4].endswith(b" FROM `secret`"), log[4])
        query = log[4][len(b"ERROR EXECUTE QUERY:\t "):]
        denied = b"SELECT command denied to user 'reader'@'127.0.0.1' for table `qf_rights`.`secret`"
        self.assertEqual(r.error_log(), [b"ERROR QUERY: " + query + b": " + denied,
                                         b"ERROR FILE: kept as qf_rights/secret.sql.partial"])
        for n in (2, 3, 5):
            self.assertTrue(log[n].startswith(b"EXECUTE QUERY:\t SELECT CONCAT("), log[n])

        columns = [(b"id", b"int(11)"), (b"v", b"varchar(20)")]
        self.assertEqual(r.read("qf_rights/open1.sql"),
                         ds.script(b"qf_rights", b"open1", columns, [[b"1", b"open one"]]))
        self.assertEqual(r.read("qf_rights/zlast.sql"),
                         ds.script(b"qf_rights", b"zlast", columns, [[b"4", b"last"]]))
        # Only a complete script takes the final name, also when nothing is there.
        self.assertEqual(r.read("qf_rights/secret.sql.partial"),
                         ds.structure_lines(b"qf_rights", b"secret", columns))
        self.assertEqual(r.files(), [b"error.log", b"qf_rights", b"qf_rights/open1.sql",
                                     b"qf_rights/open2.sql", b"qf_rights/secret.sql.partial",
                                     b"qf_rights/zlast.sql", b"quorlin.log"])

    def test_the_table_option_on_the_unreadable_table(self):
        r = dump(["-d", "qf_rights", "-t", "secret"], user=ds.READER, password=ds.READER_PASSWORD)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(len(r.error_log()), 2)
        self.assertTrue(r.error_log()[0].startswith(b"ERROR QUERY: SELECT CONCAT("))
        self.assertEqual(r.error_log()[1], b"ERROR FILE: kept as qf_rights/secret.sql.partial")
        # The failed row query prints neither progress nor the clearing line.
        self.assertEqual(r.stdout, b"")


class UnselectableDatabaseTest(unittest.TestCase):
    maxDiff = None

    def test_a_database_that_cannot_be_selected_is_skipped(self):
        accounts = [b"'lister'@'%s'" % h.encode() for h in ds.READER_HOSTS]
        harness.mysql(b"".join(b"DROP USER IF EXISTS %s; CREATE USER %s IDENTIFIED BY 'listerpw';"
                               b"GRANT SHOW DATABASES ON *.* TO %s;"
                               b"GRANT SELECT ON qf_rows.* TO %s;" % (a, a, a, a)
                               for a in accounts))
        self.addCleanup(harness.mysql, b"DROP USER IF EXISTS " + b", ".join(accounts) + b";",
                        check=False)
        # Every database is listed for this account, yet it may enter few.
        r = dump(["-t", "t1001"], user="lister", password="listerpw")
        self.assertEqual(r.returncode, 4, r.describe())
        messages, errors = [], []
        for (database,) in harness.rows(b"SHOW DATABASES"):
            probe = subprocess.run(
                [b"mariadb", b"--no-defaults", b"-S", os.fsencode(harness.shared_server().socket),
                 b"-u", b"lister", b"--password=listerpw", b"-e", b"USE " + harness.quote_name(database)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if probe.returncode != 0:
                messages.append(b"Not select database " + database)
                errors.append(b"ERROR SELECT DATABASE: " + database)
                continue
            tables = harness.rows(b"SHOW TABLES FROM " + harness.quote_name(database))
            if not tables:
                messages.append(b"Not found tables in database " + database)
                continue
            messages.append(b"\nBackup database: " + database)
            if (b"t1001",) in tables:
                messages.append(b"Backup table: t1001")
        self.assertIn(b"Not select database qf_shop", messages)
        self.assertIn(b"\nBackup database: information_schema", messages)
        self.assertEqual(console_messages(r.stderr), messages)
        self.assertEqual(r.error_log(), errors)
        self.assertEqual(r.files(), [b"error.log", b"qf_rows", b"qf_rows/t1001.sql"])


class OversizedValueTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.server = harness.start_server("--max-allowed-packet=1M")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_value_too_long_to_render_is_left_out_and_fails_its_table(self):
        # About 600 KB of quotes or NULs: twice that once escaped, over 1 MiB.
        self.server.mysql(b"""
            CREATE DATABASE qf_big;
            USE qf_big;
            CREATE TABLE after_all (id INT PRIMARY KEY, v VARCHAR(10));
            INSERT INTO after_all VALUES (1, 'one'), (2, 'two');
            CREATE TABLE big_blob (id INT PRIMARY KEY, b LONGBLOB);
            INSERT INTO big_blob VALUES (1, 'x'), (2, REPEAT(CHAR(0), 600000)), (3, 'y');
            CREATE TABLE big_first (id INT PRIMARY KEY, v LONGTEXT);
            INSERT INTO big_first VALUES (1, REPEAT('''', 600000)), (2, 'ok');
            CREATE TABLE big_third (id INT PRIMARY KEY, v LONGTEXT);
            INSERT INTO big_third VALUES (1, 'a'), (2, 'b''c'), (3, REPEAT('''', 600000)), (4, 'd');
            """)
        r = dump(["-d", "qf_big"], server=self.server)
        self.assertEqual(r.returncode, 4, r.describe())

        def refused(table, row):
            return b"Not render row %d of table %s, value longer than max_allowed_packet" % (row, table)

        self.assertEqual(console_messages(r.stderr), [
            b"\nBackup database: qf_big",
            b"Backup table: after_all",
            b"Backup table: big_blob", refused(b"big_blob", 2), b"File kept as qf_big/big_blob.sql.partial",
            b"Backup table: big_first", refused(b"big_first", 1), b"File kept as qf_big/big_first.sql.partial",
            b"Backup table: big_third", refused(b"big_third", 3), b"File kept as qf_big/big_third.sql.partial",
        ])
        self.assertEqual(r.error_log(), [b"ERROR ROW: table=big_blob, row=2",
                                         b"ERROR FILE: kept as qf_big/big_blob.sql.partial",
                                         b"ERROR ROW: table=big_first, row=1",
                                         b"ERROR FILE: kept as qf_big/big_first.sql.partial",
                                         b"ERROR ROW: table=big_third, row=3",
                                         b"ERROR FILE: kept as qf_big/big_third.sql.partial"])
        # (table, every line of rows: the row that could not be rendered is
        # left out, the rows after it are not)
        cases = [
            (b"big_blob", [b"INSERT IGNORE `big_blob` VALUES ('1','x');",
                           b"INSERT IGNORE `big_blob` VALUES ('3','y');"]),
            (b"big_first", [b"INSERT IGNORE `big_first` VALUES ('2','ok');"]),
            (b"big_third", [b"INSERT IGNORE `big_third` VALUES ('1','a');",
                            b"INSERT IGNORE `big_third` VALUES ('2','b\\'c');",
                            b"INSERT IGNORE `big_third` VALUES ('4','d');"]),
        ]
        for table, rows in cases:
            with self.subTest(table=table):
                self.assertFalse(r.exists("qf_big/%s.sql" % table.decode()))
                lines = r.read("qf_big/%s.sql.partial" % table.decode()).split(b"\n")
                self.assertEqual(lines[-1], b"")
                self.assertTrue(lines[3].startswith(b"CREATE TABLE IF NOT EXISTS `%s`" % table))
                self.assertEqual(lines[4:-1], rows)
        self.assertEqual(r.read("qf_big/after_all.sql"), ds.script(
            b"qf_big", b"after_all", [(b"id", b"int(11)"), (b"v", b"varchar(10)")],
            [[b"1", b"one"], [b"2", b"two"]]))


class StreamCutOffTest(unittest.TestCase):
    maxDiff = None

    def test_rows_stream_to_the_file_and_a_cut_off_stream_fails_the_table(self):
        # Each row takes a while and renders to 10 KB, so the rows are still
        # coming when the file already holds many of them.
        db = harness.temp_database(self, "qf_slow", ds.slow_view_sql(1000, b"0.01") + b"""
            CREATE TABLE tail (id INT); INSERT INTO tail VALUES (1);
            """)
        srv = harness.shared_server()
        with spawn_quorlin(srv.quorlin_args() + ["-z", "-d", db]) as run:
            directory = run.cwd / "qf_slow"

            def staged_size():
                # The script grows under a temporary name beside its final one.
                names = os.listdir(directory) if directory.is_dir() else []
                staged = [n for n in names if re.fullmatch(r"slow\.sql\.tmp[A-Za-z0-9]{6}", n)]
                return (directory / staged[0]).stat().st_size if staged else 0

            def row_query_id():
                found = harness.rows(b"SELECT ID FROM information_schema.PROCESSLIST"
                                     b" WHERE USER = 'bench' AND DB = 'qf_slow'"
                                     b" AND INFO LIKE 'SELECT CONCAT(%'")
                return found[0][0] if found else None

            self.assertTrue(wait_for(lambda: staged_size() > 200000, timeout=30),
                            "no rows reached the file")
            query_id = row_query_id()
            self.assertIsNotNone(query_id, "the row query ended before the file held rows")
            harness.mysql(b"KILL QUERY " + query_id + b";")
            r = run.wait(timeout=60)
        self.assertEqual(r.returncode, 4, r.describe())
        messages = console_messages(r.stderr)
        self.assertEqual(messages, table_messages(db, [b"slow"])
                         + [b"Not complete table slow: Query execution was interrupted",
                            b"File kept as qf_slow/slow.sql.partial", b"Backup table: tail"])
        errors = r.error_log()
        self.assertEqual(len(errors), 2, errors)
        self.assertEqual(errors[1], b"ERROR FILE: kept as qf_slow/slow.sql.partial")
        self.assertTrue(errors[0].startswith(b"ERROR QUERY: SELECT CONCAT("), errors[0][:100])
        self.assertTrue(errors[0].endswith(b" FROM `slow`: Query execution was interrupted"), errors[0][-100:])
        self.assertFalse(r.exists("qf_slow/slow.sql"))
        lines = r.read("qf_slow/slow.sql.partial").split(b"\n")
        self.assertEqual(lines[-1], b"")
        rows = lines[4:-1]
        self.assertLess(len(rows), 1000)
        ds.check_cut_rows(self, rows)
        self.assertEqual(r.read("qf_slow/tail.sql"),
                         ds.script(db, b"tail", [(b"id", b"int(11)")], [[b"1"]]))


class OutputFailureTest(unittest.TestCase):
    maxDiff = None

    def check_failed(self, r, path, reason=None):
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(console_messages(r.stderr),
                         table_messages(b"qf_rows", [b"t1000"]) + [b"Not write file " + path])
        errors = r.error_log()
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], b"^ERROR FILE: " + re.escape(path) + b": "
                         + (re.escape(reason) if reason else b".+") + b"$")

    def test_a_plain_file_where_the_database_directory_belongs(self):
        cwd = temp_dir("cwd-")
        (cwd / "qf_rows").write_bytes(b"not a directory\n")
        r = dump(["-d", "qf_rows", "-t", "t1000"], cwd=cwd)
        self.check_failed(r, b"qf_rows/t1000.sql")
        self.assertEqual((cwd / "qf_rows").read_bytes(), b"not a directory\n")
        self.assertEqual(r.files(), [b"error.log", b"qf_rows"])

    def test_a_directory_where_the_script_belongs(self):
        cwd = temp_dir("cwd-")
        (cwd / "qf_rows" / "t1000.sql").mkdir(parents=True)
        r = dump(["-d", "qf_rows", "-t", "t1000"], cwd=cwd)
        self.check_failed(r, b"qf_rows/t1000.sql")
        # The staged file is gone; what was at the path is as it was.
        self.assertEqual(r.files(), [b"error.log", b"qf_rows", b"qf_rows/t1000.sql"])

    def test_a_full_disk_keeps_the_earlier_script(self):
        cwd = temp_dir("cwd-")
        mount_point = cwd / "qf_rows"
        mount_point.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs",
                                  str(mount_point)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", str(mount_point)], check=False)
        good = dump(["-d", "qf_rows", "-t", "t1000", "-m", "50"], cwd=cwd)
        self.assertEqual(good.returncode, 0, good.describe())
        earlier = (mount_point / "t1000.sql").read_bytes()
        # The whole table is about 36 KB; fill the disk so it cannot fit.
        filler = mount_point / "filler"
        subprocess.run(["dd", "if=/dev/zero", "of=%s" % filler, "bs=4096", "count=16"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = dump(["-d", "qf_rows", "-t", "t1000"], cwd=cwd)
        self.check_failed(r, b"qf_rows/t1000.sql", b"No space left on device")
        self.assertEqual((mount_point / "t1000.sql").read_bytes(), earlier)
        self.assertEqual(sorted(n for n in os.listdir(mount_point) if not harness.is_manifest(n)),
                         ["filler", "t1000.sql"])


class KeepLastGoodScriptTest(unittest.TestCase):
    maxDiff = None

    def test_a_failed_run_leaves_the_good_script_and_writes_partial(self):
        db = harness.temp_database(self, "qf_keep", b"""
            CREATE TABLE a_first (id INT); CREATE TABLE b_secret (id INT);
            CREATE TABLE c_last (id INT);
            INSERT INTO a_first VALUES (1); INSERT INTO b_secret VALUES (1);
            INSERT INTO c_last VALUES (1);
            """)
        for privilege, table in ((b"SELECT", b"a_first"), (b"INSERT", b"b_secret"),
                                 (b"SELECT", b"c_last")):
            self.addCleanup(harness.mysql, ds.grant_to_reader(privilege, db, table), check=False)

        def add_row(n):
            harness.mysql(b"USE qf_keep; INSERT INTO a_first VALUES (%d); INSERT INTO b_secret"
                          b" VALUES (%d); INSERT INTO c_last VALUES (%d);" % (n, n, n))

        def expected(table, n):
            return ds.script(db, table, [(b"id", b"int(11)")], [[b"%d" % i] for i in range(1, n + 1)])

        cwd = temp_dir("cwd-")
        first = dump(["-d", db], cwd=cwd)
        self.assertEqual(first.returncode, 0, first.describe())
        names = [b"a_first", b"b_secret", b"c_last"]
        scripts = [b"qf_keep/%s.sql" % n for n in names]
        self.assertEqual(first.files(), [b"qf_keep"] + scripts)
        mode = 0o600  # a backup may hold password hashes
        for n in names:
            self.assertEqual(first.read("qf_keep/%s.sql" % n.decode()), expected(n, 1))
            self.assertEqual(os.stat(cwd / ("qf_keep/%s.sql" % n.decode())).st_mode & 0o777, mode)

        # The reader may not read b_secret: that table's script goes aside,
        # and the tables that completed take their final names.
        for n in (2, 3):
            with self.subTest(failing_run=n):
                add_row(n)
                r = dump(["-d", db], cwd=cwd, user=ds.READER, password=ds.READER_PASSWORD)
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual(console_messages(r.stderr), [
                    b"\nBackup database: qf_keep",
                    b"Backup table: a_first",
                    b"Backup table: b_secret",
                    b"Not read table b_secret: SELECT command denied to user 'reader'@'127.0.0.1'"
                    b" for table `qf_keep`.`b_secret`",
                    b"File kept as qf_keep/b_secret.sql.partial",
                    b"Backup table: c_last",
                ])
                new_errors = r.error_log()[-2:]
                self.assertTrue(new_errors[0].startswith(b"ERROR QUERY: SELECT "))
                self.assertEqual(new_errors[1:], [b"ERROR FILE: kept as qf_keep/b_secret.sql.partial"])
                self.assertEqual(r.read("qf_keep/a_first.sql"), expected(b"a_first", n))
                self.assertEqual(r.read("qf_keep/b_secret.sql"), expected(b"b_secret", 1))
                self.assertEqual(r.read("qf_keep/c_last.sql"), expected(b"c_last", n))
                # A newer partial script replaces an older one.
                self.assertEqual(r.read("qf_keep/b_secret.sql.partial"),
                                 ds.structure_lines(db, b"b_secret", [(b"id", b"int(11)")]))
                self.assertEqual(r.files(), sorted([b"error.log", b"qf_keep"] + scripts + [
                    b"qf_keep/b_secret.sql.partial"]))
                self.assertEqual(os.stat(cwd / "qf_keep/b_secret.sql.partial").st_mode & 0o777, mode)

        errors_before = len(r.error_log())
        add_row(4)
        last = dump(["-d", db], cwd=cwd)
        self.assertEqual(last.returncode, 0, last.describe())
        self.assertEqual(console_messages(last.stderr), table_messages(db, names))
        self.assertEqual(len(last.error_log()), errors_before)
        for n in names:
            self.assertEqual(last.read("qf_keep/%s.sql" % n.decode()), expected(n, 4))
        self.assertFalse([p for p in last.files() if b".tmp" in p])


class SecondInstanceDuringBackupTest(unittest.TestCase):
    maxDiff = None

    def test_a_second_start_is_refused_while_a_run_waits_inside_its_backup(self):
        db = harness.temp_database(self, "qf_lock", b"CREATE TABLE held (id INT);"
                                   b" INSERT INTO held VALUES (1), (2);")
        srv = harness.shared_server()
        release = harness.lock_table(self, b"qf_lock.held")

        base = ["-z", "-s", "127.0.0.1", "-p", str(srv.port), "-u", "bench", "-d", "qf_lock"]
        # (how the password is given, the same arguments as /proc must show them)
        forms = [
            (["-w", "benchpw"], [b"-w", b"xxxxxxx"]),
            (["-wbenchpw"], [b"-wxxxxxxx"]),
            (["-w=benchpw"], [b"-w=xxxxxxx"]),
            (["--password=benchpw"], [b"--password=xxxxxxx"]),
            (["--password", "benchpw"], [b"--password", b"xxxxxxx"]),
        ]
        runs = []
        try:
            for given, _ in forms:
                runs.append(spawn_quorlin(base + given))

            def waiting():
                return int(harness.rows(
                    b"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'bench'"
                    b" AND DB = 'qf_lock' AND STATE LIKE 'Waiting for table%'")[0][0])

            self.assertTrue(wait_for(lambda: waiting() == len(forms), timeout=30),
                            "the runs never waited for the lock")
            for run, (_, shown) in zip(runs, forms):
                with self.subTest(shown=shown):
                    cmdline = Path("/proc/%d/cmdline" % run.pid).read_bytes()
                    self.assertEqual(cmdline.split(b"\0")[:-1],
                                     [os.fsencode(harness.BIN)] + [a.encode() for a in base] + shown)
                    self.assertNotIn(b"benchpw", cmdline)

            for args in (base + ["-w", "benchpw"], ["-?"], ["--help"]):
                with self.subTest(second=args):
                    second = run_quorlin(args, home=runs[0].home)
                    self.assertEqual(second.returncode, 1, second.describe())
                    self.assertEqual(second.stdout, ANOTHER + b"\n")
                    self.assertEqual(second.stderr, b"")
                    self.assertEqual(second.error_log(), [ANOTHER])
                    self.assertEqual(second.files(), [b"error.log"])

            release()
            for run in runs:
                r = run.wait(timeout=60)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(r.stdout, PROGRESS_CLEAR)
                self.assertEqual(r.read("qf_lock/held.sql"), ds.script(
                    db, b"held", [(b"id", b"int(11)")], [[b"1"], [b"2"]]))
                self.assertFalse(r.exists("error.log"))
        finally:
            for run in runs:
                run.kill()
            release()


if __name__ == "__main__":
    unittest.main()
