"""File mode (-z) against a real server: the bytes of the scripts, where
they land, the progress on standard output, -t, -b, -m, the process-log
lines and a run over every database."""

import os
import unittest

import harness
from harness import LOCALES, run_quorlin, temp_dir
import dump_support as ds
from dump_support import PROGRESS_CLEAR, console_messages, dump, progress, table_messages

U = "qf_bäckup".encode()


def setUpModule():
    ds.load_fixtures()


def tearDownModule():
    ds.drop_fixtures()


def backup_database(name):
    return b"\nBackup database: " + name


SHOP_HEAD = ds.PREAMBLE + b"\nCREATE DATABASE IF NOT EXISTS `qf_shop`;\nUSE `qf_shop`;\n"

# The all-bytes value as QUOTE() writes it, then CR and LF as \r and \n.
ALL_BYTES_LITERAL = (
    b"'\\0" + bytes(range(1, 10)) + b"\\n" + bytes([11, 12]) + b"\\r"
    + bytes(range(14, 26)) + b"\\Z" + bytes(range(27, 39)) + b"\\'"
    + bytes(range(40, 92)) + b"\\\\" + bytes(range(93, 256)) + b"'")
ALL_BYTES_LATIN1 = (
    b"'\\0" + bytes(range(1, 10)) + b"\\n" + bytes([11, 12]) + b"\\r"
    + bytes(range(14, 26)) + b"\\Z" + bytes(range(27, 39)) + b"\\'"
    + bytes(range(40, 92)) + b"\\\\" + bytes(range(93, 128))
    + ds.latin1_as_utf8(bytes(range(128, 256))) + b"'")

# (database, table, file under the working directory, the file's bytes)
SCRIPTS = [
    (b"qf_shop", b"items", b"qf_shop/items.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `items` (`id` int(11),`name` varchar(40),"
       b"`price` decimal(8,2),`added` date,`note` text);\n"
       b"INSERT IGNORE `items` VALUES ('1','Ada','12.50','2005-05-23','first');\n"
       b"INSERT IGNORE `items` VALUES ('2','','0.00',NULL,NULL);\n"
     + "INSERT IGNORE `items` VALUES ('3','Zoë',NULL,'1999-12-31','');\n".encode()),
    (b"qf_shop", b"single", b"qf_shop/single.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `single` (`v` varchar(20));\n"
       b"INSERT IGNORE `single` VALUES ('one');\n"
       b"INSERT IGNORE `single` VALUES (NULL);\n"
       b"INSERT IGNORE `single` VALUES ('');\n"),
    (b"qf_shop", b"odd_values", b"qf_shop/odd_values.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `odd_values` (`id` int(11),`s` varchar(100),"
       b"`b` varbinary(100));\n"
     + rb"""INSERT IGNORE `odd_values` VALUES ('1','it\'s','it\'s');
INSERT IGNORE `odd_values` VALUES ('2','back\\slash','back\\slash');
INSERT IGNORE `odd_values` VALUES ('3','\r','\r');
INSERT IGNORE `odd_values` VALUES ('4','\n','\n');
INSERT IGNORE `odd_values` VALUES ('5','a\r\nb','a\r\nb');
INSERT IGNORE `odd_values` VALUES ('6','a\0b','a\0b');
INSERT IGNORE `odd_values` VALUES ('7','\Z','\Z');
INSERT IGNORE `odd_values` VALUES ('8','"double" and \\\'','"double" and \\\'');
INSERT IGNORE `odd_values` VALUES ('9','not a line end: \\n \\r','not a line end: \\n \\r');
INSERT IGNORE `odd_values` VALUES ('10','line\r\n','line\r\n');
INSERT IGNORE `odd_values` VALUES ('11','\n\rlf cr','\n\rlf cr');
INSERT IGNORE `odd_values` VALUES ('12','','');
INSERT IGNORE `odd_values` VALUES ('13',NULL,NULL);
"""),
    (b"qf_shop", b"bytes", b"qf_shop/bytes.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `bytes` (`id` int(11),`b` blob);\n"
       b"INSERT IGNORE `bytes` VALUES ('1'," + ALL_BYTES_LITERAL + b");\n"
       b"INSERT IGNORE `bytes` VALUES ('2','');\n"
       b"INSERT IGNORE `bytes` VALUES ('3',NULL);\n"
     + rb"INSERT IGNORE `bytes` VALUES ('4','\r\n\r\n\n\r\0\'\\\Z');" + b"\n"),
    (b"qf_shop", b"bits", b"qf_shop/bits.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `bits` (`id` int(11),`x` bit(16),`y` bit(8));\n"
     + rb"""INSERT IGNORE `bits` VALUES ('1','\r\n','\n');
INSERT IGNORE `bits` VALUES ('2',NULL,'\0');
INSERT IGNORE `bits` VALUES ('3','\0\r','""" + b"\xff');\n"),
    (b"qf_shop", b"emoji", b"qf_shop/emoji.sql", SHOP_HEAD
     + """CREATE TABLE IF NOT EXISTS `emoji` (`id` int(11),`s` varchar(50));
INSERT IGNORE `emoji` VALUES ('1','😀 smile');
INSERT IGNORE `emoji` VALUES ('2','Grüße');
INSERT IGNORE `emoji` VALUES ('3','日本語');
INSERT IGNORE `emoji` VALUES ('4','a😀\\n🎉b');
""".encode()),
    (b"qf_shop", b"latin", b"qf_shop/latin.sql", SHOP_HEAD
     + """CREATE TABLE IF NOT EXISTS `latin` (`id` int(11),`s` varchar(300));
INSERT IGNORE `latin` VALUES ('1','Größe');
INSERT IGNORE `latin` VALUES ('2','façade déjà vu');
""".encode()
     + b"INSERT IGNORE `latin` VALUES ('3'," + ALL_BYTES_LATIN1 + b");\n"),
    (b"qf_shop", b"kinds", b"qf_shop/kinds.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `kinds` (`id` int(11),`f` float,`d` double,"
       b"`dec_neg` decimal(12,4),`big` bigint(20) unsigned,`dt` datetime(6),`tm` time,"
       b"`yr` year(4),`e` enum('red','green'),`st` set('x','y'),`ch` char(5));\n"
       b"INSERT IGNORE `kinds` VALUES ('1','1.5','0.1','-12.3456','18446744073709551615',"
       b"'2005-05-23 09:05:01.123456','-838:59:59','2005','green','x,y','ab');\n"
       b"INSERT IGNORE `kinds` VALUES ('2',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);\n"
       b"INSERT IGNORE `kinds` VALUES ('3','-0.25','1e300','0.0000','0',"
       b"'1000-01-01 00:00:00.000000','00:00:00','1901','red','','');\n"),
    (b"qf_shop", b"tick", b"qf_shop/tick.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `tick` (`we``ird` int(11),`plain` varchar(10));\n"
       b"INSERT IGNORE `tick` VALUES ('1','x');\n"
       b"INSERT IGNORE `tick` VALUES (NULL,'y');\n"),
    (b"qf_shop", b"it's", b"qf_shop/it's.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `it's` (`id` int(11),`v` varchar(10));\n"
     + rb"INSERT IGNORE `it's` VALUES ('1','q\'uote');" + b"\n"),
    (b"qf_shop", b"v_items", b"qf_shop/v_items.sql", SHOP_HEAD
     + b"CREATE TABLE IF NOT EXISTS `v_items` (`id` int(11),`name` varchar(40));\n"
       b"INSERT IGNORE `v_items` VALUES ('1','Ada');\n"
       b"INSERT IGNORE `v_items` VALUES ('2','');\n"
     + "INSERT IGNORE `v_items` VALUES ('3','Zoë');\n".encode()),
    (b"qf_paths", b"back\\slash", b"qf_paths/back%5Cslash.sql",
     ds.PREAMBLE + b"\nCREATE DATABASE IF NOT EXISTS `qf_paths`;\nUSE `qf_paths`;\n"
     + b"CREATE TABLE IF NOT EXISTS `back\\slash` (`id` int(11),`v` varchar(20));\n"
     + rb"INSERT IGNORE `back\slash` VALUES ('6','back\\slash');" + b"\n"),
    (U, "grüße".encode(), "qf_bäckup/grüße.sql".encode(),
     ds.PREAMBLE + b"\n" + """CREATE DATABASE IF NOT EXISTS `qf_bäckup`;
USE `qf_bäckup`;
CREATE TABLE IF NOT EXISTS `grüße` (`id` int(11),`größe` varchar(20));
INSERT IGNORE `grüße` VALUES ('1','Straße');
INSERT IGNORE `grüße` VALUES ('2','😀');
""".encode()),
    (b"qf_latin", "wörter".encode(), "qf_latin/wörter.sql".encode(),
     ds.PREAMBLE + b"\n" + """CREATE DATABASE IF NOT EXISTS `qf_latin`;
USE `qf_latin`;
CREATE TABLE IF NOT EXISTS `wörter` (`id` int(11),`s` varchar(300));
INSERT IGNORE `wörter` VALUES ('1','Größe');
INSERT IGNORE `wörter` VALUES ('2','çà');
INSERT IGNORE `wörter` VALUES ('3','two\\r\\nlines');
""".encode() + b"INSERT IGNORE `w\xc3\xb6rter` VALUES ('4'," + ALL_BYTES_LATIN1 + b");\n"),
]


class ScriptBytesTest(unittest.TestCase):
    maxDiff = None

    def test_each_script_is_exactly_the_structure_lines_then_one_line_per_row(self):
        for database, table, path, expected in SCRIPTS:
            for locale in LOCALES:
                with self.subTest(table=table, locale=locale):
                    r = dump(["-d", database, "-t", table], locale=locale)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertEqual(r.files(), [path.split(b"/")[0], path], r.describe())
                    self.assertEqual(r.read(os.fsdecode(path)), expected)
                    self.assertEqual(console_messages(r.stderr), table_messages(database, [table]))
                    self.assertEqual(r.stdout, PROGRESS_CLEAR)

    def test_the_model_of_the_script_matches_the_hand_written_bytes(self):
        # The model the other tests lean on, held against two tables above.
        bytes_rows = [[b"1", bytes(range(256))], [b"2", b""], [b"3", None],
                      [b"4", bytes.fromhex("0D0A0D0A0A0D00275C1A")]]
        self.assertEqual(ds.script(b"qf_shop", b"bytes", [(b"id", b"int(11)"), (b"b", b"blob")],
                                   bytes_rows), SCRIPTS[3][3])
        self.assertEqual(ds.script(b"qf_shop", b"single", [(b"v", b"varchar(20)")],
                                   [[b"one"], [None], [b""]]), SCRIPTS[1][3])


def rows_script(table, count):
    head = (ds.PREAMBLE + b"\nCREATE DATABASE IF NOT EXISTS `qf_rows`;\nUSE `qf_rows`;\n"
            b"CREATE TABLE IF NOT EXISTS `" + table + b"` (`id` int(11),`v` varchar(20));\n")
    return head + b"".join(b"INSERT IGNORE `%s` VALUES ('%d','row %d');\n" % (table, i, i)
                           for i in range(1, count + 1))


class ProgressTest(unittest.TestCase):
    maxDiff = None

    def test_progress_lines_by_row_count(self):
        # (table, extra arguments, standard output, rows in the script)
        cases = [
            (b"t0", [], PROGRESS_CLEAR, 0),
            (b"t1000", [], PROGRESS_CLEAR, 1000),
            (b"t1001", [], progress(1000, 1001) + PROGRESS_CLEAR, 1001),
            (b"t2001", [], progress(1000, 2001) + progress(2000, 2001) + PROGRESS_CLEAR, 2001),
            (b"t3000", ["-m", "1500"], progress(1000, 1500) + PROGRESS_CLEAR, 1500),
            (b"t3000", [], progress(1000, 3000) + progress(2000, 3000) + PROGRESS_CLEAR, 3000),
        ]
        for table, extra, stdout, count in cases:
            with self.subTest(table=table, extra=extra):
                r = dump(["-d", "qf_rows", "-t", table] + extra)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(r.stdout, stdout)
                self.assertEqual(r.read("qf_rows/" + table.decode() + ".sql"),
                                 rows_script(table, count))

    def test_every_table_ends_with_the_clearing_line_also_an_empty_one(self):
        r = dump(["-d", "qf_rows"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stdout, b"".join([
            PROGRESS_CLEAR,                                              # t0
            PROGRESS_CLEAR,                                              # t1000
            progress(1000, 1001), PROGRESS_CLEAR,                        # t1001
            progress(1000, 2001), progress(2000, 2001), PROGRESS_CLEAR,  # t2001
            progress(1000, 3000), progress(2000, 3000), PROGRESS_CLEAR,  # t3000
        ]))
        self.assertEqual(console_messages(r.stderr), table_messages(
            b"qf_rows", [b"t0", b"t1000", b"t1001", b"t2001", b"t3000"]))
        self.assertEqual(r.read("qf_rows/t0.sql"), rows_script(b"t0", 0))


class SnapshotTest(unittest.TestCase):
    maxDiff = None

    def statements(self):
        """What bench sent, from the server's general log, in order."""
        return [r[0] for r in harness.rows(
            b"SELECT argument FROM mysql.general_log WHERE user_host LIKE 'bench[%'"
            b" AND command_type = 'Query' ORDER BY event_time")]

    def test_the_total_is_counted_in_the_snapshot_the_rows_are_read_from(self):
        (output,), = harness.rows(b"SELECT @@GLOBAL.log_output")
        harness.mysql(b"SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log;"
                      b" SET GLOBAL general_log = ON;")
        self.addCleanup(harness.mysql, b"SET GLOBAL general_log = OFF; TRUNCATE mysql.general_log;"
                        b" SET GLOBAL log_output = '" + output + b"';")
        r = dump(["-l", "-d", "qf_rows", "-t", "t3000", "-m", "1500"])
        harness.mysql(b"SET GLOBAL general_log = OFF;")
        self.assertEqual(r.returncode, 0, r.describe())
        sent = self.statements()
        row_query = r.process_log()[2][len(b"EXECUTE QUERY:\t "):]
        self.assertIn(b"START TRANSACTION WITH CONSISTENT SNAPSHOT", sent, sent)
        at = sent.index(b"START TRANSACTION WITH CONSISTENT SNAPSHOT")
        # One snapshot for the run with one savepoint, set before anything
        # is read; its place in the binary log is asked first (this server
        # writes none); each table ends with the rollback to the savepoint,
        # which releases the table's metadata lock.
        self.assertEqual(sent[at + 1:], [b"SAVEPOINT quorlin_table", b"SELECT @@GLOBAL.log_bin", b"SHOW TABLES LIKE '%'",
                                         b"SHOW FULL COLUMNS FROM `t3000` FROM `qf_rows`",
                                         b"SELECT COUNT(*) FROM `t3000`", row_query,
                                         b"ROLLBACK TO SAVEPOINT quorlin_table", b"ROLLBACK"])
        # The count is the tool's own business: in neither log.
        self.assertFalse([l for l in r.process_log() if b"COUNT(*)" in l])
        self.assertFalse(r.exists("error.log"))
        self.assertEqual(r.stdout, progress(1000, 1500) + PROGRESS_CLEAR)


class TableOptionTest(unittest.TestCase):
    maxDiff = None

    def test_the_table_option_matches_the_whole_name_byte_for_byte(self):
        # (database, -t value, files expected besides the directory)
        cases = [
            (b"qf_rows", b"t1001", [b"qf_rows/t1001.sql"]),
            (b"qf_rows", b"T1001", []),
            (b"qf_rows", b"t100", []),
            (b"qf_rows", b"t1001 ", []),
            (b"qf_shop", b"it's", [b"qf_shop/it's.sql"]),
            (U, "grüße".encode(), ["qf_bäckup/grüße.sql".encode()]),
            (U, "GRÜSSE".encode(), []),
            (U, "grüße".encode("latin-1"), []),
        ]
        for database, name, files in cases:
            for locale in LOCALES:
                with self.subTest(name=name, locale=locale):
                    r = dump(["-d", database, "-t", name], locale=locale)
                    if files:
                        self.assertEqual(r.returncode, 0, r.describe())
                        self.assertEqual(r.files(), [database] + files)
                        self.assertEqual(console_messages(r.stderr),
                                         table_messages(database, [name]))
                    else:
                        # A scheduled job must not report success with
                        # nothing backed up: no directory, no script, and
                        # the failure said.
                        self.assertEqual(r.returncode, 4, r.describe())
                        self.assertEqual(r.files(), [b"error.log"], r.describe())
                        self.assertEqual(console_messages(r.stderr),
                                         [backup_database(database), b"Not found table " + name])
                        self.assertEqual(r.error_log(), [b"ERROR TABLE: not found " + name])
                        self.assertEqual(r.stdout, b"")


LISTING_ITEMS = b"SHOW FULL COLUMNS FROM `items` FROM `qf_shop`"


class QueryLogTest(unittest.TestCase):
    maxDiff = None

    def row_query(self, r):
        """The row query of a one-table run, from its process log."""
        log = r.process_log()
        self.assertEqual(len(log), 4, log)
        prefix = b"EXECUTE QUERY:\t SELECT "
        self.assertTrue(log[2].startswith(prefix), log[2])
        return log[2][len(b"EXECUTE QUERY:\t "):]

    def test_listing_and_row_query_lines(self):
        # (database, table, extra arguments, end of the row query)
        cases = [
            (b"qf_shop", b"items", [], b" FROM `items`"),
            (b"qf_shop", b"items", ["-b"], b" FROM `qf_shop`.`items`"),
            (b"qf_rows", b"t3000", ["-m", "10"], b" FROM `t3000` LIMIT 10"),
            (b"qf_rows", b"t3000", ["-b", "-m", "10"], b" FROM `qf_rows`.`t3000` LIMIT 10"),
            (b"qf_shop", b"it's", ["-b"], b" FROM `qf_shop`.`it's`"),
            (b"qf_shop", b"tick", [], b" FROM `tick`"),
        ]
        for database, table, extra, tail in cases:
            with self.subTest(table=table, extra=extra):
                r = dump(["-l", "-d", database, "-t", table] + extra)
                self.assertEqual(r.returncode, 0, r.describe())
                log = r.process_log()
                self.assertEqual(log[0], b"Start back up tool.")
                self.assertEqual(log[1], b"EXECUTE QUERY:\tSHOW FULL COLUMNS FROM `" + table
                                 + b"` FROM `" + database + b"`")
                query = self.row_query(r)
                self.assertTrue(query.endswith(tail), query)
                self.assertEqual(log[3], b"Stop back up tool.")
                self.assertIsNone(r.read("error.log"))
                # The logged query is the one that made the lines: the
                # server, asked it again, composes the same statements.
                fields = harness.rows(query, database=database)
                script = r.read(os.fsdecode(b"%s/%s.sql" % (database, table)))
                self.assertEqual(script.split(b"\n")[4:-1], [b"".join(f) for f in fields])

    def test_row_limit_and_database_name_change_only_the_query(self):
        plain = dump(["-d", "qf_rows", "-t", "t3000", "-m", "10"])
        based = dump(["-b", "-d", "qf_rows", "-t", "t3000", "-m", "10"])
        self.assertEqual(plain.returncode, 0, plain.describe())
        self.assertEqual(based.returncode, 0, based.describe())
        self.assertEqual(plain.read("qf_rows/t3000.sql"), rows_script(b"t3000", 10))
        self.assertEqual(based.read("qf_rows/t3000.sql"), rows_script(b"t3000", 10))
        self.assertEqual(plain.stdout, PROGRESS_CLEAR)

    def test_no_process_log_without_the_switch(self):
        r = dump(["-d", "qf_shop", "-t", "items"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertFalse(r.exists("quorlin.log"))

    def test_a_table_whose_listing_and_rows_fail(self):
        # A view over a table that is gone is listed, but every query on it
        # is refused by the server.
        db = harness.temp_database(self, "qf_brüche".encode(), (
            "CREATE TABLE gone (a INT); CREATE VIEW kaputt_ü AS SELECT a FROM gone;"
            " DROP TABLE gone; CREATE TABLE fine (a INT); INSERT INTO fine VALUES (7);").encode())
        view = "kaputt_ü".encode()
        listing = "SHOW FULL COLUMNS FROM `kaputt_ü` FROM `qf_brüche`".encode()
        rows = "SELECT * FROM `kaputt_ü`".encode()
        for locale in LOCALES:
            with self.subTest(locale=locale):
                r = dump(["-l", "-d", db], locale=locale)
                self.assertEqual(r.returncode, 4, r.describe())
                log = r.process_log()
                self.assertEqual(log, [
                    b"Start back up tool.",
                    # The view the server cannot open is left out of the
                    # database's listing, and lists itself.
                    b"EXECUTE QUERY:\t" + ds.column_listing(db),
                    log[2],
                    b"ERROR EXECUTE QUERY:\t " + listing,
                    b"ERROR EXECUTE QUERY:\t " + rows,
                    b"Stop back up tool.",
                ])
                self.assertTrue(log[2].startswith(b"EXECUTE QUERY:\t SELECT CONCAT("), log[2])
                kept = db + b"/" + view + b".sql.partial"
                reason = (b"View '" + db + b"." + view + b"' references invalid table(s) or column(s)"
                          b" or function(s) or definer/invoker of view lack rights to use them")
                self.assertEqual(r.error_log(), [b"ERROR QUERY: " + listing + b": " + reason,
                                                 b"ERROR QUERY: " + rows + b": " + reason,
                                                 b"ERROR FILE: kept as " + kept])
                self.assertEqual(console_messages(r.stderr), table_messages(db, [b"fine", view])
                                 + [b"Not read table " + view + b": " + reason, b"File kept as " + kept])
                # The failed table's script holds nothing and is kept aside;
                # the other is whole.
                self.assertEqual(r.read(os.fsdecode(kept)), b"")
                self.assertFalse(r.exists(os.fsdecode(db + b"/" + view + b".sql")))
                self.assertEqual(r.read(os.fsdecode(db + b"/fine.sql")), ds.script(
                    db, b"fine", [(b"a", b"int(11)")], [[b"7"]]))


class ServerSqlModeTest(unittest.TestCase):
    """A server whose own sql_mode reads backslashes in literals as plain
    characters must still get scripts that restore every byte."""
    maxDiff = None

    def test_no_backslash_escapes_on_the_server_changes_no_byte(self):
        with harness.start_server("--sql-mode=STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES") as server:
            # No backslash escapes in this set-up either: the server would not read them.
            server.mysql(b"""
                CREATE DATABASE qf_mode;
                USE qf_mode;
                CREATE TABLE `back\\slash` (id INT, v VARCHAR(20));
                INSERT INTO `back\\slash` VALUES (1, CONCAT('a', CHAR(13), 'b', CHAR(10), 'c')),
                  (2, CONCAT('q', CHAR(39), CHAR(92), 'z'));
                """)
            for locale in LOCALES:
                with self.subTest(locale=locale):
                    r = dump(["-d", "qf_mode"], server=server, locale=locale)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertEqual(r.read("qf_mode/back%5Cslash.sql"), ds.script(
                        b"qf_mode", b"back\\slash", [(b"id", b"int(11)"), (b"v", b"varchar(20)")],
                        [[b"1", b"a\rb\nc"], [b"2", b"q'\\z"]]))


class PathSafetyTest(unittest.TestCase):
    maxDiff = None

    def test_names_are_encoded_and_stay_inside_the_working_directory(self):
        # (database, the files it must produce, a table and its line)
        cases = [
            # Only a whole name of "." or ".." has its dots encoded; without
            # its slashes "../../evil" is one harmless path part.
            (b"qf_paths", [
                b"qf_paths/..%2F..%2Fevil.sql",
                b"qf_paths/%2E%2E.sql",
                b"qf_paths/%2E.sql",
                b"qf_paths/100%25.sql",
                b"qf_paths/a%252Fb.sql",
                b"qf_paths/a%2Fb.sql",
                b"qf_paths/back%5Cslash.sql",
            ], {
                b"qf_paths/..%2F..%2Fevil.sql":
                    b"INSERT IGNORE `../../evil` VALUES ('1','../../evil');",
                b"qf_paths/a%2Fb.sql": b"INSERT IGNORE `a/b` VALUES ('2','a/b');",
                b"qf_paths/a%252Fb.sql": b"INSERT IGNORE `a%2Fb` VALUES ('3','a%2Fb');",
                b"qf_paths/%2E%2E.sql": b"INSERT IGNORE `..` VALUES ('4','..');",
                b"qf_paths/%2E.sql": b"INSERT IGNORE `.` VALUES ('5','.');",
                b"qf_paths/back%5Cslash.sql":
                    b"INSERT IGNORE `back\\slash` VALUES ('6','back\\\\slash');",
                b"qf_paths/100%25.sql": b"INSERT IGNORE `100%` VALUES ('7','100%');",
            }),
            (b"qf_x/../../evil", [b"qf_x%2F..%2F..%2Fevil/t.sql"], {
                b"qf_x%2F..%2F..%2Fevil/t.sql": b"INSERT IGNORE `t` VALUES ('1');",
            }),
        ]
        for database, files, lines in cases:
            for locale in LOCALES:
                with self.subTest(database=database, locale=locale):
                    parent = temp_dir("parent-")
                    cwd = parent / "work"
                    cwd.mkdir()
                    r = dump(["-d", database], cwd=cwd, locale=locale)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertEqual(ds.tree(parent), sorted(
                        [b"work", b"work/" + files[0].split(b"/")[0]]
                        + [b"work/" + f for f in files]))
                    for path, line in lines.items():
                        script = r.read(os.fsdecode(path)).split(b"\n")
                        self.assertEqual(script[:2], [ds.PREAMBLE, b"CREATE DATABASE IF NOT EXISTS "
                                                      + harness.quote_name(database) + b";"])
                        self.assertEqual(script[4:], [line, b""], path)


class FilesOfAllDatabasesTest(unittest.TestCase):
    maxDiff = None

    def expected(self):
        """(database, its tables) in the server's order, as bench sees them."""
        out = []
        for (database,) in harness.rows(b"SHOW DATABASES", user=harness.USER,
                                        password=harness.PASSWORD):
            names = [r[0] for r in harness.rows(b"SHOW TABLES FROM " + harness.quote_name(database))]
            out.append((database, names))
        return out

    def test_every_listed_database_is_backed_up(self):
        r = dump(["-l"])
        expected = self.expected()
        databases = [d for d, _ in expected]
        self.assertIn(b"information_schema", databases)
        self.assertIn(b"qf_empty", databases)
        self.assertEqual(r.returncode, 0, r.describe())
        messages = []
        files = []
        for database, names in expected:
            if not names:
                messages.append(b"Not found tables in database " + database)
                files.append(ds.encode_name(database))  # its manifest records it
                continue
            messages += table_messages(database, names)
            files.append(ds.encode_name(database))
            files += [ds.script_path(database, n) for n in names]
        self.assertEqual(console_messages(r.stderr), messages)
        self.assertEqual(r.files(), sorted(files + [b"quorlin.log"]))
        self.assertIn(b"Not found tables in database qf_empty", r.process_log())
        self.assertIsNone(r.read("error.log"))
        # information_schema's views are backed up like tables.
        script = r.read("information_schema/SCHEMATA.sql").split(b"\n")
        self.assertEqual(script[:3], [ds.PREAMBLE, b"CREATE DATABASE IF NOT EXISTS `information_schema`;",
                                      b"USE `information_schema`;"])
        self.assertTrue(any(b"'qf_shop'" in line for line in script[4:]))
        self.assertEqual(r.read("qf_shop/items.sql"), SCRIPTS[0][3])

    def test_the_table_option_applies_in_every_database(self):
        r = dump(["-t", "t1001"])
        self.assertEqual(r.returncode, 0, r.describe())
        messages = []
        for database, names in self.expected():
            if not names:
                messages.append(b"Not found tables in database " + database)
            else:
                messages.append(backup_database(database))
                if database == b"qf_rows":
                    messages.append(b"Backup table: t1001")
        self.assertEqual(console_messages(r.stderr), messages)
        self.assertEqual(r.files(), [b"qf_rows", b"qf_rows/t1001.sql"])
        # Without -l the empty database goes to the console only.
        self.assertFalse(r.exists("quorlin.log"))

    def test_a_table_option_that_matches_in_no_database_fails_the_run(self):
        for mode in (["-z"], []):
            with self.subTest(mode=mode):
                r = run_quorlin(harness.shared_server().quorlin_args() + mode + ["-t", "qf_nowhere"])
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual(console_messages(r.stderr)[-2 if mode == [] else -1],
                                 b"Not found table qf_nowhere")
                self.assertEqual(r.error_log()[0], b"ERROR TABLE: not found qf_nowhere")
                self.assertFalse([f for f in r.files() if f.endswith(b".sql") or f.endswith(b".zip")])


if __name__ == "__main__":
    unittest.main()
