"""Client quoting (-q) writes the scripts the server's own rendering writes,
byte for byte. The server is the oracle: every database of every fixture
(tests/fixtures/*.sql, quoting_fixtures.sql with every column type and every
byte value among them) is backed up with and without -q, in archive mode and
in file mode, under LC_ALL=C and a UTF-8 locale, and the scripts must be
equal. A value longer than the source server's max_allowed_packet, which the
server cannot render, is written with -q and restored byte for byte by the
stock client."""

import hashlib
import os
import unittest
import zipfile

import harness
from harness import LOCALES, quote_literal, run_quorlin, temp_dir
import dump_support as ds

SYSTEM_DATABASES = {b"information_schema", b"mysql", b"performance_schema", b"sys"}
TYPES = b"qq_types"
ORACLE = b"'qq_oracle'@'%'"


def databases(server):
    return {r[0] for r in server.rows(b"SHOW DATABASES")}


def first_difference(a, b):
    """The first line where two scripts differ, for a readable failure."""
    for number, (x, y) in enumerate(zip(a.split(b"\n"), b.split(b"\n")), 1):
        if x != y:
            return "line %d:\n  %r\n  %r" % (number, x[:300], y[:300])
    return "one script is a prefix of the other (%d and %d bytes)" % (len(a), len(b))


class SameBytesAsTheServerTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.server = harness.start_server()
        before = databases(cls.server)
        fixtures = sorted(p.name for p in harness.FIXTURES.glob("*.sql"))
        for name in fixtures:
            harness.load_fixture(name, server=cls.server)
        cls.databases = sorted(databases(cls.server) - before - SYSTEM_DATABASES)
        cls.folders = {ds.encode_name(d) for d in cls.databases}
        # An account that sees the fixture databases (and information_schema)
        # only: the system databases' hundreds of tables would triple the time
        # of every run.
        grants = b"".join(b"GRANT SELECT, SHOW VIEW ON " + harness.quote_name(d) + b".* TO " + ORACLE + b";\n"
                          for d in cls.databases)
        cls.server.mysql(b"CREATE USER " + ORACLE + b" IDENTIFIED BY 'qq_oracle_pw';\n"
                         b"GRANT PROCESS ON *.* TO " + ORACLE + b";\n" + grants)
        cls.paths = sorted(ds.script_path(d, t) for d in cls.databases for t in ds.tables(cls.server, d))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def backup(self, mode, locale, quoting, extra=()):
        """{path: script} of every fixture table after one run over every
        database, and the process log."""
        args = self.server.quorlin_args("qq_oracle", "qq_oracle_pw") + ["-l"] + (["-q"] if quoting else []) + list(extra)
        args += ["-z"] if mode == "file" else ["-n", "backup"]
        r = run_quorlin(args, locale=locale)
        self.assertEqual((r.returncode, r.error_log()), (0, []), r.describe())
        scripts = {}
        if mode == "file":
            for path in r.files():
                if path.split(b"/")[0] in self.folders and path.endswith(b".sql"):
                    scripts[path] = r.read(os.fsdecode(path))
        else:
            with zipfile.ZipFile(r.cwd / "backup.zip") as archive:
                for info in archive.infolist():
                    name = info.filename.encode("utf-8")
                    if name.split(b"/")[0] in self.folders and not harness.is_manifest(name):
                        scripts[name] = archive.read(info)
        return scripts, r.process_log()

    def assertSameScripts(self, quoted, composed):
        self.assertEqual(sorted(quoted), sorted(composed))
        for path, script in composed.items():
            if quoted[path] != script:
                self.fail("%r differs at %s" % (path, first_difference(quoted[path], script)))

    def test_every_fixture_table_in_both_modes_and_both_locales(self):
        self.assertIn(TYPES, self.databases)
        for mode in ("archive", "file"):
            for locale in LOCALES:
                with self.subTest(mode=mode, locale=locale):
                    composed, composed_log = self.backup(mode, locale, quoting=False)
                    quoted, quoted_log = self.backup(mode, locale, quoting=True)
                    # A guard against comparing nothing: every fixture table.
                    self.assertEqual(sorted(composed), self.paths)
                    self.assertIn(TYPES + b"/every_byte.sql", composed)
                    self.assertSameScripts(quoted, composed)
                    # The process log shows the query that was run.
                    select = (b"EXECUTE QUERY:\t SELECT `d10`,`d`,`dmax`,`du`,CAST(`f` AS DOUBLE),"
                              b"CAST(`f73` AS DOUBLE),CAST(`fu` AS DOUBLE),`db`,`d124`,`dbu` FROM `reals`")
                    self.assertIn(select, quoted_log)
                    self.assertNotIn(select, composed_log)
                    self.assertTrue(any(b"QUOTE(CAST(`f` AS DOUBLE))" in line for line in composed_log))
                    self.assertFalse(any(b"QUOTE(" in line for line in quoted_log))

    def test_char_values_padded_by_the_servers_sql_mode(self):
        # The session keeps the server's sql_mode, which may pad CHAR values
        # to their full length in plain selects and conversions alike.
        self.server.mysql(b"SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',PAD_CHAR_TO_FULL_LENGTH');")
        try:
            composed, _ = self.backup("file", "C.UTF-8", False, ["-d", TYPES])
            quoted, _ = self.backup("file", "C.UTF-8", True, ["-d", TYPES])
        finally:
            self.server.mysql(b"SET GLOBAL sql_mode = REPLACE(@@GLOBAL.sql_mode, 'PAD_CHAR_TO_FULL_LENGTH', '');")
        self.assertIn(b"INSERT IGNORE `texts` VALUES ('a         '", composed[TYPES + b"/texts.sql"])
        self.assertSameScripts(quoted, composed)


class ValueOverMaxAllowedPacketTest(unittest.TestCase):
    """The source server's max_allowed_packet is 1 MiB: QUOTE() of a longer
    value gives NULL, a plain select sends it whole."""
    maxDiff = None
    DB = b"qq_big"
    UNIT = b"it's \\ \"q\" \0 \x1a \r\n \n\r \\n \xc3\xa9 \xf0\x9f\x98\x80 ;"

    @classmethod
    def setUpClass(cls):
        cls.source = harness.start_server("--max-allowed-packet=1M")

    @classmethod
    def tearDownClass(cls):
        cls.source.stop()

    def fill(self, size):
        """qq_big.big on the source: one row whose blob and text hold SIZE
        bytes of the quotes, backslashes, NUL, Control-Z, CR and LF of UNIT.
        Loaded from a file: no statement could carry it past the limit."""
        value = self.UNIT * -(-size // len(self.UNIT))
        path = temp_dir("value-") / "value.bin"
        path.write_bytes(value)
        harness.temp_database(self, self.DB, b"CREATE TABLE big (id INT, b LONGBLOB, t LONGTEXT);\n"
                              b"LOAD DATA INFILE " + quote_literal(os.fsencode(path)) + b" INTO TABLE big"
                              b" FIELDS TERMINATED BY '<end of field>' ESCAPED BY ''"
                              b" LINES TERMINATED BY '<end of line>' (b) SET id = 1, t = b;",
                              server=self.source)
        self.assertEqual(self.source.rows(b"SELECT LENGTH(b), LENGTH(t) FROM qq_big.big"),
                         [(b"%d" % len(value), b"%d" % len(value))])
        return value

    def check_written_and_restored(self, size, target):
        value = self.fill(size)
        r = ds.dump(["-q", "-d", self.DB], server=self.source)
        self.assertEqual(r.returncode, 0, r.describe())
        script = r.read("qq_big/big.sql")
        escaped = value
        for byte, escape in ((b"\\", b"\\\\"), (b"'", b"\\'"), (b"\0", b"\\0"), (b"\x1a", b"\\Z"),
                             (b"\r", b"\\r"), (b"\n", b"\\n")):
            escaped = escaped.replace(byte, escape)
        expected = ds.structure_lines(self.DB, b"big", [(b"id", b"int(11)"), (b"b", b"longblob"),
                                                        (b"t", b"longtext")])
        expected += b"INSERT IGNORE `big` VALUES ('1','" + escaped + b"','" + escaped + b"');\n"
        self.assertTrue(script == expected, "the script differs: %s" % first_difference(script, expected))

        harness.temp_database(self, self.DB, server=target)
        status, errors = ds.feed_client(script, target, extra=["--max-allowed-packet=1G"])
        self.assertEqual((status, errors), (0, b""))
        digest = hashlib.md5(value).hexdigest().encode()
        self.assertEqual(target.rows(b"SELECT id, LENGTH(b), MD5(b), LENGTH(t), MD5(t) FROM qq_big.big"),
                         [(b"1", b"%d" % len(value), digest, b"%d" % len(value), digest)])

    def test_a_value_over_the_limit_is_written_and_restored(self):
        # The shared server takes statements of 16 MiB.
        self.check_written_and_restored(3 << 20, harness.shared_server())
        # The server's own rendering cannot do it.
        r = ds.dump(["-d", self.DB], server=self.source)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertIn(b"Not render row 1 of table big, value longer than max_allowed_packet", r.console())

    @unittest.skipUnless(harness.SLOW, "slow: set QUORLIN_SLOW_TESTS=1 (run_tests.sh --slow)")
    def test_a_value_of_64_mib_is_written_and_restored(self):
        with harness.start_server("--max-allowed-packet=1G") as target:
            self.check_written_and_restored(64 << 20, target)


if __name__ == "__main__":
    unittest.main()
