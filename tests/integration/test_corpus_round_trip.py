"""Definitions nobody on this project wrote, round-tripped: the tables,
views, routines, triggers, events and sequences of MariaDB's own regression
tests (see corpus_statements.py), a few generated rows in every table, backed
up with -x (and -x -q -k 4) and restored by the tool and by the stock client
onto a second server. Every definition (SHOW CREATE, information_schema) and
every row must come back as the source has it, but for the differences the
server itself makes, which KNOWN lists by name: a new difference fails, and
so does a listed one that no longer happens.

Slow (a few minutes): runs with QUORLIN_SLOW_TESTS=1 (run_tests.sh --slow).
QUORLIN_CORPUS_EVERY picks the share of the suite's files (default 40)."""

import os
import subprocess
import unittest
import zipfile

import archive_support
import corpus_statements as cs
import harness
from harness import quote_name, run_quorlin, temp_dir
import dump_support as ds
import restore_support as rs
import test_full_schema as fs

EVERY = int(os.environ.get("QUORLIN_CORPUS_EVERY", "40"))
PREFIX = b"qc_"
ROWS = 3  # generated per table

# Differences the server makes on its own, by name: (test file, object,
# what, restores) -> why. "what" is an information_schema category, "SHOW
# CREATE ...", "rows", "restore" (a script that failed) or "*" (every
# category: the object does not come back at all); "restores" names the
# restores it happens in, "tool", "stock" or both.
BOTH = ("tool", "stock")
VIEW_TEXT = "the server writes a view's text anew when it creates it: a join gets parentheses"
ARIA_OPTIONS = ("information_schema shows page_checksum=1 for an Aria table created from its own"
                " SHOW CREATE TABLE, which does not name the option (the source never had it set)")
BROKEN_MERGE = ("a MERGE table over tables the server cannot open as its union: not even SHOW COLUMNS"
                " reads it, so the backup fails it, as it should")
KNOWN = {
    ("main/derived_cond_pushdown.test", "v1", "VIEWS", BOTH): VIEW_TEXT,
    ("main/derived_cond_pushdown.test", "v2", "VIEWS", BOTH): VIEW_TEXT,
    ("main/derived_cond_pushdown.test", "t1", "TABLES", BOTH): ARIA_OPTIONS,
    ("main/derived_cond_pushdown.test", "t2", "TABLES", BOTH): ARIA_OPTIONS,
    ("main/merge_mmap.test", "m1", "*", BOTH): BROKEN_MERGE,
    ("main/merge_mmap.test", "m2", "*", BOTH): BROKEN_MERGE,
    ("main/statistics_upgrade.test", "t3", "TABLES", BOTH): ARIA_OPTIONS,
    ("main/subselect_sj.test", "t1", "TABLES", BOTH): ARIA_OPTIONS,
    ("main/subselect_sj.test", "t2", "TABLES", BOTH): ARIA_OPTIONS,
    ("main/subselect_sj.test", "t3", "TABLES", BOTH): ARIA_OPTIONS,
    ("main/subselect_sj.test", "t4", "TABLES", BOTH): ARIA_OPTIONS,
    ("main/type_enum.test", "t1", "rows", BOTH): (
        "an ENUM member holding the byte 0xFF, which is no UTF-8: the server took it as sent, and its own"
        " SHOW CREATE TABLE shows it as '?', so the restored member (and the row that has it) is '?'"),
    ("suite/maria/aria_log_dir_path.test", "t1", "TABLES", BOTH): ARIA_OPTIONS,
    ("suite/maria/maria-recovery.test", "t1", "TABLES", BOTH): ARIA_OPTIONS,
    ("suite/maria/maria-recovery.test", "t2", "TABLES", BOTH): ARIA_OPTIONS,
    ("suite/s3/partition.test", "t_part", "TABLES", BOTH): ARIA_OPTIONS,
}


def client(server, sql, *options):
    """SQL through the stock client in batch mode, going on after errors:
    its rows (as harness.rows reads them) and its standard error."""
    proc = subprocess.run([b"mariadb", b"--no-defaults", b"--default-character-set=utf8mb4", b"--batch",
                           b"--skip-column-names", b"--force", b"-S", os.fsencode(server.socket), b"-u", b"root",
                           *options], input=sql, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    return harness.batch_rows(proc.stdout), proc.stderr


def delimited(statement):
    """STATEMENT between DELIMITER lines, its delimiter on a line of its own."""
    delimiter = next(d for d in (b";;", b"$$", b"//", b"@@@", b"%%%%") if d not in statement)
    return b"DELIMITER " + delimiter + b"\n" + statement + b"\n" + delimiter + b"\nDELIMITER ;\n"


# The server's "already exists" errors: a test made the object before and
# dropped it since (drops are not in the corpus).
_EXISTS = (b"ERROR 1050 ", b"ERROR 1304 ", b"ERROR 1359 ", b"ERROR 1537 ")


def load_corpus(server, files):
    """Each test file's statements, one client run each, into databases of
    the file's own: a statement whose object exists already starts the
    file's next database, as the test had dropped the first. {database: file}."""
    databases = {}
    for n, (path, statements) in enumerate(files):
        generation = 0
        database = None
        for statement in statements:
            for attempt in range(2):
                if database is None or attempt:
                    generation += 1
                    database = PREFIX + b"%03d_%d" % (n, generation)
                    databases[database] = path
                    client(server, b"CREATE DATABASE " + database + b";")
                # --comments: a body keeps its comments, as the test wrote it.
                _, error = client(server, b"SET SESSION max_statement_time=10;\n" + delimited(statement),
                                  b"--comments", b"--database=" + database)
                if not any(code in error for code in _EXISTS):
                    break
    # A database where every statement failed holds nothing to back up.
    holding = {d for d, _, _ in objects(server, list(databases))}
    empty = [d for d in databases if d not in holding]
    client(server, b"".join(b"DROP DATABASE " + d + b";\n" for d in empty))
    return {d: path for d, path in databases.items() if d in holding}


# A value for row i of a column, by its data type; None: leave the column to its default.
def _value(data_type, i):
    t = data_type.lower()
    if t in (b"tinyint", b"smallint", b"mediumint", b"int", b"bigint", b"bit", b"year"):
        return b"%d" % (i if t != b"year" else 2000 + i)
    if t in (b"decimal", b"float", b"double"):
        return b"%d.5" % i
    if t == b"longtext":
        # A JSON column is a longtext that must hold JSON: a JSON string is both.
        return b"'\"%s\xc3\xa4%d\"'" % (b"abc"[i - 1:i], i)
    if t in (b"char", b"varchar", b"tinytext", b"text", b"mediumtext"):
        return b"'%s\xc3\xa4%d'" % (b"abc"[i - 1:i], i)
    if t in (b"binary", b"varbinary", b"tinyblob", b"blob", b"mediumblob", b"longblob"):
        return b"X'%02X00FF'" % i
    if t in (b"enum", b"set"):
        return b"%d" % i
    if t == b"date":
        return b"'2001-02-0%d'" % i
    if t in (b"datetime", b"timestamp"):
        return b"'2001-02-0%d 10:11:12.345678'" % i
    if t == b"time":
        return b"'10:11:0%d.5'" % i
    shapes = {b"point": b"POINT(%d %d)", b"geometry": b"POINT(%d %d)", b"linestring": b"LINESTRING(0 0,%d %d)",
              b"polygon": b"POLYGON((0 0,%d 0,%d %d,0 0))", b"multipoint": b"MULTIPOINT(%d %d)",
              b"multilinestring": b"MULTILINESTRING((0 0,%d %d))",
              b"multipolygon": b"MULTIPOLYGON(((0 0,%d 0,%d %d,0 0)))",
              b"geometrycollection": b"GEOMETRYCOLLECTION(POINT(%d %d))"}
    if t in shapes:
        text = shapes[t].replace(b"%d", b"%d" % i)
        return b"ST_GeomFromText('" + text + b"')"
    if t == b"inet6":
        return b"'::%d'" % i
    if t == b"inet4":
        return b"'10.0.0.%d'" % i
    if t == b"uuid":
        return b"'00000000-0000-0000-0000-00000000000%d'" % i
    return None


def generate_rows(server, databases):
    """ROWS rows into every base table of DATABASES, one insert each, in a
    lenient session (a value that does not fit is cut, not refused)."""
    columns = {}
    for schema, table, column, data_type in server.rows(
            b"SELECT c.TABLE_SCHEMA, c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE"
            b" FROM information_schema.COLUMNS c JOIN information_schema.TABLES t"
            b" ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME"
            b" WHERE t.TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') AND c.IS_GENERATED = 'NEVER'"
            b" AND " + fs.in_databases(b"c.TABLE_SCHEMA", databases)
            + b" ORDER BY c.TABLE_SCHEMA, c.TABLE_NAME, c.ORDINAL_POSITION"):
        columns.setdefault((schema, table), []).append((column, data_type))
    sql = b"SET SESSION sql_mode='', foreign_key_checks=0, max_statement_time=10;\n"
    for (schema, table), listed in sorted(columns.items()):
        named = [(c, d) for c, d in listed if _value(d, 1) is not None]
        if not named:
            continue
        rows = [b"(" + b",".join(_value(d, i) for _, d in named) + b")" for i in range(1, ROWS + 1)]
        sql += (b"INSERT IGNORE INTO " + quote_name(schema) + b"." + quote_name(table) + b" ("
                + b",".join(quote_name(c) for c, _ in named) + b") VALUES " + b",".join(rows) + b";\n")
    client(server, sql)


# SHOW CREATE for each kind of object, and how many of its fields count (a
# trigger's creation time is the load's).
SHOWN = {b"BASE TABLE": (b"TABLE", 2), b"SYSTEM VERSIONED": (b"TABLE", 2), b"VIEW": (b"VIEW", 4),
         b"SEQUENCE": (b"SEQUENCE", 2), b"PROCEDURE": (b"PROCEDURE", 6), b"FUNCTION": (b"FUNCTION", 6),
         b"PACKAGE": (b"PACKAGE", 6), b"PACKAGE BODY": (b"PACKAGE BODY", 6), b"TRIGGER": (b"TRIGGER", 6),
         b"EVENT": (b"EVENT", 7)}


def objects(server, databases):
    """(database, kind, name) of every object of DATABASES."""
    def of(kind, schema, name, table):
        return (b"SELECT " + schema + b", " + kind + b", " + name + b" FROM information_schema." + table
                + b" WHERE " + fs.in_databases(schema, databases))
    return sorted(server.rows(b" UNION ALL ".join([
        of(b"TABLE_TYPE", b"TABLE_SCHEMA", b"TABLE_NAME", b"TABLES"),
        of(b"ROUTINE_TYPE", b"ROUTINE_SCHEMA", b"ROUTINE_NAME", b"ROUTINES"),
        of(b"'TRIGGER'", b"TRIGGER_SCHEMA", b"TRIGGER_NAME", b"TRIGGERS"),
        of(b"'EVENT'", b"EVENT_SCHEMA", b"EVENT_NAME", b"EVENTS")])))


def marked(server, queries):
    """{key: rows} for [(key, query)], all through one client: each query's
    rows follow a marker row of its own."""
    sql = b""
    for n, (_, query) in enumerate(queries):
        sql += b"SELECT 'qc-marker %d';\n" % n + query + b";\n"
    found, _ = client(server, sql)
    out, current = {}, None
    for row in found:
        if len(row) == 1 and row[0] is not None and row[0].startswith(b"qc-marker "):
            current = queries[int(row[0].split()[1])][0]
            out[current] = []
        elif current is not None:
            out[current].append(row)
    return out


def state(server, databases):
    """Everything compared: {(database, object, what): rows}."""
    shows, selects, kept = [], [], {}
    for database, kind, name in objects(server, databases):
        qualified = quote_name(database) + b"." + quote_name(name)
        if kind in SHOWN:
            shown, fields = SHOWN[kind]
            key = (database, name, "SHOW CREATE " + shown.decode())
            kept[key] = fields
            shows.append((key, b"SHOW CREATE " + shown + b" " + qualified))
        if kind in (b"BASE TABLE", b"SYSTEM VERSIONED"):
            selects.append(((database, name, "rows"), b"SELECT * FROM " + qualified))
    out = {key: [r[:kept[key]] for r in rows] for key, rows in marked(server, shows).items()}
    for key, rows in marked(server, selects).items():
        out[key] = sorted(rows, key=lambda r: [b"" if v is None else v for v in r])
    for name, rows in fs.facts(server, databases).items():
        _, _, _, table_column, columns = next(f for f in fs.FACTS if f[0] == name)
        for row in rows:
            # Each fact under its object: the table's, the routine's or
            # event's (second column), or the database's own.
            at = columns.index(table_column) if table_column else 1
            key = (row[0][1:-1], row[at][1:-1] if name != "SCHEMATA" else b"", name)
            out.setdefault(key, []).append(row)
    return out


class CorpusRoundTripTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not harness.SLOW:
            raise unittest.SkipTest("slow: set QUORLIN_SLOW_TESTS=1 (run_tests.sh --slow)")
        cls.source = harness.start_server()
        cls.target = harness.start_server("--innodb-flush-log-at-trx-commit=2")
        cls.files = cs.corpus(EVERY)
        cls.databases = load_corpus(cls.source, cls.files)
        generate_rows(cls.source, list(cls.databases))
        cls.expected = state(cls.source, list(cls.databases))
        cls.backups = {}
        for args in (["-x"], ["-x", "-q", "-k", "4"]):
            cwd = temp_dir("cwd-")
            r = run_quorlin(cls.source.quorlin_args() + args + ["-n", "corpus"], cwd=cwd)
            # A backup that met an error is kept aside, whole but for what failed.
            archive = cwd / ("corpus.zip" if r.returncode == 0 else "corpus.zip.partial")
            with zipfile.ZipFile(archive) as zf:
                entries = [(archive_support.raw_name(i), zf.read(i)) for i in zf.infolist()
                           if not harness.is_manifest(i.filename)]
            cls.backups[" ".join(args)] = (unread_tables(r.console()), entries)
        rows = sum(len(v) for k, v in cls.expected.items() if k[2] == "rows")
        print("\ncorpus: %s, %d rows" % (summary(cls.files, list(cls.databases), cls.source), rows))

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        cls.source.stop()

    def file_of(self, database):
        return self.databases.get(database, b"?").decode()

    def differences(self, got, failed):
        """{(test file, object, what)} of what differs from the source, and
        of the scripts that FAILED (database, object) to restore."""
        found = set()
        for key in set(self.expected) | set(got):
            if self.expected.get(key) != got.get(key):
                database, name, what = key
                found.add((self.file_of(database), name.decode(errors="replace"), what))
        found |= {(self.file_of(database), name, "restore") for database, name in failed}
        return found

    def check(self, how, found, backup):
        """FOUND holds exactly the differences KNOWN for HOW."""
        known = {k[:3] for k, why in KNOWN.items() if how in k[3]}
        whole = {k[:2] for k in known if k[2] == "*"}
        new = sorted(k for k in found if k not in known and k[:2] not in whole)
        gone = sorted(k for k in known if k not in found and not (k[2] == "*" and any(f[:2] == k[:2] for f in found)))
        self.assertEqual(new, [], "%s / %s: differences nobody listed" % (backup, how))
        self.assertEqual(gone, [], "%s / %s: listed differences that no longer happen" % (backup, how))

    def restore(self, how, entries):
        """The corpus's scripts of one backup onto the target; (database,
        script) of those that failed."""
        client(self.target, b"".join(b"DROP DATABASE IF EXISTS " + d + b";\n" for d in self.databases))
        ours = [(n, s) for n, s in entries if n.split(b"/", 1)[0] in self.databases]
        failed = []
        if how == "tool":
            tree = temp_dir("tree-")
            for name, script in ours:
                path = os.path.join(os.fsencode(tree), name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(script)
            r = rs.restore(self.target, [tree])
            for message in r.console() if r.returncode != 0 else []:
                words = message.split(b" ")
                if message.startswith(b"Not restore ") and b"/" in words[2]:
                    database, script = words[2].split(b"/", 1)
                    failed.append((database, script.decode(errors="replace")))
                else:
                    failed.append((b"?", message.decode(errors="replace")))
        else:
            for name, script in ours:
                code, err = ds.feed_client(script, self.target, "C.UTF-8")
                if code != 0:
                    database, script_name = name.split(b"/", 1)
                    failed.append((database, script_name.decode(errors="replace")))
        return failed

    def test_every_definition_and_row_comes_back(self):
        for backup, (unread, entries) in self.backups.items():
            for how in BOTH:
                with self.subTest(backup=backup, how=how):
                    failed = self.restore(how, entries)
                    got = state(self.target, list(self.databases))
                    found = self.differences(got, failed)
                    found |= {(self.file_of(database), name, "backup") for database, name in unread}
                    if os.environ.get("QUORLIN_CORPUS_PRINT"):
                        print("\n".join("%r" % (k,) for k in sorted(found)))
                        for key in sorted(set(self.expected) | set(got)):
                            if self.expected.get(key) != got.get(key):
                                print("DETAIL", key, repr(self.expected.get(key))[:600], "=>", repr(got.get(key))[:600])
                    self.check(how, found, backup)


def unread_tables(console):
    """(database, table) of each "Not read table" message of a backup's
    console: the database is the one its "Backup database" message named."""
    found, database = [], b"?"
    for message in console:
        if message.startswith(b"\nBackup database: "):
            database = message[len(b"\nBackup database: "):]
        elif message.startswith(b"Not read table "):
            found.append((database, message[len(b"Not read table "):].split(b":", 1)[0].decode(errors="replace")))
    return set(found)


def summary(files, databases, source):
    """The corpus's size: files, databases, objects of each kind."""
    counts = {}
    for _, kind, _ in objects(source, databases):
        counts[kind.decode()] = counts.get(kind.decode(), 0) + 1
    return "%d files, %d databases, %s" % (len(files), len(databases), counts)


if __name__ == "__main__":
    unittest.main()
