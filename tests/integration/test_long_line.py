"""A script holding one 2 GiB line, in an archive and in a directory:
verify and restore find it too long as it streams in, never holding it, and
stay within 64 MiB of peak RSS while the other script is restored. Slow (2 GiB
is inflated or read several times); runs only with QUORLIN_SLOW_TESTS=1
(run_tests.sh --slow)."""

import os
import shutil
import subprocess
import unittest
import zipfile

import harness
import restore_support as rs

DB = b"qr_long"
LINE_BYTES = 2 << 30
RSS_LIMIT_KIB = 64 << 10
CHUNK = b"x" * (8 << 20)
HEAD = (b"SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
        b"sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','');\n"
        b"CREATE DATABASE IF NOT EXISTS `qr_long`;\nUSE `qr_long`;\n")


def head(table):
    return HEAD + b"CREATE TABLE IF NOT EXISTS `%s` (`v` longtext);\n" % table


def write_long_script(out):
    """The script of table `long`: a row, then one insert line of about 2 GiB."""
    out.write(head(b"long") + b"INSERT IGNORE `long` VALUES ('1');\nINSERT IGNORE `long` VALUES ('")
    for _ in range(LINE_BYTES // len(CHUNK)):
        out.write(CHUNK)
    out.write(b"');\n")


def run_measured(args):
    """A run of the binary and its peak RSS in KiB, as /usr/bin/time finds it
    (the test process's own memory would count for a child it forks)."""
    cwd, home = harness.temp_dir("cwd-"), harness.temp_dir("home-")
    measured = cwd / "rss"
    argv = [b"/usr/bin/time", b"-f", b"%M", b"-o", os.fsencode(measured), os.fsencode(harness.BIN)]
    argv += [a if isinstance(a, bytes) else os.fsencode(str(a)) for a in args]
    env = dict(os.environ, HOME=os.fspath(home), LC_ALL="C.UTF-8")
    proc = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    return harness.Result(proc.returncode, proc.stdout, proc.stderr, cwd, home), int(measured.read_text().split()[-1])


@unittest.skipUnless(harness.SLOW, "slow: set QUORLIN_SLOW_TESTS=1 (run_tests.sh --slow)")
class LongLineTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.dir = harness.temp_dir("long-")
        if shutil.disk_usage(cls.dir).free < 8 << 30:
            raise unittest.SkipTest("needs 8 GB of free disk")
        cls.archive = cls.dir / "long.zip"
        with zipfile.ZipFile(cls.archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            with z.open("qr_long/long.sql", "w", force_zip64=True) as entry:
                write_long_script(entry)
            z.writestr("qr_long/short.sql", head(b"short") + b"INSERT IGNORE `short` VALUES ('1');\n")
        cls.tree = cls.dir / "tree"
        os.makedirs(cls.tree / "qr_long")
        with open(cls.tree / "qr_long" / "long.sql", "wb") as f:
            write_long_script(f)
        (cls.tree / "qr_long" / "short.sql").write_bytes(
            head(b"short") + b"INSERT IGNORE `short` VALUES ('1');\n")
        cls.target = harness.shared_server()
        cls.packet = int(harness.rows(b"SELECT @@max_allowed_packet", server=cls.target)[0][0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)
        cls.target.mysql(b"DROP DATABASE IF EXISTS qr_long")

    def check_rss(self, kind, rss):
        # The sanitizers' shadow memory is no memory of the tool's.
        if not harness.SANITIZED:
            self.assertLess(rss, RSS_LIMIT_KIB, "%s: peak RSS %d KiB" % (kind, rss))

    def sources(self):
        return (("archive", self.archive), ("directory", self.tree))

    def test_verify_finds_the_line_too_long_with_flat_memory(self):
        for kind, path in self.sources():
            with self.subTest(kind):
                r, rss = run_measured(["-v", path])
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertIn(b"Not verify qr_long/long.sql line 6: statement longer than 1073741824 bytes,"
                              b" the most any server's max_allowed_packet takes", r.console())
                self.check_rss(kind, rss)
                print("\nverify %s: peak RSS %.1f MiB" % (kind, rss / 1024.0))

    def test_restore_refuses_the_script_sends_none_of_it_and_restores_the_other(self):
        for kind, path in self.sources():
            with self.subTest(kind):
                self.target.mysql(b"DROP DATABASE IF EXISTS qr_long")
                r, rss = run_measured(self.target.quorlin_args(harness.USER, harness.PASSWORD) + ["-r", path])
                self.assertEqual(r.returncode, 4, r.describe())
                limit = self.packet - 1024
                self.assertIn(b"Not restore qr_long/long.sql line 6: statement longer than %d bytes, the most the"
                              b" target's max_allowed_packet of %d takes" % (limit, self.packet), r.console())
                tables = [t for t, in harness.rows(b"SHOW TABLES FROM qr_long", server=self.target)]
                self.assertEqual(tables, [b"short"])
                self.assertEqual(rs.count(self.target, DB, b"short"), 1)
                self.check_rss(kind, rss)
                print("\nrestore %s: peak RSS %.1f MiB" % (kind, rss / 1024.0))


if __name__ == "__main__":
    unittest.main()
