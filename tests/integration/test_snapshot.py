"""One consistent snapshot for the whole run: tables agree with each other
while writers keep committing, and a table already backed up is free for
another session's ALTER TABLE while the run goes on."""

import os
import time
import unittest
import zipfile

import harness
from harness import run_quorlin, spawn_quorlin, temp_dir, wait_for
import archive_support as support
import dump_support as ds

TOTAL = 1000000


class ConsistencyTest(unittest.TestCase):
    maxDiff = None

    def test_money_moved_between_tables_during_the_run_adds_up(self):
        # a_accounts is read first, z_ledger last, with slow views between
        # them, so the writer commits many transfers while the run goes on;
        # over four connections z_ledger is only taken once the first slow
        # view is done, long after the snapshots started.
        db = harness.temp_database(self, "qs_bank", (
            b"CREATE TABLE a_accounts (id INT PRIMARY KEY, balance BIGINT) ENGINE=InnoDB;"
            b" INSERT INTO a_accounts VALUES (1, %d), (2, 0);"
            b" CREATE TABLE z_ledger (id INT PRIMARY KEY, balance BIGINT) ENGINE=InnoDB;"
            b" INSERT INTO z_ledger VALUES (1, 0);" % TOTAL) + ds.slow_view_sql(150, b"0.005")
            + b"".join(b"CREATE VIEW m_slow%d AS SELECT seq, SLEEP(0.005) AS z FROM seq_1_to_150;" % i
                       for i in range(1, 5)))
        # An account without RELOAD reads over one connection, in one snapshot.
        harness.mysql(b"DROP USER IF EXISTS 'qs_plain'@'%'; CREATE USER 'qs_plain'@'%' IDENTIFIED BY 'pw';"
                      b" GRANT SELECT, SHOW VIEW ON qs_bank.* TO 'qs_plain'@'%';")
        self.addCleanup(harness.mysql, b"DROP USER IF EXISTS 'qs_plain'@'%';", check=False)
        with ds.Writer(db, b"START TRANSACTION; UPDATE a_accounts SET balance = balance - 1 WHERE id = 1;"
                           b" UPDATE z_ledger SET balance = balance + 1 WHERE id = 1; COMMIT;") as writer:
            results = {}
            for account, connections in ((harness.USER, "1"), (harness.USER, "4"), ("qs_plain", "4")):
                for mode in (["-z"], ["-n", "bank"]):
                    cwd = temp_dir("cwd-")
                    password = "pw" if account == "qs_plain" else harness.PASSWORD
                    r = run_quorlin(support.quorlin_args(user=account, password=password)
                                    + ["-k", connections, "-d", db] + mode, cwd=cwd)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertEqual(r.console()[0].startswith(b"Not synchronize connections: "),
                                     account == "qs_plain", r.console()[0])
                    results[(account, connections, tuple(mode))] = cwd
        self.assertGreater(writer.moved, 20, "the writer did not run alongside")
        for (account, connections, mode), cwd in results.items():
            with self.subTest(account=account, connections=connections, mode=mode):
                if mode == ("-z",):
                    scripts = [(cwd / db.decode() / (t + ".sql")).read_bytes() for t in ("a_accounts", "z_ledger")]
                else:
                    with zipfile.ZipFile(cwd / "bank.zip") as zf:
                        scripts = [zf.read(db.decode() + "/" + t + ".sql") for t in ("a_accounts", "z_ledger")]
                with harness.start_server() as target:
                    for script in scripts:
                        self.assertEqual(ds.feed_client(script, target), (0, b""))
                    (total,), = target.rows(b"SELECT (SELECT SUM(balance) FROM qs_bank.a_accounts)"
                                            b" + (SELECT SUM(balance) FROM qs_bank.z_ledger)")
                    self.assertEqual(int(total), TOTAL)


class MetadataLockTest(unittest.TestCase):
    maxDiff = None

    def test_a_finished_table_can_be_altered_while_the_run_reads_a_later_one(self):
        db = harness.temp_database(self, "qs_alter", b"CREATE TABLE a_done (id INT) ENGINE=InnoDB;"
                                   b" INSERT INTO a_done VALUES (1);" + ds.slow_view_sql(2000, b"0.01"))
        with spawn_quorlin(support.quorlin_args() + ["-z", "-d", db]) as run:
            def reading_slow():
                return harness.rows(b"SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                                    b" WHERE USER = 'bench' AND DB = 'qs_alter' AND INFO LIKE 'SELECT CONCAT(% FROM `slow`'")[0][0] == b"1"
            self.assertTrue(wait_for(reading_slow, timeout=30), "the slow view was never read")
            started = time.monotonic()
            harness.mysql(b"SET SESSION lock_wait_timeout = 10; ALTER TABLE qs_alter.a_done ADD COLUMN v INT;")
            altered_after = time.monotonic() - started
            # The run was still reading the view when the ALTER returned.
            self.assertTrue(reading_slow(), "the run ended before the ALTER was tried")
            run.kill()
        self.assertLess(altered_after, 5)


if __name__ == "__main__":
    unittest.main()
