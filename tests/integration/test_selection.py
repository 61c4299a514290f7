"""Several -d and -t values and --exclude patterns: exactly the scripts they
choose in a backup (both modes), a restore and a verify, against names that
hold the bytes a pattern or a path could misread."""

import os
import re
import unittest
import zipfile

import harness
import restore_support as rs
from harness import quote_name, run_quorlin

CAFE = "qs_café".encode()
DATABASES = [b"qs_a.b", b"qs_c*", CAFE, b"qs_d"]
TABLES = {
    b"qs_a.b": [b"t", b"x*y", b"p%", b"b`q", "café".encode()],
    b"qs_c*": [b"t", b"u"],
    CAFE: [b"t"],
    b"qs_d": [b"t"],
}
EVERY_DATABASE = [a for db in DATABASES for a in ("-d", db)]

# args, the (database, table) pairs chosen, the messages beside them, exit status
CASES = [
    ([*EVERY_DATABASE], [(db, t) for db in DATABASES for t in TABLES[db]], [], 0),
    (["-d", b"qs_d", "-d", b"qs_a.b", "-d", b"qs_d", "-t", b"t", "-t", b"nope", "-t", b"t"],
     [(b"qs_a.b", b"t"), (b"qs_d", b"t")], [b"Not found table nope"], 4),
    (["-d", b"qs_a.b", "-t", "café".encode(), "-t", b"b`q"],
     [(b"qs_a.b", b"b`q"), (b"qs_a.b", "café".encode())], [], 0),
    # The first dot not taken by a backslash separates; * and ? take bytes.
    ([*EVERY_DATABASE, "--exclude", b"qs_a\\.b.x\\*?", "--exclude=qs_a\\.b.caf??", "--exclude", b"*.p%"],
     [(b"qs_a.b", b"t"), (b"qs_a.b", b"b`q")] + [(db, t) for db in DATABASES[1:] for t in TABLES[db]], [], 0),
    ([*EVERY_DATABASE, "--exclude", b"qs_c*", "--exclude", b"*.b`?", "--exclude", b"qs_a.b"],
     [(b"qs_a.b", t) for t in TABLES[b"qs_a.b"] if t != b"b`q"] + [(b"qs_d", b"t")],
     [b"Not excluded: nothing matches qs_a.b"], 0),
    ([*EVERY_DATABASE, "--exclude", b"qs_c\\*", "--exclude", b"*.t", "--exclude", b"qs_caf?"],
     [(b"qs_a.b", t) for t in TABLES[b"qs_a.b"] if t != b"t"],
     [b"Not excluded: nothing matches qs_caf?"], 0),
]


def chosen_from_paths(paths):
    """(database, table) pairs from DB/TABLE.sql names, %XX decoded."""
    pairs = []
    for path in paths:
        m = re.fullmatch(rb"(.+)/(.+)\.sql", path)
        if m:
            decode = lambda s: re.sub(rb"%([0-9A-F]{2})", lambda h: bytes([int(h.group(1), 16)]), s)
            pairs.append((decode(m.group(1)), decode(m.group(2))))
    return sorted(pairs)


class SelectionTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        sql = b""
        for db in DATABASES:
            sql += b"DROP DATABASE IF EXISTS " + quote_name(db) + b"; CREATE DATABASE " + quote_name(db) + b";\n"
            for table in TABLES[db]:
                target = quote_name(db) + b"." + quote_name(table)
                sql += b"CREATE TABLE " + target + b" (id int); INSERT INTO " + target + b" VALUES (1);\n"
        harness.mysql(sql)
        cls.target = harness.start_server()
        cls.source_dir = harness.temp_dir()
        rs.backup([*EVERY_DATABASE, "-n", "all"], cls.source_dir)
        rs.backup([*EVERY_DATABASE, "-z"], cls.source_dir)

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        harness.mysql(b"".join(b"DROP DATABASE IF EXISTS " + quote_name(db) + b";" for db in DATABASES))

    def check_messages(self, r, messages, status):
        self.assertEqual(r.returncode, status, r.describe())
        console = r.console()
        for message in messages:
            self.assertIn(message, console)
        if not any(m.startswith(b"Not excluded") for m in messages):
            self.assertFalse([m for m in console if m.startswith(b"Not excluded")], console)

    def test_a_backup_holds_exactly_the_chosen_scripts_in_both_modes(self):
        for args, chosen, messages, status in CASES:
            for locale in harness.LOCALES:
                with self.subTest(args=args, locale=locale):
                    cwd = harness.temp_dir()
                    r = run_quorlin(harness.shared_server().quorlin_args() + args + ["-n", "b"], cwd=cwd,
                                    locale=locale)
                    self.check_messages(r, messages, status)
                    name = b"b.zip" if status == 0 else b"b.zip.partial"
                    with zipfile.ZipFile(os.fsdecode(os.path.join(os.fsencode(cwd), name))) as z:
                        entries = [i.filename.encode() if i.flag_bits & 0x800 else i.filename.encode("cp437")
                                   for i in z.infolist()]
                    self.assertEqual(chosen_from_paths(entries), sorted(chosen))
                    files_dir = harness.temp_dir()
                    r = run_quorlin(harness.shared_server().quorlin_args() + args + ["-z"], cwd=files_dir,
                                    locale=locale)
                    self.check_messages(r, messages, status)
                    self.assertEqual(chosen_from_paths(r.files()), sorted(chosen))

    def restored(self):
        found = self.target.rows(
            b"SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA LIKE 'qs\\_%'")
        return sorted(found)

    def test_a_restore_and_a_verify_read_exactly_the_chosen_scripts(self):
        for source in (os.path.join(os.fsencode(self.source_dir), b"all.zip"), os.fsencode(self.source_dir)):
            for args, chosen, messages, status in CASES:
                with self.subTest(source=source, args=args):
                    self.target.mysql(b"".join(b"DROP DATABASE IF EXISTS " + quote_name(db) + b";"
                                               for db in DATABASES))
                    r = rs.restore(self.target, [source] + args)
                    restore_messages = [m.replace(b"Not found table ", b"Not restore " + source
                                                  + b": no script of table ") for m in messages]
                    self.check_messages(r, restore_messages, status)
                    self.assertEqual(self.restored(), sorted(chosen))
                    r = rs.verify([source] + args)
                    verify_messages = [m.replace(b"Not found table ", b"Not verify " + source
                                                 + b": no script of table ") for m in messages]
                    self.check_messages(r, verify_messages, status)
                    listed = re.findall(rb"^(.+): \d+ rows, \d+ bytes", r.stdout, re.M)
                    self.assertEqual(chosen_from_paths(listed), sorted(chosen))

    def test_the_default_archive_name_joins_the_databases_in_the_order_given(self):
        cwd = harness.temp_dir()
        r = run_quorlin(harness.shared_server().quorlin_args() + ["-d", b"qs_d", "-d", b"qs_a.b"], cwd=cwd)
        self.assertEqual(r.returncode, 0, r.describe())
        names = [n for n in os.listdir(os.fsencode(cwd)) if n.endswith(b".zip")]
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], rb"^\d{14}_qs_d_qs_a\.b\.zip$")

    def test_an_exclusion_that_is_no_pattern_is_refused(self):
        r = run_quorlin(["-v", "x.zip", "--exclude", "db\\"])
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertEqual(r.console(), [b"Invalid exclude value: db\\"])


if __name__ == "__main__":
    unittest.main()
