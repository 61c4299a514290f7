"""A restore that waits for a lock another session holds says so and waits
on: the table comes out exact, nothing of it twice."""

import threading
import time
import unittest

import harness
from harness import temp_dir
import restore_support as rs
from restore_support import restore, count


class LockWaitTest(unittest.TestCase):
    maxDiff = None

    def test_a_table_locked_for_8_s_is_told_waited_for_and_restored_exactly(self):
        source = harness.temp_database(self, "qk_locked", b"CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10));"
                                       b" INSERT INTO t SELECT seq, CONCAT('v', seq) FROM seq_1_to_3000;")
        archive = rs.archive_of(source, temp_dir("cwd-"))
        target = harness.shared_server()
        harness.temp_database(self, "qk_locked_into", b"CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10));")
        release = harness.lock_table(self, b"`qk_locked_into`.`t`")
        timer = threading.Timer(8, release)
        self.addCleanup(timer.cancel)
        started = time.monotonic()
        timer.start()
        r = restore(target, [archive, "-i", "qk_locked_into", "-l"])
        took = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertGreaterEqual(took, 8, r.describe())
        self.assertEqual(r.console(), [b"waiting for a lock on qk_locked_into.t"])
        self.assertEqual(r.process_log().count(b"waiting for a lock on qk_locked_into.t"), 1)
        self.assertIn(b"Restored 1 of 1 tables, 3000 rows,", r.stdout)
        self.assertEqual(count(target, b"qk_locked_into", b"t"), 3000)
        self.assertEqual(harness.rows(b"SELECT COUNT(DISTINCT id), SUM(v = CONCAT('v', id)) FROM qk_locked_into.t"),
                         [(b"3000", b"3000")])

    def test_a_global_read_lock_taken_mid_restore_leaves_the_table_exact(self):
        # Two batches of about 600 KiB.
        source = harness.temp_database(self, "qk_global", b"CREATE TABLE t (id INT, v VARCHAR(700));"
                                       b" INSERT INTO t SELECT seq, CONCAT(seq, REPEAT('x', 600)) FROM seq_1_to_2000;")
        archive = rs.archive_of(source, temp_dir("cwd-"))
        target = harness.shared_server()
        # A trigger that takes 1 ms a row holds each batch open for about a
        # second; the key keeps the batches in order on one connection.
        harness.temp_database(self, "qk_global_into", b"CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(700));"
                              b" CREATE TRIGGER slow BEFORE INSERT ON t FOR EACH ROW"
                              b" SET NEW.v = IF(SLEEP(0.001) = 0, NEW.v, NEW.v);")
        running = harness.spawn_quorlin(target.quorlin_args() + ["-r", archive, "-i", "qk_global_into"])
        # Early in the first batch, so that the lock comes while it runs.
        self.assertTrue(harness.wait_for(lambda: harness.rows(
            b"SELECT COUNT(*) FROM information_schema.PROCESSLIST"
            b" WHERE INFO LIKE 'INSERT IGNORE `t` VALUES (''1'',%' AND TIME_MS < 500") == [(b"1",)], timeout=60))
        # The lock waits for the first batch's INSERT, then holds back for 5 s
        # its COMMIT (which the server then rolls back) or the next batch.
        harness.mysql(b"FLUSH TABLES WITH READ LOCK; DO SLEEP(5); UNLOCK TABLES;")
        r = running.wait(timeout=120)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.console(), [b"waiting for a lock on qk_global_into.t"])
        self.assertIn(b"Restored 1 of 1 tables, 2000 rows,", r.stdout)
        self.assertEqual(harness.rows(b"SELECT COUNT(*), COUNT(DISTINCT id), SUM(v = CONCAT(id, REPEAT('x', 600)))"
                                      b" FROM qk_global_into.t"), [(b"2000", b"2000", b"2000")])

if __name__ == "__main__":
    unittest.main()
