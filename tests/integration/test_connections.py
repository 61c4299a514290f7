"""Several connections (-k): tables read ahead in one shared snapshot, and
every output (console, logs, files, archive entries) the same as over one
connection; failures on one connection stay in their place; temporaries
never outlive the run."""

import os
import re
import signal
import subprocess
import time
import unittest
import zipfile
from pathlib import Path

import harness
from harness import run_quorlin, spawn_quorlin, temp_dir, wait_for
import archive_support as support
import dump_support as ds

MANY = b"qk_many"
READER = ["-u", "reader", "-w", "readerpw"]


def setUpModule():
    ds.load_fixtures()
    harness.mysql(b"DROP DATABASE IF EXISTS qk_many; CREATE DATABASE qk_many; USE qk_many;"
                  + b"".join(b"CREATE TABLE t%03d (id INT, v VARCHAR(20)) ENGINE=InnoDB;"
                             b" INSERT INTO t%03d VALUES (%d, 'x%d'), (2, NULL);" % (i, i, i, i)
                             for i in range(300)))
    # The reader may hold commits back, so its runs read ahead and meet the
    # table it may not read.
    harness.mysql(b"GRANT RELOAD ON *.* TO 'reader'@'%', 'reader'@'localhost', 'reader'@'127.0.0.1';")


def tearDownModule():
    harness.mysql(b"DROP DATABASE IF EXISTS qk_many;", check=False)
    ds.drop_fixtures()


def temporaries(directory):
    """The tool's temporary files anywhere below DIRECTORY."""
    found = []
    for root, _, names in os.walk(directory):
        found += [name for name in names if re.search(r"\.tmp[A-Za-z0-9]{6}$", name)]
    return found


def archive_entries(path):
    """Each entry of the archive at PATH, in order: name, method, CRC, sizes,
    bytes; the manifest entries left out (they name the connections)."""
    with zipfile.ZipFile(path) as zf:
        return [(i.filename, i.compress_type, i.CRC, i.compress_size, i.file_size, zf.read(i))
                for i in zf.infolist() if not harness.is_manifest(i.filename)]


def outputs(cwd):
    """Every file below CWD but the logs and the manifests, with its bytes;
    archives entry by entry."""
    found = {}
    for root, _, names in os.walk(cwd):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, cwd)
            if relative in ("error.log", "quorlin.log") or harness.is_manifest(name):
                continue
            found[relative] = archive_entries(path) if ".zip" in name else Path(path).read_bytes()
    return found


class SameOutputTest(unittest.TestCase):
    maxDiff = None

    def run_all(self, connections, mode, extra=()):
        """One run per fixture database (and the many small tables) into one
        working directory: what each said, and what they left."""
        cwd = temp_dir("cwd-")
        said = []
        runs = [(db, harness.USER, harness.PASSWORD) for db in ds.FIXTURE_DATABASES + [MANY]]
        runs.append((b"qf_rights", "reader", "readerpw"))
        for db, user, password in runs:
            args = (support.quorlin_args(user=user, password=password) + ["-l", "-k", str(connections), "-d", db]
                    + list(extra))
            r = run_quorlin(args + (["-z"] if mode == "file" else ["-o", ".", "-n", "a_%db%_" + user]), cwd=cwd)
            said.append((db, user, r.returncode, r.console(), r.stdout))
        return said, harness.log_texts((cwd / "error.log").read_bytes()), \
            harness.log_texts((cwd / "quorlin.log").read_bytes()), outputs(cwd)

    def test_any_number_of_connections_gives_what_one_gives(self):
        for mode in ("file", "archive"):
            one = self.run_all(1, mode)
            # The reader's run meets its unreadable table; every other run is clean.
            self.assertEqual([r[2] for r in one[0]], [0] * (len(one[0]) - 1) + [4], one[0])
            self.assertIn(b"Backup table: secret", one[0][-1][3])
            for connections in (2, 4, 8):
                with self.subTest(mode=mode, connections=connections):
                    several = self.run_all(connections, mode)
                    self.assertEqual(several[0], one[0])
                    self.assertEqual(several[1], one[1])
                    self.assertEqual(several[2], one[2])
                    self.assertEqual(several[3], one[3])

    def test_client_quoting_on_several_connections_writes_the_same_scripts(self):
        for mode in ("file", "archive"):
            with self.subTest(mode=mode):
                quoted = self.run_all(4, mode, ["-q"])
                # The scripts are the same bytes; the server composed none of them.
                self.assertEqual(quoted[3], self.run_all(1, mode)[3])
                row_queries = [line for line in quoted[2] if line.startswith(b"EXECUTE QUERY:\t SELECT ")]
                self.assertGreater(len(row_queries), 300)
                self.assertFalse([q for q in row_queries if b"QUOTE(" in q], row_queries[:3])


class PrivilegeTest(unittest.TestCase):
    maxDiff = None

    def test_without_reload_the_run_reads_over_one_connection_and_says_so(self):
        db = harness.temp_database(self, "qk_plain", b"CREATE TABLE a (id INT); INSERT INTO a VALUES (1);"
                                   b" CREATE TABLE b (id INT); INSERT INTO b VALUES (2);")
        harness.mysql(b"DROP USER IF EXISTS 'qk_plain'@'%'; CREATE USER 'qk_plain'@'%' IDENTIFIED BY 'pw';"
                      b" GRANT SELECT, SHOW VIEW ON qk_plain.* TO 'qk_plain'@'%';")
        self.addCleanup(harness.mysql, b"DROP USER IF EXISTS 'qk_plain'@'%';", check=False)
        args = support.quorlin_args(user="qk_plain", password="pw") + ["-l", "-z", "-d", db]
        one = run_quorlin(args + ["-k", "1"])
        r = run_quorlin(args + ["-k", "4"])
        self.assertEqual(r.returncode, 0, r.describe())
        message = (b"Not synchronize connections: Access denied; you need (at least one of) the RELOAD"
                   b" privilege(s) for this operation; reading over one connection")
        self.assertEqual(r.console(), [message] + one.console())
        self.assertEqual(r.process_log(), one.process_log()[:1] + [message] + one.process_log()[1:])
        self.assertEqual(r.error_log(), [])
        self.assertEqual(outputs(r.cwd), outputs(one.cwd))

    def test_with_fewer_connections_than_asked_for_backup_and_restore_go_on_over_those(self):
        db = harness.temp_database(self, "qk_few", b"".join(
            b"CREATE TABLE t%d (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t%d VALUES (%d), (%d);"
            % (i, i, i, i + 10) for i in range(6)))
        harness.mysql(b"DROP USER IF EXISTS 'qk_few'@'%'; CREATE USER 'qk_few'@'%' IDENTIFIED BY 'pw'"
                      b" WITH MAX_USER_CONNECTIONS 3; GRANT RELOAD ON *.* TO 'qk_few'@'%';"
                      b" GRANT ALL ON qk_few.* TO 'qk_few'@'%';")
        self.addCleanup(harness.mysql, b"DROP USER IF EXISTS 'qk_few'@'%';", check=False)
        args = support.quorlin_args(user="qk_few", password="pw") + ["-l", "-d", db, "-o", ".", "-n", "few"]
        one = run_quorlin(args + ["-k", "1"])
        refused = rb"User 'qk_few' has exceeded the 'max_user_connections' resource \(current value: 3\)"
        # The first connection, one more reader and the holder.
        r = run_quorlin(args + ["-k", "4"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertRegex(r.console()[0], rb"^Not open all connections: " + refused + rb"; reading over 2 connections$")
        self.assertEqual(r.console()[1:], one.console())
        self.assertEqual(r.process_log()[1], r.console()[0])
        self.assertEqual(outputs(r.cwd), outputs(one.cwd))

        harness.mysql(b"DROP DATABASE qk_few;")
        restored = run_quorlin(support.quorlin_args(user="qk_few", password="pw")
                               + ["-l", "-k", "5", "-r", str(one.cwd / "few.zip")])
        self.assertEqual(restored.returncode, 0, restored.describe())
        self.assertRegex(restored.console()[0],
                         rb"^Not open all connections: " + refused + rb"; restoring over 3 connections$")
        self.assertIn(restored.console()[0], restored.process_log())
        self.assertEqual(harness.mysql(b"SELECT COUNT(*) FROM qk_few.t5;").strip(), b"2")


class HoldOnCommitsTest(unittest.TestCase):
    """What the shared snapshot rests on, seen on the server: while commits
    are held back a writer's commit waits, a new snapshot still starts and
    shows the state before it, and the commit lands once the hold ends. The
    end of the hold also ends the holder's own transaction, so the holder
    is a connection that reads nothing."""

    def test_a_commit_waits_while_snapshots_start(self):
        db = harness.temp_database(self, "qk_hold", b"CREATE TABLE t (v INT) ENGINE=InnoDB; INSERT INTO t VALUES (1);")

        def session():
            client = subprocess.Popen(["mariadb", "--no-defaults", "--unbuffered", "--batch", "--skip-column-names",
                                       "-S", harness.shared_server().socket, "-u", "root", db.decode()],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(lambda: client.poll() is not None or client.kill())
            return client

        def say(client, sql):
            client.stdin.write(sql + b"\n")
            client.stdin.flush()

        holder, writer, reader = session(), session(), session()
        say(holder, b"BACKUP STAGE START; BACKUP STAGE BLOCK_COMMIT; SELECT 'held';")
        self.assertEqual(holder.stdout.readline(), b"held\n")
        say(writer, b"UPDATE t SET v = 2; SELECT 'committed';")
        time.sleep(1)
        say(reader, b"START TRANSACTION WITH CONSISTENT SNAPSHOT; SELECT v FROM t;")
        self.assertEqual(reader.stdout.readline(), b"1\n")
        self.assertEqual(harness.rows(b"SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                                      b" WHERE INFO = 'UPDATE t SET v = 2'"), [(b"1",)], "the commit did not wait")
        say(holder, b"START TRANSACTION WITH CONSISTENT SNAPSHOT; BACKUP STAGE END; SELECT @@in_transaction;")
        self.assertEqual(writer.stdout.readline(), b"committed\n")
        self.assertEqual(holder.stdout.readline(), b"0\n")
        say(reader, b"SELECT v FROM t; COMMIT; SELECT v FROM t;")
        self.assertEqual(reader.stdout.readline(), b"1\n")
        self.assertEqual(reader.stdout.readline(), b"2\n")
        for client in (holder, writer, reader):
            client.stdin.close()
            client.wait(timeout=30)
            client.stdout.close()
            client.stderr.close()


def slow_views(count, rows, sleep):
    """Views m_slow1 ... whose rows come slowly, 10 KB each."""
    return b"".join(b"CREATE VIEW m_slow%d AS SELECT seq, REPEAT('x', 10000) AS pad, SLEEP(%s) AS z"
                    b" FROM seq_1_to_%d;" % (i, sleep, rows) for i in range(1, count + 1))


def small_tables(names):
    return b"".join(b"CREATE TABLE %s (id INT); INSERT INTO %s VALUES (1);" % (n, n) for n in names)


class KilledConnectionTest(unittest.TestCase):
    maxDiff = None

    def test_a_connection_killed_mid_table_fails_that_table_and_the_others_complete(self):
        small = [b"a1", b"a2", b"z1", b"z2", b"z3", b"z4", b"z5"]
        db = harness.temp_database(self, "qk_kill", small_tables(small) + ds.slow_view_sql(600, b"0.01"))
        for mode, script in ((["-z"], "qk_kill/slow.sql"), (["-o", ".", "-n", "killed"], None)):
            with self.subTest(mode=mode):
                with spawn_quorlin(support.quorlin_args() + ["-k", "4", "-d", db] + mode) as run:
                    def row_connection():
                        found = harness.rows(b"SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'bench'"
                                             b" AND DB = 'qk_kill' AND INFO LIKE 'SELECT CONCAT(%pad%'")
                        return found[0][0] if found else None
                    self.assertTrue(wait_for(lambda: row_connection() is not None, timeout=30), "slow never read")
                    time.sleep(0.5)
                    harness.mysql(b"KILL CONNECTION " + row_connection() + b";")
                    r = run.wait(timeout=120)
                self.assertEqual(r.returncode, 4, r.describe())
                messages = r.console()
                names = [b"a1", b"a2", b"slow", b"z1", b"z2", b"z3", b"z4", b"z5"]
                failed = messages.index(b"Backup table: slow") + 1
                self.assertRegex(messages[failed], b"^Not complete table slow: ")
                kept = [b"File kept as qk_kill/slow.sql.partial"] if script else []
                tail = [] if script else [b"Archive kept as ./killed.zip.partial"]
                self.assertEqual(messages, ds.table_messages(db, names[:3]) + [messages[failed]] + kept
                                 + [b"Backup table: " + n for n in names[3:]] + tail)
                self.assertEqual(temporaries(r.cwd), [])
                if script:
                    self.assertTrue(r.exists(script + ".partial"))
                    for name in names[3:]:
                        self.assertEqual(r.read("qk_kill/%s.sql" % name.decode()),
                                         ds.script(db, name, [(b"id", b"int(11)")], [[b"1"]]))
                else:
                    entries = [e[0] for e in archive_entries(r.cwd / "killed.zip.partial")]
                    self.assertEqual(entries, ["qk_kill/%s.sql" % n.decode() for n in names])


class SignalTest(unittest.TestCase):
    maxDiff = None

    def test_a_signal_mid_run_leaves_no_temporary_and_the_earlier_backup_intact(self):
        db = harness.temp_database(self, "qk_signal", small_tables([b"a1", b"a2"])
                                   + slow_views(4, 400, b"0.01") + small_tables([b"z1"]))
        for mode, signal_number in ((["-n", "staged"], signal.SIGTERM), (["-z"], signal.SIGINT)):
            with self.subTest(mode=mode, signal=signal_number):
                cwd = temp_dir("cwd-")
                first = run_quorlin(support.quorlin_args() + ["-k", "4", "-m", "1", "-d", db] + mode, cwd=cwd)
                self.assertEqual(first.returncode, 0, first.describe())
                before = outputs(cwd)
                with spawn_quorlin(support.quorlin_args() + ["-k", "4", "-d", db] + mode, cwd=cwd) as running:
                    # The archive's own temporary while tables are read ahead
                    # (spooled in memory, being small), or several tables'
                    # staged files.
                    if mode[0] == "-z":
                        mid_run = lambda: len(temporaries(cwd)) >= 3
                    else:
                        mid_run = lambda: len(temporaries(cwd)) == 1 and harness.rows(
                            b"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'bench'"
                            b" AND DB = 'qk_signal' AND INFO LIKE 'SELECT CONCAT(%pad%'")[0][0] >= b"2"
                    self.assertTrue(wait_for(mid_run, timeout=30), temporaries(cwd))
                    running.kill(signal_number)
                    r = running.wait(timeout=30)
                self.assertEqual(r.returncode, -signal_number, r.describe())
                self.assertEqual(temporaries(cwd), [])
                self.assertEqual(outputs(cwd), before)


if __name__ == "__main__":
    unittest.main()


class FullDiskTest(unittest.TestCase):
    maxDiff = None

    def test_a_full_disk_while_reading_ahead_is_a_write_error_and_leaves_no_temporary(self):
        # Four tables of 2 MB stored uncompressed, on a file system of 1 MB.
        db = harness.temp_database(self, "qk_full", b"".join(
            b"CREATE TABLE t%d (v TEXT); INSERT INTO t%d SELECT REPEAT('x', 10000) FROM seq_1_to_200;" % (i, i)
            for i in range(4)))
        for connections in ("1", "4"):
            for mode in (["-c", "0", "-o", ".", "-n", "full"], ["-z"]):
                with self.subTest(connections=connections, mode=mode):
                    cwd = temp_dir("cwd-")
                    harness.mount_tmpfs(self, cwd, "1m")
                    r = run_quorlin(support.quorlin_args() + ["-k", connections, "-d", db] + mode, cwd=cwd)
                    self.assertEqual(r.returncode, 4, r.describe())
                    noun = b"file" if mode == ["-z"] else b"archive"
                    self.assertTrue(any(m.startswith(b"Not write " + noun) for m in r.console()), r.console())
                    self.assertTrue(all(b"No space left on device" in line for line in r.error_log()
                                        if line.startswith(b"ERROR " + noun.upper())), r.error_log())
                    self.assertEqual(temporaries(cwd), [])
                    self.assertFalse(r.exists("full.zip"))
