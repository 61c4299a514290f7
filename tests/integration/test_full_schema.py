"""A full-schema backup (-x) restores the whole schema exactly: keys,
indexes, foreign keys, checks, defaults, auto-increment counters, character
sets, comments, table options, partitions, engines, system versioning,
views, sequences, triggers, routines and events, besides every row.

The source is a server of its own holding full_schema_fixtures.sql; each
restore goes onto an empty second server, by feeding every script to the
stock client in its default mode and by the tool's restore, and the target
is compared with the source through information_schema (and mysql.proc and
mysql.event for the bodies' own bytes), row by row, and by the sequence's
next value."""

import os
import re
import subprocess
import unittest
import zipfile

import archive_support
import harness
from harness import quote_literal, quote_name, run_quorlin, temp_dir
import dump_support as ds
import restore_support as rs

FIXTURE = "full_schema_fixtures.sql"
FULL = b"qs_full"
GREEK = "qs_ελλάδα".encode()
DATABASES = (FULL, GREEK)

FIRST_LINE = (b"SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0,"
              b" sql_mode=CONCAT(REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES',''),',NO_AUTO_VALUE_ON_ZERO');")
ROUTINES_ENTRY = b"%routines.sql"

# What information_schema (and mysql.proc, mysql.event) must show alike on
# source and target: (category, table, schema column, table column or None,
# columns). Left out, because they describe the moment or the storage and
# not the schema: CREATE_TIME, UPDATE_TIME, CHECK_TIME, CREATED,
# LAST_ALTERED, LAST_EXECUTED, created, modified (times of the load);
# TABLE_ROWS, AVG_ROW_LENGTH, DATA_LENGTH, MAX_DATA_LENGTH, INDEX_LENGTH,
# DATA_FREE, CHECKSUM, CARDINALITY (statistics of the storage, and InnoDB's
# are estimates); MAX_INDEX_LENGTH (the engine's limit); ORIGINATOR and
# originator (the id of the server that ran the CREATE EVENT).
FACTS = [
    ("SCHEMATA", b"information_schema.SCHEMATA", b"SCHEMA_NAME", None,
     [b"SCHEMA_NAME", b"DEFAULT_CHARACTER_SET_NAME", b"DEFAULT_COLLATION_NAME", b"SCHEMA_COMMENT"]),
    ("TABLES", b"information_schema.TABLES", b"TABLE_SCHEMA", b"TABLE_NAME",
     [b"TABLE_SCHEMA", b"TABLE_NAME", b"TABLE_TYPE", b"ENGINE", b"VERSION", b"ROW_FORMAT",
      b"AUTO_INCREMENT", b"TABLE_COLLATION", b"CREATE_OPTIONS", b"TABLE_COMMENT", b"TEMPORARY"]),
    ("COLUMNS", b"information_schema.COLUMNS", b"TABLE_SCHEMA", b"TABLE_NAME",
     [b"TABLE_SCHEMA", b"TABLE_NAME", b"COLUMN_NAME", b"ORDINAL_POSITION", b"COLUMN_DEFAULT",
      b"IS_NULLABLE", b"DATA_TYPE", b"COLUMN_TYPE", b"CHARACTER_MAXIMUM_LENGTH",
      b"NUMERIC_PRECISION", b"NUMERIC_SCALE", b"DATETIME_PRECISION", b"CHARACTER_SET_NAME",
      b"COLLATION_NAME", b"COLUMN_KEY", b"EXTRA", b"COLUMN_COMMENT", b"IS_GENERATED",
      b"GENERATION_EXPRESSION"]),
    ("STATISTICS", b"information_schema.STATISTICS", b"TABLE_SCHEMA", b"TABLE_NAME",
     [b"TABLE_SCHEMA", b"TABLE_NAME", b"NON_UNIQUE", b"INDEX_NAME", b"SEQ_IN_INDEX",
      b"COLUMN_NAME", b"COLLATION", b"SUB_PART", b"PACKED", b"NULLABLE", b"INDEX_TYPE",
      b"COMMENT", b"INDEX_COMMENT", b"IGNORED"]),
    ("TABLE_CONSTRAINTS", b"information_schema.TABLE_CONSTRAINTS", b"CONSTRAINT_SCHEMA", b"TABLE_NAME",
     [b"CONSTRAINT_SCHEMA", b"TABLE_NAME", b"CONSTRAINT_NAME", b"CONSTRAINT_TYPE"]),
    ("KEY_COLUMN_USAGE", b"information_schema.KEY_COLUMN_USAGE", b"TABLE_SCHEMA", b"TABLE_NAME",
     [b"TABLE_SCHEMA", b"TABLE_NAME", b"CONSTRAINT_NAME", b"COLUMN_NAME", b"ORDINAL_POSITION",
      b"POSITION_IN_UNIQUE_CONSTRAINT", b"REFERENCED_TABLE_SCHEMA", b"REFERENCED_TABLE_NAME",
      b"REFERENCED_COLUMN_NAME"]),
    ("REFERENTIAL_CONSTRAINTS", b"information_schema.REFERENTIAL_CONSTRAINTS", b"CONSTRAINT_SCHEMA",
     b"TABLE_NAME",
     [b"CONSTRAINT_SCHEMA", b"TABLE_NAME", b"CONSTRAINT_NAME", b"UNIQUE_CONSTRAINT_NAME",
      b"MATCH_OPTION", b"UPDATE_RULE", b"DELETE_RULE", b"REFERENCED_TABLE_NAME"]),
    ("CHECK_CONSTRAINTS", b"information_schema.CHECK_CONSTRAINTS", b"CONSTRAINT_SCHEMA", b"TABLE_NAME",
     [b"CONSTRAINT_SCHEMA", b"TABLE_NAME", b"CONSTRAINT_NAME", b"LEVEL", b"CHECK_CLAUSE"]),
    ("PARTITIONS", b"information_schema.PARTITIONS", b"TABLE_SCHEMA", b"TABLE_NAME",
     [b"TABLE_SCHEMA", b"TABLE_NAME", b"PARTITION_NAME", b"SUBPARTITION_NAME",
      b"PARTITION_ORDINAL_POSITION", b"SUBPARTITION_ORDINAL_POSITION", b"PARTITION_METHOD",
      b"SUBPARTITION_METHOD", b"PARTITION_EXPRESSION", b"SUBPARTITION_EXPRESSION",
      b"PARTITION_DESCRIPTION", b"PARTITION_COMMENT", b"NODEGROUP", b"TABLESPACE_NAME"]),
    ("VIEWS", b"information_schema.VIEWS", b"TABLE_SCHEMA", b"TABLE_NAME",
     [b"TABLE_SCHEMA", b"TABLE_NAME", b"VIEW_DEFINITION", b"CHECK_OPTION", b"IS_UPDATABLE",
      b"DEFINER", b"SECURITY_TYPE", b"CHARACTER_SET_CLIENT", b"COLLATION_CONNECTION", b"ALGORITHM"]),
    ("TRIGGERS", b"information_schema.TRIGGERS", b"TRIGGER_SCHEMA", b"EVENT_OBJECT_TABLE",
     [b"TRIGGER_SCHEMA", b"EVENT_OBJECT_TABLE", b"TRIGGER_NAME", b"EVENT_MANIPULATION",
      b"ACTION_ORDER", b"ACTION_TIMING", b"ACTION_ORIENTATION", b"ACTION_STATEMENT", b"SQL_MODE",
      b"DEFINER", b"CHARACTER_SET_CLIENT", b"COLLATION_CONNECTION", b"DATABASE_COLLATION"]),
    ("ROUTINES", b"information_schema.ROUTINES", b"ROUTINE_SCHEMA", None,
     [b"ROUTINE_SCHEMA", b"ROUTINE_NAME", b"ROUTINE_TYPE", b"DATA_TYPE", b"CHARACTER_MAXIMUM_LENGTH",
      b"CHARACTER_SET_NAME", b"COLLATION_NAME", b"DTD_IDENTIFIER", b"ROUTINE_BODY",
      b"ROUTINE_DEFINITION", b"PARAMETER_STYLE", b"IS_DETERMINISTIC", b"SQL_DATA_ACCESS",
      b"SECURITY_TYPE", b"SQL_MODE", b"ROUTINE_COMMENT", b"DEFINER", b"CHARACTER_SET_CLIENT",
      b"COLLATION_CONNECTION", b"DATABASE_COLLATION"]),
    ("PARAMETERS", b"information_schema.PARAMETERS", b"SPECIFIC_SCHEMA", None,
     [b"SPECIFIC_SCHEMA", b"SPECIFIC_NAME", b"ROUTINE_TYPE", b"ORDINAL_POSITION", b"PARAMETER_MODE",
      b"PARAMETER_NAME", b"DTD_IDENTIFIER", b"CHARACTER_SET_NAME", b"COLLATION_NAME"]),
    ("EVENTS", b"information_schema.EVENTS", b"EVENT_SCHEMA", None,
     [b"EVENT_SCHEMA", b"EVENT_NAME", b"DEFINER", b"TIME_ZONE", b"EVENT_BODY", b"EVENT_DEFINITION",
      b"EVENT_TYPE", b"EXECUTE_AT", b"INTERVAL_VALUE", b"INTERVAL_FIELD", b"SQL_MODE", b"STARTS",
      b"ENDS", b"STATUS", b"ON_COMPLETION", b"EVENT_COMMENT", b"CHARACTER_SET_CLIENT",
      b"COLLATION_CONNECTION", b"DATABASE_COLLATION"]),
    # The bodies as the client sent them, in their own character set, where
    # information_schema shows them converted.
    ("mysql.proc", b"mysql.proc", b"db", None,
     [b"db", b"name", b"type", b"param_list", b"returns", b"body", b"body_utf8", b"sql_mode",
      b"character_set_client", b"collation_connection", b"db_collation", b"comment"]),
    ("mysql.event", b"mysql.event", b"db", None,
     [b"db", b"name", b"body", b"body_utf8", b"execute_at", b"starts", b"ends", b"time_zone",
      b"character_set_client", b"collation_connection", b"db_collation"]),
]
CATEGORIES = [f[0] for f in FACTS]

# The stock client in its default mode leaves comments out of what it sends
# (the tool's restore keeps them): the one routine whose body holds some.
COMMENTED = b"'p_commented'"
_COMMENT = re.compile(rb"-- [^\n]*|#[^\n]*|/\*.*?\*/", re.S)


def load_fixture(server):
    """The fixture through the stock client with --comments, so that the
    comments inside a body reach the server."""
    proc = subprocess.run([b"mariadb", b"--no-defaults", b"--default-character-set=utf8mb4", b"--comments",
                           b"-S", os.fsencode(server.socket), b"-u", b"root"],
                          input=(harness.FIXTURES / FIXTURE).read_bytes(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if proc.returncode != 0:
        raise AssertionError("fixture did not load: " + proc.stderr.decode(errors="replace"))


def in_databases(column, databases):
    return column + b" IN (" + b",".join(quote_literal(d) for d in databases) + b")"


def facts(server, databases=DATABASES):
    """{category: sorted rows}; every value is QUOTE()d, so NULL (bare) and
    the text 'NULL' (quoted) stay apart, and bytes stay bytes."""
    out = {}
    for name, table, schema_column, _, columns in FACTS:
        out[name] = sorted(server.rows(
            b"SELECT " + b",".join(b"QUOTE(" + c + b")" for c in columns) + b" FROM " + table
            + b" WHERE " + in_databases(schema_column, databases)))
    return out


def only_table(found, database, table):
    """FACTS of one table of DATABASE: what a -t backup of it carries."""
    keep = {}
    for name, _, _, table_column, columns in FACTS:
        if name == "SCHEMATA":
            keep[name] = [r for r in found[name] if r[0] == quote_literal(database)]
        elif table_column is None:
            keep[name] = []
        else:
            at = columns.index(table_column)
            keep[name] = [r for r in found[name]
                          if r[0] == quote_literal(database) and r[at] == quote_literal(table)]
    return keep


def only_database(found, database):
    """FACTS of one of the databases."""
    return {name: [r for r in rows if r[0] == quote_literal(database)] for name, rows in found.items()}


def without_comments(found):
    """FACTS as the stock client restores them: comments gone from the body
    of the commented routine."""
    out = dict(found)
    for name in ("ROUTINES", "mysql.proc"):
        out[name] = sorted(tuple(v and _COMMENT.sub(b"", v) for v in r) if COMMENTED in r else r
                           for r in found[name])
    return out


def differences(expected, actual):
    """Lines naming every row of a category found on one side only."""
    lines = []
    for name in CATEGORIES:
        want, got = expected.get(name, []), actual.get(name, [])
        lines += ["%s - %r" % (name, r) for r in want if r not in got]
        lines += ["%s + %r" % (name, r) for r in got if r not in want]
    return lines


def listed_tables(server, databases=DATABASES):
    """(database, name, type) of every table, view and sequence."""
    return sorted(server.rows(b"SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES"
                              b" WHERE " + in_databases(b"TABLE_SCHEMA", databases)))


def contents(server, tables):
    """{(database, table): rows} for TABLES, views and sequences included."""
    return {(d, t): ds.snapshot(server, d, t) for d, t, _ in tables}


def next_values(server, tables, advance):
    """{(database, sequence): next value}. A NOCACHE sequence's
    next_not_cached_value is the value NEXTVAL would give; ADVANCE takes it
    with NEXTVAL instead (on a target, which no later backup reads)."""
    out = {}
    for d, t, kind in tables:
        if kind == b"SEQUENCE":
            name = quote_name(d) + b"." + quote_name(t)
            sql = b"SELECT NEXTVAL(" + name + b")" if advance else b"SELECT next_not_cached_value FROM " + name
            out[(d, t)] = server.rows(sql)[0][0]
    return out


def drop_databases(server, databases=DATABASES):
    server.mysql(b"".join(b"DROP DATABASE IF EXISTS " + quote_name(d) + b";" for d in databases))


def database_of(name):
    return name.split(b"/", 1)[0]


class FullSchemaTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.source = harness.start_server()
        # Each row the stock client sends commits on its own.
        cls.target = harness.start_server("--innodb-flush-log-at-trx-commit=2")
        load_fixture(cls.source)
        cls.facts = facts(cls.source)
        cls.tables = listed_tables(cls.source)
        cls.rows = contents(cls.source, cls.tables)
        cls.next_values = next_values(cls.source, cls.tables, advance=False)

        # Every database, in archive mode; the fixture's, in file mode.
        cls.archive_dir = temp_dir("cwd-")
        cls.backup(["-x", "-n", "all"], cls.archive_dir, locale="C")
        cls.archive = cls.archive_dir / "all.zip"
        with zipfile.ZipFile(cls.archive) as zf:
            cls.entries = [(archive_support.raw_name(i), zf.read(i)) for i in zf.infolist()
                           if not harness.is_manifest(i.filename)]
        cls.tree = temp_dir("cwd-")
        for database in DATABASES:
            cls.backup(["--full-schema", "-z", "-d", database], cls.tree, locale="C.UTF-8")

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        cls.source.stop()

    @classmethod
    def backup(cls, args, cwd, locale="C.UTF-8"):
        r = run_quorlin(cls.source.quorlin_args() + list(args), cwd=cwd, locale=locale)
        if r.returncode != 0:
            raise AssertionError("backup failed: " + r.describe())
        return r

    def setUp(self):
        drop_databases(self.target)

    # --- what the backup holds ----------------------------------------------

    def fixture_entries(self):
        """(name, script) of the fixture's databases, in archive order."""
        names = {ds.encode_name(d) for d in DATABASES}
        return [(n, s) for n, s in self.entries if database_of(n) in names]

    def test_every_script_reads_as_full_schema_in_the_order_it_restores(self):
        names = [n for n, _ in self.entries]
        for database in DATABASES:
            prefix = ds.encode_name(database) + b"/"
            own = [n[len(prefix):] for n in names if n.startswith(prefix)]
            listing = self.source.rows(b"SHOW FULL TABLES FROM " + quote_name(database))
            tables = [ds.encode_name(t) + b".sql" for t, kind in listing if kind != b"VIEW"]
            views = [ds.encode_name(t) + b".sql" for t, kind in listing if kind == b"VIEW"]
            # Tables in the server's listing order, then the routines (a view
            # may call a function), then the views, each after those it reads.
            with self.subTest(database=database):
                self.assertEqual(own[:len(tables) + 1], tables + [ROUTINES_ENTRY])
                self.assertEqual(sorted(own[len(tables) + 1:]), sorted(views))
        full = [n[len(b"qs_full/"):] for n in names if n.startswith(b"qs_full/")]
        self.assertLess(full.index(b"v_b_base.sql"), full.index(b"v_a_top.sql"))
        # A table named like the routines entry keeps its name apart.
        self.assertIn(GREEK + b"/%25routines.sql", names)
        for name, script in self.fixture_entries():
            with self.subTest(entry=name):
                lines = script.split(b"\r\n")
                self.assertEqual(lines[0], FIRST_LINE)
                self.assertEqual(lines[2], b"USE " + quote_name(database_of(name)) + b";")
        # A table's triggers come after its rows, in the order they fire.
        parent = dict(self.entries)[b"qs_full/b_parent.sql"]
        early, late = (parent.index(b"DROP TRIGGER IF EXISTS `%s`;" % t) for t in (b"tr_z_early", b"tr_a_late"))
        self.assertLess(parent.rindex(b"INSERT IGNORE `b_parent`"), min(early, late))
        self.assertLess(early, late)

    def test_several_connections_and_client_quoting_write_the_same_scripts(self):
        # The fixture's databases only: the system databases change meanwhile.
        before = self.fixture_entries()
        for args in (["-k", "4"], ["-q"]):
            with self.subTest(args=args):
                cwd = temp_dir("cwd-")
                again = []
                for database in DATABASES:
                    self.backup(["-x", "-d", database, "-n", "again"] + args, cwd)
                    with zipfile.ZipFile(cwd / "again.zip") as zf:
                        again += [(archive_support.raw_name(i), zf.read(i)) for i in zf.infolist()
                                  if not harness.is_manifest(i.filename)]
                self.assertEqual([n for n, _ in again], [n for n, _ in before])
                for (name, script), (_, old) in zip(again, before):
                    self.assertEqual(script, old, name)

    def test_verify_accepts_the_archive_and_the_tree(self):
        for path in (self.archive, self.tree):
            with self.subTest(path=path):
                r = rs.verify([path])
                self.assertEqual(r.returncode, 0, r.describe())

    def test_without_the_switch_scripts_hold_names_and_types_as_before(self):
        cwd = temp_dir("cwd-")
        self.backup(["-z", "-d", FULL], cwd)
        script = (cwd / "qs_full" / "b_parent.sql").read_bytes()
        columns = [(c[0], c[1]) for c in ds.columns(self.source, FULL, b"b_parent")]
        self.assertTrue(script.startswith(ds.structure_lines(FULL, b"b_parent", columns)), script[:600])
        self.assertNotIn(b"TRIGGER", script)
        self.assertFalse((cwd / "qs_full" / "%routines.sql").exists())

    # --- restores -----------------------------------------------------------

    def assert_restored(self, expected, tables=None):
        """The target holds the source's schema (EXPECTED facts), rows and
        next sequence values, and no trigger fired during the load."""
        tables = self.tables if tables is None else tables
        self.assertEqual(differences(expected, facts(self.target)), [])
        self.assertEqual(listed_tables(self.target), tables)
        got = contents(self.target, tables)
        for key in sorted(self.rows):
            if key in got:
                self.assertEqual(got[key], self.rows[key], key)
        if (FULL, b"bulk", b"BASE TABLE") in tables:
            self.assertEqual(self.target.rows(b"SELECT COUNT(*) FROM qs_full.bulk WHERE tag = 'fired'"),
                             [(b"0",)])
        want = {k: v for k, v in self.next_values.items() if k in got}
        self.assertEqual(next_values(self.target, tables, advance=True), want)

    def feed_stock(self, scripts, locale):
        for name, script in scripts:
            self.assertEqual(ds.feed_client(script, self.target, locale), (0, b""), name)

    def test_stock_client_restores_the_archive(self):
        self.feed_stock(self.fixture_entries(), "C")
        self.assert_restored(without_comments(self.facts))

    def test_stock_client_restores_the_files_in_backup_order(self):
        # The order of the same backup's archive: views after what they read.
        scripts = []
        for name, _ in self.fixture_entries():
            scripts.append((name, ds.read(self.tree, name)))
            self.assertIsNotNone(scripts[-1][1], name)
        self.assertEqual(sorted(n for n, _ in scripts),
                         sorted(p for p in ds.tree(self.tree) if p.endswith(b".sql")))
        self.feed_stock(scripts, "C.UTF-8")
        self.assert_restored(without_comments(self.facts))

    def test_tool_restores_the_archive_comments_and_all(self):
        for database in DATABASES:
            r = rs.restore(self.target, [self.archive, "-d", database], locale="C")
            self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
        self.assert_restored(self.facts)

    def test_tool_restores_the_file_tree(self):
        # A directory is listed in byte order of names: v_a_top, which reads
        # v_b_base, comes first there, and %routines before every table.
        r = rs.restore(self.target, [self.tree], locale="C.UTF-8")
        self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
        self.assert_restored(self.facts)

    def test_a_second_tool_restore_leaves_the_same_objects(self):
        r = rs.restore(self.target, [self.archive, "-d", FULL], locale="C")
        self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
        # The second load finds the rows with keys there and says so, table
        # by table, as not restored exactly.
        r = rs.restore(self.target, [self.archive, "-d", FULL], locale="C")
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertTrue(r.console(), r.describe())
        for line in r.console():
            self.assertRegex(line, rb"^Not restore exactly qs_full/.*: \d+ rows not inserted \(existing keys\)")
        # The rows of the second load may differ (its triggers fire, a table
        # without keys takes them twice); the objects may not.
        self.assertEqual(differences(only_database(self.facts, FULL), facts(self.target)), [])

    def test_an_account_that_may_not_see_routine_bodies_fails_the_backup(self):
        hosts = (b"'%'", b"'localhost'", b"'127.0.0.1'")
        accounts = b", ".join(b"'qs_reader'@" + h for h in hosts)
        self.source.mysql(b"CREATE USER " + b", ".join(b"'qs_reader'@" + h + b" IDENTIFIED BY 'qs_pw'" for h in hosts)
                          + b"; GRANT SELECT, SHOW VIEW, TRIGGER, EVENT, EXECUTE ON qs_full.* TO " + accounts + b";")
        self.addCleanup(self.source.mysql, b"DROP USER " + accounts + b";")
        cwd = temp_dir("cwd-")
        r = run_quorlin(self.source.quorlin_args("qs_reader", "qs_pw") + ["-x", "-d", FULL, "-n", "r"], cwd=cwd)
        self.assertEqual(r.returncode, 4, r.describe())
        # bench's own procedure is not the reader's either: every routine fails.
        for name in (b"f_delims", b"f_latin", b"f_path", b"p_commented", b"p_fill"):
            self.assertIn(b"Not read routine " + name + b" of database qs_full:"
                          b" the server does not show its definition to this account", r.console())
        self.assertFalse((cwd / "r.zip").exists())
        self.assertTrue((cwd / "r.zip.partial").exists())

    def test_one_table_carries_its_own_schema_and_triggers_only(self):
        cwd = temp_dir("cwd-")
        self.backup(["-x", "-t", "b_parent", "-n", "one"], cwd)
        with zipfile.ZipFile(cwd / "one.zip") as zf:
            entries = [(archive_support.raw_name(i), zf.read(i)) for i in zf.infolist()
                       if not harness.is_manifest(i.filename)]
        self.assertEqual([n for n, _ in entries], [b"qs_full/b_parent.sql"])
        self.assertEqual(entries[0][1], dict(self.entries)[b"qs_full/b_parent.sql"])
        table = [(FULL, b"b_parent", b"BASE TABLE")]
        expected = only_table(self.facts, FULL, b"b_parent")
        for how in ("stock client", "tool"):
            with self.subTest(how=how):
                drop_databases(self.target)
                if how == "tool":
                    r = rs.restore(self.target, [cwd / "one.zip"])
                    self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
                else:
                    self.feed_stock(entries, "C")
                self.assert_restored(expected, table)


if __name__ == "__main__":
    unittest.main()
