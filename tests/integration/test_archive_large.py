"""One archive entry larger than 4 GiB: the sizes no longer fit the plain
zip fields, and a reader must still find every byte. Slow (a 4.6 GB table
is built, dumped and read back twice); runs only with QUORLIN_SLOW_TESTS=1
(run_tests.sh --slow)."""

import os
import shutil
import time
import unittest
import zipfile

import harness
import dump_support as ds
from harness import run_quorlin
import archive_support as support

DB = b"qa_large"
ROWS = 4400
VALUE_SIZE = 1 << 20
FOUR_GIB = 1 << 32
FREE_NEEDED = 20 << 30   # the table, the archive and room to spare


def value(row_id):
    return bytes([65 + row_id % 26]) * VALUE_SIZE


def row_line(row_id):
    return b"INSERT IGNORE `big` VALUES ('%d','" % row_id + value(row_id) + b"');\r\n"


@unittest.skipUnless(harness.SLOW, "slow: set QUORLIN_SLOW_TESTS=1 (run_tests.sh --slow)")
class EntryOver4GiBTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.cwd = harness.temp_dir("large-")
        server_dir = harness.shared_server().dir
        free = min(shutil.disk_usage(self.cwd).free, shutil.disk_usage(server_dir).free)
        if free < FREE_NEEDED:
            self.skipTest("needs 20 GB free for the large table and its archive, have %.1f GB"
                          % (free / 1e9))
        started = time.monotonic()
        harness.temp_database(self, DB, b"CREATE TABLE big (id INT, v LONGTEXT);\n"
                              b"INSERT INTO big SELECT seq, REPEAT(CHAR(65 + seq %% 26), %d)"
                              b" FROM seq_1_to_%d;" % (VALUE_SIZE, ROWS))
        self.fill_seconds = time.monotonic() - started

    def test_entry_over_4_gib_passes_both_readers(self):
        header = (ds.PREAMBLE + b"\r\nCREATE DATABASE IF NOT EXISTS `qa_large`;\r\nUSE `qa_large`;\r\n"
                  b"CREATE TABLE IF NOT EXISTS `big` (`id` int(11),`v` longtext);\r\n")
        expected_size = len(header) + sum(len(b"INSERT IGNORE `big` VALUES ('%d','');\r\n" % i)
                                          + VALUE_SIZE for i in range(1, ROWS + 1))
        self.assertGreater(expected_size, FOUR_GIB + (256 << 20))
        # Stored, and deflated on the default number of compression threads.
        for level, method in (("0", zipfile.ZIP_STORED), ("1", zipfile.ZIP_DEFLATED)):
            with self.subTest(level=level):
                self.check_level(level, method, header, expected_size)

    def check_level(self, level, method, header, expected_size):
        started = time.monotonic()
        r = run_quorlin(support.quorlin_args() + ["-d", DB, "-c", level, "-n", "large"],
                        cwd=self.cwd, timeout=3600)
        dump_seconds = time.monotonic() - started
        path = self.cwd / "large.zip"
        try:
            self.assertEqual(r.returncode, 0, r.describe())
            self.assertEqual(sorted(os.listdir(self.cwd)), ["large.zip"])

            started = time.monotonic()
            code, out = support.unzip("-t", path)
            self.assertEqual(code, 0, out)
            self.assertIn(b"No errors detected", out)
            verified = run_quorlin(["-v", path], timeout=3600)
            self.assertEqual((verified.returncode, verified.stdout.split(b"\n")[0]),
                             (0, b"qa_large/big.sql: %d rows, %d bytes" % (ROWS, expected_size)),
                             verified.describe())

            with zipfile.ZipFile(path) as zf:
                (info,) = zf.infolist()
                self.assertEqual(info.filename, "qa_large/big.sql")
                self.assertEqual(info.compress_type, method)
                self.assertEqual(info.file_size, expected_size)
                self.assertIsNone(zf.testzip())
                # The CRC says the bytes are the ones written; this says they
                # are the table's.
                seen = set()
                with zf.open(info) as entry:
                    self.assertEqual(entry.read(len(header)), header)
                    for line in entry:
                        row_id = int(line[len(b"INSERT IGNORE `big` VALUES ('"):line.index(b"','")])
                        self.assertEqual(line, row_line(row_id), "row %d" % row_id)
                        seen.add(row_id)
                self.assertEqual(seen, set(range(1, ROWS + 1)))
            read_seconds = time.monotonic() - started
            self.assertIn(support.ZIP64_EXTRA, support.local_extra_ids(path, info))
            print("\n  level %s: entry of %d bytes, archive of %d bytes; table built in %.0f s,"
                  " dumped in %.0f s, read back in %.0f s"
                  % (level, expected_size, path.stat().st_size, self.fill_seconds, dump_seconds,
                     read_seconds))
        finally:
            if path.exists():
                path.unlink()

if __name__ == "__main__":
    unittest.main()
