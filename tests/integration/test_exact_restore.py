"""Scripts restore exactly on servers unlike the source: each is fed to the
stock client in its default mode (no --default-character-set, no
--binary-mode, under LC_ALL=C and a UTF-8 locale) onto a latin1 server in a
daylight-saving zone and onto a UTC server whose sql_mode holds
NO_BACKSLASH_ESCAPES, into a schema created beforehand with its foreign keys,
as the README recommends. Every value must come back: 4-byte characters,
TIMESTAMP instants inside the repeated hour, backslashes, FLOAT bits, values
of every character set, child rows listed before their parents."""

import os
import subprocess
import unittest
import zipfile

import harness
from harness import LOCALES, quote_literal, quote_name, run_quorlin, temp_dir
import dump_support as ds

ZONE = b"Europe/Berlin"
DATABASES = [b"qx_text", b"qx_times", b"qx_keys", b"qx_float", b"qx_sets"]
# Columns compared by what they mean rather than by their text, which a
# session's time zone or FLOAT's six digits would blur.
EXACT_COLUMNS = {
    (b"qx_times", b"ticks"): b"id, UNIX_TIMESTAMP(at), plain",
    (b"qx_float", b"f"): b"id, CAST(v AS DOUBLE), CAST(u AS DOUBLE), CAST(p AS DOUBLE)",
}


def load_zone(server):
    """Give SERVER the zone tables for ZONE and make it the global zone."""
    tz = subprocess.run(["mariadb-tzinfo-to-sql", "/usr/share/zoneinfo/" + ZONE.decode(), ZONE.decode()],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    server.mysql(tz, database="mysql")
    server.mysql(b"SET GLOBAL time_zone = " + quote_literal(ZONE) + b";")


def tables(server, database):
    return [r[0] for r in server.rows(
        b"SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        + quote_literal(database) + b" ORDER BY TABLE_NAME")]


def content(server, database, table):
    columns = EXACT_COLUMNS.get((database, table))
    if columns is None:
        return ds.snapshot(server, database, table)
    return sorted(server.rows(b"SELECT " + columns + b" FROM " + quote_name(database) + b"."
                              + quote_name(table)), key=lambda r: r[0])


def create_schema(source, target, databases):
    """The databases and tables of SOURCE on TARGET, keys included."""
    sql = b"SET foreign_key_checks = 0;\n"
    for database in databases:
        charset, collation = source.rows(
            b"SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA"
            b" WHERE SCHEMA_NAME = " + quote_literal(database))[0]
        sql += (b"DROP DATABASE IF EXISTS " + quote_name(database) + b";\nCREATE DATABASE "
                + quote_name(database) + b" CHARACTER SET " + charset + b" COLLATE " + collation
                + b";\nUSE " + quote_name(database) + b";\n")
        for table in tables(source, database):
            statement = source.rows(b"SHOW CREATE TABLE " + quote_name(database) + b"." + quote_name(table))[0][1]
            sql += statement + b";\n"
    target.mysql(sql, binary_mode=True)


class ExactRestoreTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.source = harness.start_server("--max-allowed-packet=64M")
        load_zone(cls.source)
        harness.load_fixture("exact_fixtures.sql", server=cls.source)
        cls.berlin_latin1 = harness.start_server("--character-set-server=latin1",
                                                 "--collation-server=latin1_swedish_ci",
                                                 "--max-allowed-packet=64M")
        load_zone(cls.berlin_latin1)
        cls.utc_no_escapes = harness.start_server("--default-time-zone=+00:00",
                                                  "--sql-mode=NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES",
                                                  "--max-allowed-packet=64M")

    @classmethod
    def tearDownClass(cls):
        for server in (cls.source, cls.berlin_latin1, cls.utc_no_escapes):
            server.stop()

    def backup(self, mode, locale):
        """(name, script bytes) of every table of DATABASES, in backup order."""
        cwd = temp_dir("cwd-")
        scripts = []
        for database in DATABASES:
            r = run_quorlin(self.source.quorlin_args() + mode + ["-d", database, "-n", "%db%"],
                            cwd=cwd, locale=locale)
            self.assertEqual(r.returncode, 0, r.describe())
            if mode:
                for path in sorted((cwd / os.fsdecode(database)).iterdir()):
                    if not harness.is_manifest(path.name):
                        scripts.append((os.fsencode(path.name), path.read_bytes()))
            else:
                with zipfile.ZipFile(cwd / (os.fsdecode(database) + ".zip")) as zf:
                    scripts += [(i.filename.encode(), zf.read(i)) for i in zf.infolist()
                                if not harness.is_manifest(i.filename)]
        return scripts

    def test_every_value_comes_back_through_the_stock_client_in_its_default_mode(self):
        for mode in ([], ["-z"]):
            for locale in LOCALES:
                scripts = self.backup(mode, locale)
                self.assertEqual(len(scripts), 11)
                for target in (self.berlin_latin1, self.utc_no_escapes):
                    with self.subTest(mode=mode, locale=locale, target=target.port):
                        create_schema(self.source, target, DATABASES)
                        for name, script in scripts:
                            self.assertEqual(ds.feed_client(script, target, locale), (0, b""), name)
                        for database in DATABASES:
                            for table in tables(self.source, database):
                                self.assertEqual(content(target, database, table),
                                                 content(self.source, database, table), (database, table))

    def test_the_repeated_hour_keeps_two_instants_and_the_script_is_in_utc(self):
        script = dict(self.backup(["-z"], "C"))[b"ticks.sql"]
        self.assertIn(b"VALUES ('1','2026-10-25 00:30:00.250000','2026-10-25 02:30:00');", script)
        self.assertIn(b"VALUES ('2','2026-10-25 01:30:00.750000','2026-10-25 02:30:00');", script)
        instants = self.source.rows(b"SELECT UNIX_TIMESTAMP(at) FROM qx_times.ticks WHERE id < 3 ORDER BY id")
        self.assertEqual(int(float(instants[1][0]) - float(instants[0][0])), 3600)

    def test_float_is_written_with_the_digits_that_read_back_the_same_bits(self):
        script = dict(self.backup(["-z"], "C"))[b"f.sql"]
        self.assertIn(b"VALUES ('1','16777216','1','1.25');", script)
        self.assertIn(b"VALUES ('2','0.3333333432674408',", script)
        self.assertIn(b"VALUES ('7',NULL,NULL,NULL);", script)

    def test_a_16_mib_value_of_short_lines_restores_byte_for_byte(self):
        db = harness.temp_database(self, "qx_long", b"CREATE TABLE t (id INT, v LONGTEXT);"
                                   b" INSERT INTO t VALUES (1, REPEAT(CONCAT(REPEAT('x', 254), CHAR(13, 10)), 65536)),"
                                   b" (2, 'after');", server=self.source)
        cwd = temp_dir("cwd-")
        r = run_quorlin(self.source.quorlin_args() + ["-z", "-d", db], cwd=cwd)
        self.assertEqual(r.returncode, 0, r.describe())
        script = (cwd / "qx_long" / "t.sql").read_bytes()
        # One line per row: the value's 131072 line breaks are escapes.
        self.assertEqual(script.count(b"\n"), 6)
        target = self.utc_no_escapes
        target.mysql(b"DROP DATABASE IF EXISTS qx_long;")
        self.assertEqual(ds.feed_client(script, target, extra=["--max-allowed-packet=64M"]), (0, b""))
        digest = b"SELECT id, LENGTH(v), MD5(v) FROM qx_long.t ORDER BY id"
        self.assertEqual(target.rows(digest), self.source.rows(digest))
        self.assertEqual(target.rows(digest)[0][1], b"16777216")
        target.mysql(b"DROP DATABASE qx_long;")


if __name__ == "__main__":
    unittest.main()
