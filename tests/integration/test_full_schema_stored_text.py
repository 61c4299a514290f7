"""Full-schema scripts restore whatever the server stored: a stored program
whose text ends in a comment (the delimiter stands on a line of its own, so
no comment takes it), and a MERGE table, whose rows are its underlying
tables' and so are written once, in their own scripts.

The source is the shared server; each restore goes onto an empty second
server, by the tool and by the stock client in its default mode and with
--comments."""

import re
import unittest
import zipfile

import archive_support
import harness
from harness import quote_name, run_quorlin, temp_dir
import dump_support as ds
import restore_support as rs

BODIES = b"qs_comment_end"
MERGED = b"qs_merged"

# Each kind of stored program, its text ending in a comment that holds a
# delimiter the script could have chosen.
BODIES_SQL = b"""CREATE TABLE t1 (a int);
DELIMITER //
CREATE TRIGGER tr1 BEFORE INSERT ON t1 FOR EACH ROW SET @f1 = 1 #comment;;
//
CREATE PROCEDURE p1() BEGIN SELECT 1; END -- done;; $$
//
CREATE FUNCTION f1() RETURNS int RETURN 1 # one
//
CREATE EVENT e1 ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO SET @e = 1 -- tail;;
//
DELIMITER ;
"""

# (what, SHOW CREATE statement, field of the definition)
DEFINITIONS = [
    ("trigger", b"SHOW CREATE TRIGGER tr1", 2),
    ("procedure", b"SHOW CREATE PROCEDURE p1", 2),
    ("function", b"SHOW CREATE FUNCTION f1", 2),
    ("event", b"SHOW CREATE EVENT e1", 3),
]

MERGED_SQL = b"""CREATE TABLE a (n int) ENGINE=MyISAM;
CREATE TABLE b (n int) ENGINE=MyISAM;
INSERT INTO a VALUES (1), (2);
INSERT INTO b VALUES (3);
CREATE TABLE m_last (n int) ENGINE=MERGE UNION=(a, b) INSERT_METHOD=LAST;
CREATE TABLE m_none (n int) ENGINE=MERGE UNION=(a, b);
"""
MERGED_TABLES = (b"a", b"b", b"m_last", b"m_none")
_TRAILING_COMMENT = re.compile(rb"\s*(?:#|-- )[^\n]*$")


def definitions(server):
    return {what: server.rows(show, database=BODIES)[0][field] for what, show, field in DEFINITIONS}


def merged_rows(server):
    return {t: sorted(server.rows(b"SELECT n FROM " + quote_name(MERGED) + b"." + quote_name(t)))
            for t in MERGED_TABLES}


def backup(args, database):
    cwd = temp_dir("cwd-")
    r = run_quorlin(harness.shared_server().quorlin_args() + ["-x", "-d", database, "-n", "b"] + args, cwd=cwd)
    if r.returncode != 0:
        raise AssertionError("backup failed: " + r.describe())
    with zipfile.ZipFile(cwd / "b.zip") as zf:
        entries = [(archive_support.raw_name(i), zf.read(i)) for i in zf.infolist()
                   if not harness.is_manifest(i.filename)]
    return r, cwd / "b.zip", entries


class StoredTextTest(harness.TargetServerTest):
    maxDiff = None

    def restore(self, how, archive, entries, database):
        self.target.mysql(b"DROP DATABASE IF EXISTS " + quote_name(database) + b";")
        if how == "tool":
            r = rs.restore(self.target, [archive])
            self.assertEqual((r.returncode, r.console()), (0, []), r.describe())
            return
        extra = ["--comments"] if how == "stock --comments" else []
        for name, script in entries:
            self.assertEqual(ds.feed_client(script, self.target, "C.UTF-8", extra), (0, b""), name)

    def test_bodies_ending_in_a_comment_restore_as_stored(self):
        harness.temp_database(self, BODIES)
        # The stock client leaves comments out unless told to keep them.
        self.assertEqual(ds.feed_client(b"USE " + BODIES + b";\n" + BODIES_SQL, harness.shared_server(),
                                        extra=["--comments"]), (0, b""))
        source = definitions(harness.shared_server())
        for text in source.values():
            self.assertRegex(text, _TRAILING_COMMENT)
        _, archive, entries = backup([], BODIES)
        routines = dict(entries)[BODIES + b"/%routines.sql"]
        self.assertIn(b"RETURNS int(11)\nRETURN 1 # one\r\n;;\r\nDELIMITER ;\r\n", routines)
        self.assertEqual(rs.verify([archive]).returncode, 0)
        for how in ("tool", "stock --comments", "stock"):
            with self.subTest(how=how):
                self.restore(how, archive, entries, BODIES)
                expected = source
                if how == "stock":
                    # In its default mode the client sends no comment.
                    expected = {w: _TRAILING_COMMENT.sub(b"", t) for w, t in source.items()}
                self.assertEqual(definitions(self.target), expected)

    def test_merge_tables_are_written_without_rows_and_restore_with_the_sources(self):
        harness.temp_database(self, MERGED, MERGED_SQL)
        source = merged_rows(harness.shared_server())
        self.assertEqual([len(source[t]) for t in MERGED_TABLES], [2, 1, 3, 3])
        for args in ([], ["-q", "-k", "4"]):
            r, archive, entries = backup(args, MERGED)
            for table in (b"m_last", b"m_none"):
                self.assertIn(b"Not written rows of table " + table + b": its engine MRG_MyISAM keeps them in"
                              b" other tables or outside this server", r.console())
                self.assertNotIn(b"INSERT IGNORE", dict(entries)[MERGED + b"/" + table + b".sql"])
            self.assertEqual(r.error_log(), [])
            for how in ("tool", "stock"):
                with self.subTest(args=args, how=how):
                    self.restore(how, archive, entries, MERGED)
                    self.assertEqual(merged_rows(self.target), source)
        # Without the switch a script holds names, types and rows, as ever.
        cwd = temp_dir("cwd-")
        r = run_quorlin(harness.shared_server().quorlin_args() + ["-z", "-d", MERGED], cwd=cwd)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual((cwd / "qs_merged" / "m_last.sql").read_bytes().count(b"INSERT IGNORE"), 3)


if __name__ == "__main__":
    unittest.main()
