"""A large table read in key ranges over several connections: whatever its
key, every script, entry, message and log line is what one connection
writes; the ranges share the run's one snapshot; a range that fails fails
its table alone, and nothing temporary outlives the run."""

import os
import re
import signal
import threading
import time
import unittest
import zipfile

import harness
from harness import run_quorlin, spawn_quorlin, temp_dir, wait_for
import archive_support as support
import restore_support as rs
import dump_support as ds
from holding_relay import HoldingRelay
from test_connections import outputs, temporaries

DB = b"qsplit"
ROWS = 205000  # above the split threshold of 200,000 rows


def range_read(query, table):
    """Whether query reads the rows of a key range of table: not a dive for
    a bound, not a count."""
    return (query.startswith(b"SELECT ") and b"`.`%s` FORCE INDEX " % table in query and b" OFFSET " not in query
            and not query.endswith(b" DESC LIMIT 1") and not query.startswith(b"SELECT COUNT(*) "))


def setUpModule():
    harness.mysql(
        b"DROP DATABASE IF EXISTS qsplit; CREATE DATABASE qsplit; USE qsplit;"
        b" CREATE TABLE ints (id INT PRIMARY KEY, v VARCHAR(30), b BLOB) ENGINE=InnoDB;"
        b" INSERT INTO ints SELECT seq * 3, CONCAT('it''s \\\\ ', seq), IF(seq %% 7 = 0, NULL, UNHEX(HEX(seq)))"
        b" FROM seq_1_to_%d;"
        # Mixed case and accents in a case-insensitive collation, a second
        # column that only orders rows of the same first value.
        b" CREATE TABLE composite (a VARCHAR(20) COLLATE utf8mb4_general_ci, b VARCHAR(10), v INT,"
        b" PRIMARY KEY (a, b)) ENGINE=InnoDB;"
        b" INSERT INTO composite SELECT CONCAT(ELT(1 + seq %% 3, 'k', 'K', '\xc3\xa9'), seq DIV 500),"
        b" CONCAT('x', seq %% 500), seq FROM seq_1_to_%d;"
        b" CREATE TABLE binkey (k VARBINARY(20) PRIMARY KEY, v INT) ENGINE=InnoDB;"
        b" INSERT INTO binkey SELECT CONCAT(UNHEX(MD5(seq)), IF(seq %% 5 = 0, 0x00275c, '')), seq"
        b" FROM seq_1_to_%d;"
        # An invisible column: every range's lines name the columns.
        b" CREATE TABLE sparse (id BIGINT UNSIGNED PRIMARY KEY, v INT, h INT INVISIBLE) ENGINE=InnoDB;"
        b" INSERT INTO sparse VALUES (1, 1), (2, 2);"
        b" INSERT INTO sparse (id, v, h) SELECT 1000000000 + seq, seq, -seq FROM seq_0_to_%d;"
        b" CREATE TABLE prefix (a CHAR(3) NOT NULL, b INT NOT NULL, t TEXT, PRIMARY KEY (a, b)) ENGINE=InnoDB;"
        b" INSERT INTO prefix SELECT 'one', seq, REPEAT('y', seq %% 20) FROM seq_1_to_%d;"
        # No primary key: InnoDB clusters on the unique key of NOT NULL columns.
        b" CREATE TABLE uniq (u VARCHAR(30) NOT NULL, v INT, UNIQUE KEY (u)) ENGINE=InnoDB;"
        b" INSERT INTO uniq SELECT CONCAT('u', seq * 7919 %% 1000003), seq FROM seq_1_to_%d;"
        # A covering secondary index: a plain read follows it, not the key.
        b" CREATE TABLE covered (id INT PRIMARY KEY, a INT, KEY (a)) ENGINE=InnoDB;"
        b" INSERT INTO covered SELECT seq, %d - seq FROM seq_1_to_%d;"
        b" CREATE TABLE empty (id INT PRIMARY KEY) ENGINE=InnoDB;"
        b" CREATE TABLE mine (id INT PRIMARY KEY, v INT) ENGINE=MyISAM;"
        b" INSERT INTO mine SELECT seq, seq FROM seq_1_to_%d;"
        b" CREATE TABLE small (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO small VALUES (1), (2);"
        % (ROWS, ROWS, ROWS, ROWS - 1, ROWS, ROWS, ROWS, ROWS, ROWS))
    # Rows large enough that a range does not fit in the sockets' buffers.
    harness.mysql(b"DROP DATABASE IF EXISTS qsplit_fault; CREATE DATABASE qsplit_fault; USE qsplit_fault;"
                  b" CREATE TABLE a_first (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO a_first VALUES (1);"
                  b" CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(400)) ENGINE=InnoDB;"
                  b" INSERT INTO big SELECT seq, REPEAT(CHAR(65 + seq % 26), 400) FROM seq_1_to_205000;"
                  b" CREATE TABLE z_last (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO z_last VALUES (1);")


def tearDownModule():
    harness.mysql(b"DROP DATABASE IF EXISTS qsplit; DROP DATABASE IF EXISTS qsplit_fault;", check=False)


class SameOutputTest(unittest.TestCase):
    maxDiff = None

    def run_at(self, connections, mode, extra=()):
        cwd = temp_dir("cwd-")
        args = support.quorlin_args() + ["-l", "-k", str(connections), "-d", DB] + list(extra)
        r = run_quorlin(args + (["-z"] if mode == "file" else ["-o", ".", "-n", "split"]), cwd=cwd)
        self.assertEqual(temporaries(cwd), [])
        return (r.returncode, r.console(), r.stdout, r.error_log(), r.process_log(), outputs(cwd))

    def test_every_connection_count_writes_what_one_writes(self):
        for mode, counts in (("file", (2, 4, 8)), ("archive", (4,))):
            one = self.run_at(1, mode)
            self.assertEqual(one[0], 0, one[1])
            self.assertIn(b"formating record 204000\tfrom 205000\r", one[2])
            if mode == "file":
                self.assertIn(b"\nINSERT IGNORE `sparse` (`id`,`v`,`h`) VALUES ('1000000001','1','-1');\n",
                              one[5][os.path.join("qsplit", "sparse.sql")])
            for connections in counts:
                with self.subTest(mode=mode, connections=connections):
                    self.assertEqual(self.run_at(connections, mode), one)

    def test_client_quoting_full_schema_and_a_row_limit_write_what_one_writes(self):
        for extra in (["-q", "-m", "201234"], ["-x"]):
            with self.subTest(extra=extra):
                self.assertEqual(self.run_at(4, "file", extra), self.run_at(1, "file", extra))

    def test_the_ranges_are_read_over_several_connections(self):
        # What the server saw: ranges of the split tables, none of the others.
        harness.mysql(b"ANALYZE TABLE qsplit.ints; SET GLOBAL general_log_file = 'split.log'; TRUNCATE mysql.general_log;"
                      b" SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;")
        # The first range of ints is held back until another connection
        # reads one: on a busy machine its own connection might otherwise
        # read every range before the others wake.
        others = []

        def seen(connection, query):
            if range_read(query, b"ints") and relay.held_connection not in (None, connection):
                others.append(connection)
                relay.release()

        try:
            with HoldingRelay(harness.shared_server().port, lambda query: range_read(query, b"ints"), seen) as relay:
                r = run_quorlin(support.quorlin_args(port_text=str(relay.port)) + ["-k", "4", "-d", DB, "-z"],
                                cwd=temp_dir("cwd-"))
        finally:
            harness.mysql(b"SET GLOBAL general_log = 0; SET GLOBAL log_output = 'FILE';")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertTrue(relay.held.is_set())
        self.assertNotEqual(others, [], "no other connection read a range while the first was held")
        sent = harness.rows(b"SELECT thread_id, argument FROM mysql.general_log WHERE command_type = 'Query'"
                            b" AND argument LIKE '%FORCE INDEX%' AND argument NOT LIKE '% OFFSET %'")
        # A table the server estimates large is counted range by range, not in one pass.
        whole = harness.rows(b"SELECT argument FROM mysql.general_log WHERE command_type = 'Query'"
                             b" AND argument = 'SELECT COUNT(*) FROM `ints`'")
        harness.mysql(b"TRUNCATE mysql.general_log;")
        self.assertEqual(whole, [])
        split = {re.search(rb"FROM `qsplit`\.`(\w+)`", row[1]).group(1) for row in sent}
        self.assertEqual(split, {b"ints", b"composite", b"binkey", b"sparse", b"prefix", b"uniq"})
        readers = {row[0] for row in sent if range_read(row[1], b"ints")}
        self.assertGreater(len(readers), 1)


class WideRowsTest(unittest.TestCase):
    maxDiff = None

    def test_a_table_of_few_wide_rows_is_split_and_writes_what_one_connection_writes(self):
        # 1,100 rows of 64 KiB: above the split size of 64 MiB by the
        # server's estimate, far below the row count.
        db = harness.temp_database(self, "qsplit_wide", (
            b"CREATE TABLE wide (id INT PRIMARY KEY, v LONGBLOB) ENGINE=InnoDB;"
            b" INSERT INTO wide SELECT seq, REPEAT(UNHEX(MD5(seq)), 4096) FROM seq_1_to_1100;"
            b" ANALYZE TABLE wide;"))
        runs = {}
        harness.mysql(b"TRUNCATE mysql.general_log; SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;")
        try:
            for connections in (1, 4):
                cwd = temp_dir("cwd-")
                r = run_quorlin(support.quorlin_args() + ["-l", "-k", str(connections), "-d", db, "-z"], cwd=cwd)
                self.assertEqual(r.returncode, 0, r.describe())
                runs[connections] = (r.console(), r.stdout, r.process_log(), outputs(cwd))
        finally:
            harness.mysql(b"SET GLOBAL general_log = 0; SET GLOBAL log_output = 'FILE';")
        readers = harness.rows(b"SELECT DISTINCT thread_id FROM mysql.general_log WHERE command_type = 'Query'"
                               b" AND argument LIKE '%FORCE INDEX%' AND argument NOT LIKE '% OFFSET %'")
        harness.mysql(b"TRUNCATE mysql.general_log;")
        self.assertGreater(len(readers), 1)
        self.assertIn(b"formating record 1000\tfrom 1100\r", runs[1][1])
        self.assertEqual(runs[4], runs[1])


class OneSnapshotTest(unittest.TestCase):
    def test_money_moved_within_a_split_table_and_to_another_adds_up(self):
        db = harness.temp_database(self, "qsplit_bank", (
            b"CREATE TABLE accounts (id INT PRIMARY KEY, balance BIGINT) ENGINE=InnoDB;"
            b" INSERT INTO accounts SELECT seq, 100 FROM seq_1_to_%d;"
            b" CREATE TABLE ledger (id INT PRIMARY KEY, balance BIGINT) ENGINE=InnoDB;"
            b" INSERT INTO ledger VALUES (1, 0);" % ROWS))
        # From the first range to the last, and out to the other table.
        with ds.Writer(db, b"START TRANSACTION; UPDATE accounts SET balance = balance - 2 WHERE id = 1;"
                           b" UPDATE accounts SET balance = balance + 1 WHERE id = %d;"
                           b" UPDATE ledger SET balance = balance + 1 WHERE id = 1; COMMIT;" % ROWS,
                       pause=0.001) as writer:
            runs = []
            for _ in range(2):
                cwd = temp_dir("cwd-")
                r = run_quorlin(support.quorlin_args() + ["-k", "4", "-d", db, "-z", "-q"], cwd=cwd)
                self.assertEqual(r.returncode, 0, r.describe())
                runs.append(cwd)
        self.assertGreater(writer.moved, 20, "the writer did not run alongside")
        for cwd in runs:
            total = 0
            for table in ("accounts", "ledger"):
                script = (cwd / db.decode() / (table + ".sql")).read_bytes()
                total += sum(int(v) for v in re.findall(rb"^INSERT IGNORE `\w+` VALUES \('\d+','(-?\d+)'\);$",
                                                          script, re.M))
            self.assertEqual(total, 100 * ROWS)


class FaultTest(unittest.TestCase):
    """A range whose connection is killed, and a run ended by a signal."""

    # Not one that finds a bound or counts a range: those are over before a kill.
    RANGE_READS = (b" FROM information_schema.PROCESSLIST WHERE INFO LIKE '%FORCE INDEX%' AND INFO NOT LIKE '% OFFSET %'"
                   b" AND INFO NOT LIKE '% DESC LIMIT 1' AND INFO NOT LIKE 'SELECT COUNT(*) %'")

    def range_reader(self):
        """The id of a connection reading a range of the big table, or None."""
        for row in harness.rows(b"SELECT ID" + self.RANGE_READS):
            return row[0]
        return None

    def stalled_range_reader(self):
        """With the run stopped: the id of a connection whose range read
        waits for the run to take its rows, or None once every range read
        has ended. Only such a range is certain to be cut by a kill: one
        whose last rows fit in the sockets' buffers ends with the run
        stopped, and its connection may have no more to read."""
        last = {}
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            now = {}
            for row in harness.rows(b"SELECT ID, QUERY_ID, STATE" + self.RANGE_READS):
                now[row[0]] = (row[1], row[2])
            for connection, (query, state) in now.items():
                if state == b"Writing to net" and last.get(connection) == (query, state):
                    return connection
            if not now:
                return None
            last = now
            time.sleep(0.1)
        return None

    def test_a_range_whose_connection_is_killed_fails_its_table_alone(self):
        for mode in (["-z"], ["-o", ".", "-n", "fault"]):
            with self.subTest(mode=mode):
                cwd = temp_dir("cwd-")
                with spawn_quorlin(support.quorlin_args() + ["-k", "4", "-d", "qsplit_fault"] + mode,
                                   cwd=cwd) as run:
                    killed = False
                    ended = lambda: run.popen.poll() is not None
                    while not killed and wait_for(lambda: ended() or self.range_reader() is not None,
                                                  timeout=60, interval=0.001) and not ended():
                        os.kill(run.pid, signal.SIGSTOP)
                        try:
                            reader = self.stalled_range_reader()
                            if reader is not None:
                                harness.mysql(b"KILL CONNECTION %s;" % reader, check=False)
                                killed = True
                        finally:
                            os.kill(run.pid, signal.SIGCONT)
                    r = run.wait()
                self.assertTrue(killed, "no range read was caught waiting for the run: " + r.describe())
                self.assertEqual(r.returncode, 4, r.describe())
                console = r.console()
                self.assertIn(b"Backup table: z_last", console)
                # Killed while its rows stream, or (the first range) before they start.
                failed = [line for line in console
                          if line.startswith(b"Not complete table big: ") or line.startswith(b"Not read table big: ")]
                self.assertEqual(len(failed), 1, console)
                self.assertEqual(temporaries(cwd), [])
                if mode == ["-z"]:
                    self.assertFalse((cwd / "qsplit_fault" / "big.sql").exists())
                    self.assertTrue((cwd / "qsplit_fault" / "z_last.sql").exists())
                else:
                    self.assertFalse((cwd / "fault.zip").exists())
                    with zipfile.ZipFile(cwd / "fault.zip.partial") as zf:
                        self.assertIn("qsplit_fault/z_last.sql", zf.namelist())

    def test_a_signal_during_a_split_table_leaves_no_temporary_file(self):
        for mode in (["-z"], ["-o", ".", "-n", "fault"]):
            with self.subTest(mode=mode):
                cwd = temp_dir("cwd-")
                with spawn_quorlin(support.quorlin_args() + ["-k", "4", "-d", "qsplit_fault"] + mode,
                                   cwd=cwd) as run:
                    self.assertTrue(wait_for(lambda: self.range_reader() is not None, timeout=60, interval=0.001))
                    run.kill(signal.SIGTERM)
                self.assertEqual(temporaries(cwd), [])
                self.assertFalse((cwd / "fault.zip").exists())


class ProgressTest(unittest.TestCase):
    def test_progress_arrives_while_the_split_table_is_read(self):
        arrivals = []  # (seconds since the start, bytes)
        shown = []  # the progress lines on the terminal while the last range was held back

        def last_range(query):
            return range_read(query, b"big") and b"<" not in query.split(b" FORCE INDEX ", 1)[1]

        def release_once_progress_shows():
            if relay.held.wait(60):
                wait_for(lambda: b"formating record " in b"".join(chunk for _, chunk in list(arrivals)),
                         timeout=60, interval=0.01)
                shown.append(b"".join(chunk for _, chunk in list(arrivals)).count(b"formating record "))
            relay.release()

        with HoldingRelay(harness.shared_server().port, last_range) as relay:
            releaser = threading.Thread(target=release_once_progress_shows, daemon=True)
            releaser.start()
            status, _, _ = rs.run_on_terminal(support.quorlin_args(port_text=str(relay.port))
                                              + ["-k", "4", "-d", "qsplit_fault", "-t", "big", "-z"],
                                              cwd=temp_dir("cwd-"), arrivals=arrivals)
            releaser.join()
        self.assertEqual(status, 0)
        total = b"".join(chunk for _, chunk in arrivals).count(b"formating record ")
        self.assertEqual(total, 204)
        # Shown as the ranges before it came in, not at the end; the last
        # range's own after it.
        self.assertEqual(len(shown), 1)
        self.assertGreater(shown[0], 0)
        self.assertLess(shown[0], total)
