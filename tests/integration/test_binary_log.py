"""A backup only reads: on a server that writes a binary log it leaves the
log's position and the GTID position as they were, over one connection or
several, with the full schema, and when a table fails."""

import unittest

import harness
from harness import run_quorlin, temp_dir
import archive_support as support


def binlog_state(server):
    """(file, position, @@gtid_binlog_pos) of the server's binary log."""
    (name, position, *_), = server.rows(b"SHOW MASTER STATUS")
    (gtid,), = server.rows(b"SELECT @@gtid_binlog_pos")
    return name, int(position), gtid


class NothingLoggedTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # A small packet limit makes a value too long to render: a table
        # that fails while its connection stays up.
        cls.server = harness.start_server("--log-bin=binlog", "--server-id=7", "--max-allowed-packet=1M")
        cls.server.mysql(b"""
            CREATE DATABASE qb_src;
            USE qb_src;
            CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB;
            INSERT INTO a VALUES (1, 'one'), (2, 'two');
            CREATE TABLE b (id INT PRIMARY KEY) ENGINE=InnoDB;
            INSERT INTO b SELECT seq FROM seq_1_to_100;
            CREATE TABLE c (id INT PRIMARY KEY) ENGINE=MyISAM;
            INSERT INTO c VALUES (1);
            CREATE VIEW v AS SELECT id FROM a;
            CREATE PROCEDURE p() SELECT 1;
            CREATE TABLE d (id INT PRIMARY KEY, v LONGTEXT) ENGINE=InnoDB;
            INSERT INTO d VALUES (1, 'x');
            CREATE DATABASE qb_fail;
            CREATE TABLE qb_fail.big (id INT PRIMARY KEY, v LONGTEXT) ENGINE=InnoDB;
            INSERT INTO qb_fail.big VALUES (1, 'a'), (2, REPEAT('''', 600000)), (3, 'c');
            CREATE TABLE qb_fail.z (id INT PRIMARY KEY) ENGINE=InnoDB;
            INSERT INTO qb_fail.z VALUES (1);
            """)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_backup_leaves_the_binary_log_as_it_was(self):
        before = binlog_state(self.server)
        self.assertNotEqual(before[2], b"", "the fixture should have taken GTIDs")
        # (what, arguments, exit status)
        cases = [
            ("one connection", ["-d", "qb_src", "-k", "1"], 0),
            ("four connections", ["-d", "qb_src", "-k", "4"], 0),
            ("full schema", ["-d", "qb_src", "-x", "-k", "2"], 0),
            ("file mode, every database", ["-z", "-k", "3"], 4),
            ("a failing table", ["-d", "qb_fail", "-k", "1"], 4),
            ("a failing table, several connections", ["-d", "qb_fail", "-k", "2", "-z"], 4),
        ]
        for what, args, status in cases:
            with self.subTest(what):
                r = run_quorlin(support.quorlin_args(self.server) + args, cwd=temp_dir("cwd-"))
                self.assertEqual(r.returncode, status, r.describe())
                self.assertEqual(binlog_state(self.server), before)


if __name__ == "__main__":
    unittest.main()
