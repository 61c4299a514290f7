"""Verify and restore hold every script against its manifest: a script cut,
changed, rewritten with a matching CRC, deleted or added, and a table whose
backup did not complete, are each found by verify and refused by restore
before any of it is sent, while the other scripts are restored. A stream's
manifests come after its scripts: verify and restore of a stream find the
same, restore once the scripts are loaded."""

import os
import pathlib
import re
import shutil
import unittest
import zipfile

import harness
from harness import quote_name, run_quorlin, temp_dir
import archive_support as support
import restore_support as rs

DB = b"qm_chk"
FAIL = b"qm_chkfail"


def rewrite_archive(path, change):
    """Rewrite the archive at PATH entry by entry, with correct CRCs, as
    CHANGE(name, bytes) says: new bytes, or None to leave the entry out. Returns
    the new archive's path."""
    out = str(path) + ".changed.zip"
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = change(support.raw_name(info), src.read(info))
            if data is not None:
                dst.writestr(info.filename, data)
    return out


def cut_after_line(data, line):
    """The script's first LINE lines."""
    return b"".join(data.splitlines(keepends=True)[:line])


def one_value_changed(data):
    return data.replace(b"VALUES ('7',", b"VALUES ('8',", 1)


class ManifestChecksTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # A packet limit small enough that one value cannot be rendered.
        cls.source = harness.start_server("--max-allowed-packet=1M")
        cls.source.mysql(b"CREATE DATABASE qm_chk; USE qm_chk;"
                         b" CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(20));"
                         b" INSERT INTO a SELECT seq, CONCAT('a', seq) FROM seq_1_to_2000;"
                         b" CREATE TABLE b (id INT PRIMARY KEY, v VARCHAR(20));"
                         b" INSERT INTO b SELECT seq, CONCAT('b', seq) FROM seq_1_to_30;"
                         b" CREATE DATABASE qm_chkfail; USE qm_chkfail;"
                         b" CREATE TABLE big (id INT PRIMARY KEY, v LONGTEXT);"
                         b" INSERT INTO big VALUES (1, 'a'), (2, REPEAT('''', 600000)), (3, 'c');"
                         b" CREATE TABLE ok (id INT PRIMARY KEY); INSERT INTO ok VALUES (1), (2);")
        cls.target = harness.start_server()
        cls.cwd = temp_dir("cwd-")
        for args in (["-d", "qm_chk", "-n", "chk"], ["-d", "qm_chk", "-z"]):
            r = run_quorlin(support.quorlin_args(cls.source) + args, cwd=cls.cwd)
            assert r.returncode == 0, r.describe()
        cls.archive = cls.cwd / "chk.zip"
        r = run_quorlin(support.quorlin_args(cls.source) + ["-d", "qm_chk", "-n", "-"], cwd=cls.cwd)
        assert r.returncode == 0, r.describe()
        cls.stream = cls.cwd / "stream.zip"
        cls.stream.write_bytes(r.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        cls.source.stop()

    def tree(self, change):
        """A copy of the file-mode backup, changed by CHANGE(folder)."""
        root = temp_dir("tree-")
        shutil.copytree(self.cwd / "qm_chk", root / "qm_chk")
        change(root / "qm_chk")
        return root

    def restored_tables(self, database=b"qm_chk"):
        """{table: rows} on the target."""
        tables = [t for (t,) in self.target.rows(b"SHOW TABLES FROM " + quote_name(database))] \
            if self.target.rows(b"SHOW DATABASES LIKE " + harness.quote_literal(database)) else []
        return {t: int(self.target.rows(b"SELECT COUNT(*) FROM %s.%s" % (quote_name(database), quote_name(t)))[0][0])
                for t in tables}

    def check(self, path, problems, restored, notices=(), database=b"qm_chk"):
        """Verify shows exactly PROBLEMS (console texts after "Not verify ")
        besides NOTICES; restore refuses them in the same words and restores
        RESTORED ({table: rows}) only."""
        v = rs.verify([path])
        self.assertEqual(v.returncode, 4 if problems else 0, v.describe())
        self.assertEqual(v.console(), list(notices) + [b"Not verify " + p for p in problems], v.describe())
        self.assertEqual(v.error_log(), [b"ERROR VERIFY: " + p for p in problems])
        self.target.mysql(b"DROP DATABASE IF EXISTS " + quote_name(database) + b";")
        r = rs.restore(self.target, [path])
        self.assertEqual(r.returncode, 4 if problems else 0, r.describe())
        self.assertEqual(sorted(r.console()), sorted(list(notices) + [b"Not restore " + p for p in problems]),
                         r.describe())
        self.assertEqual(self.restored_tables(database), restored)

    def test_a_sound_backup_verifies_and_restores_in_both_modes(self):
        for path in (self.archive, self.cwd):
            with self.subTest(path=path):
                self.check(path, [], {b"a": 2000, b"b": 30})

    def test_changed_scripts_in_file_mode(self):
        b_sql = (self.cwd / "qm_chk" / "b.sql").read_bytes()
        # (what, how the folder is changed, problems, tables restored)
        cases = [
            ("cut after a line", lambda d: (d / "a.sql").write_bytes(cut_after_line((d / "a.sql").read_bytes(), 1000)),
             [rb"qm_chk/a.sql: not the script the backup wrote \(\d+ bytes, SHA-256 [0-9a-f]{64}; the manifest says"
              rb" \d+ bytes, SHA-256 [0-9a-f]{64}\)"], {b"b": 30}),
            ("one value changed", lambda d: (d / "a.sql").write_bytes(one_value_changed((d / "a.sql").read_bytes())),
             [rb"qm_chk/a.sql: not the script the backup wrote \(.*\)"], {b"b": 30}),
            ("deleted", lambda d: (d / "a.sql").unlink(), [rb"qm_chk/a.sql: the script is missing"], {b"b": 30}),
        ]
        for what, change, problems, restored in cases:
            with self.subTest(what):
                root = self.tree(change)
                v = rs.verify([root])
                self.assertEqual(v.returncode, 4, v.describe())
                self.assertEqual(len(v.console()), 1, v.describe())
                self.assertRegex(v.console()[0], b"^Not verify " + problems[0] + b"$")
                self.target.mysql(b"DROP DATABASE IF EXISTS qm_chk;")
                r = rs.restore(self.target, [root])
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual(len(r.console()), 1, r.describe())
                self.assertRegex(r.console()[0], b"^Not restore " + problems[0] + b"$")
                self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + r.console()[0][len(b"Not restore "):]])
                # Nothing of the refused script was sent: not even its table.
                self.assertEqual(self.restored_tables(), restored)
        with self.subTest("a script no manifest names"):
            root = self.tree(lambda d: (d / "c.sql").write_bytes(b_sql.replace(b"`b`", b"`c`")))
            self.check(root, [], {b"a": 2000, b"b": 30, b"c": 30},
                       notices=[b"qm_chk/c.sql: no manifest names this script; checked by shape only"])
        with self.subTest("no manifest"):
            root = self.tree(lambda d: (d / "%manifest.json").unlink())
            self.check(root, [], {b"a": 2000, b"b": 30}, notices=[
                b"No manifest: whether the backup is whole cannot be shown; its scripts are checked by shape only"])

    def test_changed_entries_in_an_archive(self):
        a_sql = b"qm_chk/a.sql"
        cases = [
            # The entry rewritten with other bytes and a CRC that matches them.
            ("rewritten, shorter", lambda n, d: cut_after_line(d, 1000) if n == a_sql else d,
             rb"qm_chk/a.sql: not the script the backup wrote \(.*\)"),
            ("rewritten, one value", lambda n, d: one_value_changed(d) if n == a_sql else d,
             rb"qm_chk/a.sql: not the script the backup wrote \(.*\)"),
            ("deleted", lambda n, d: None if n == a_sql else d, rb"qm_chk/a.sql: the script is missing"),
        ]
        for what, change, problem in cases:
            with self.subTest(what):
                path = rewrite_archive(self.archive, change)
                v = rs.verify([path])
                self.assertEqual(v.returncode, 4, v.describe())
                self.assertEqual(len(v.console()), 1, v.describe())
                self.assertRegex(v.console()[0], b"^Not verify " + problem + b"$")
                self.target.mysql(b"DROP DATABASE IF EXISTS qm_chk;")
                r = rs.restore(self.target, [path])
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertRegex(r.console()[0], b"^Not restore " + problem + b"$")
                self.assertEqual(self.restored_tables(), {b"b": 30})
        with self.subTest("a script added"):
            extra = b"qm_chk/c.sql"

            def add(name, data):
                return data

            with zipfile.ZipFile(self.archive) as zf:
                b_sql = zf.read("qm_chk/b.sql")
            path = rewrite_archive(self.archive, add)
            with zipfile.ZipFile(path, "a") as zf:
                zf.writestr(extra.decode(), b_sql.replace(b"`b`", b"`c`"))
            self.check(path, [b"qm_chk/c.sql: no manifest names this script"], {b"a": 2000, b"b": 30})

    def test_a_stream_is_held_against_the_manifests_that_come_after_its_scripts(self):
        a_sql, b_sql = b"qm_chk/a.sql", b"qm_chk/b.sql"

        def rewritten(change):
            return pathlib.Path(rewrite_archive(self.stream, change)).read_bytes()

        def add_c(data):
            path = self.cwd / "extra.zip"
            path.write_bytes(data)
            with zipfile.ZipFile(path, "a") as zf:
                zf.writestr("qm_chk/c.sql", zf.read(b_sql.decode()).replace(b"`b`", b"`c`"))
            return path.read_bytes()

        changed = rb"qm_chk/a.sql: not the script the backup wrote \(\d+ bytes, SHA-256 [0-9a-f]{64}; the manifest says" \
                  rb" \d+ bytes, SHA-256 [0-9a-f]{64}\)"
        late = b"; its rows were already loaded (a stream's manifest comes after its scripts)"
        # (what, the stream's bytes, problems: (text, whether a restore has
        # loaded its rows by then), tables restored)
        cases = [
            ("sound", self.stream.read_bytes(), [], {b"a": 2000, b"b": 30}),
            ("rewritten with a matching CRC",
             rewritten(lambda n, d: one_value_changed(d) if n == a_sql else d),
             [(changed, True)], {b"a": 2000, b"b": 30}),
            ("a script missing",
             rewritten(lambda n, d: None if n == a_sql else d),
             [(rb"qm_chk/a.sql: the script is missing", False)], {b"b": 30}),
            ("one extra", add_c(rewritten(lambda n, d: d)),
             [(rb"qm_chk/c.sql: no manifest names this script", True)], {b"a": 2000, b"b": 30, b"c": 30}),
        ]
        from_file = rs.verify([self.archive])
        self.assertEqual(from_file.returncode, 0, from_file.describe())
        for what, data, problems, restored in cases:
            with self.subTest(what):
                v = run_quorlin(["-v", "-"], stdin=data)
                self.assertEqual(v.returncode, 4 if problems else 0, v.describe())
                self.assertEqual(len(v.console()), len(problems), v.describe())
                for message, (problem, _) in zip(v.console(), problems):
                    self.assertRegex(message, b"^Not verify " + problem + b"$")
                self.assertEqual(v.error_log(), [b"ERROR VERIFY: " + m[len(b"Not verify "):] for m in v.console()])
                # The summary shows the coordinates, as a file's does.
                self.assertEqual(v.stdout.splitlines()[-1].split(b"; ", 1)[1],
                                 from_file.stdout.splitlines()[-1].split(b"; ", 1)[1])

                self.target.mysql(b"DROP DATABASE IF EXISTS qm_chk;")
                r = run_quorlin(self.target.quorlin_args() + ["-r", "-"], stdin=data)
                self.assertEqual(r.returncode, 4 if problems else 0, r.describe())
                self.assertEqual(len(r.console()), len(problems), r.describe())
                for message, (problem, loaded) in zip(r.console(), problems):
                    self.assertRegex(message, b"^Not restore " + problem + re.escape(late if loaded else b"") + b"$")
                self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + m[len(b"Not restore "):] for m in r.console()])
                self.assertEqual(self.restored_tables(), restored)
                self.assertTrue(r.stdout.rstrip().endswith(b"there is nothing to start a replica or a point-in-time"
                                                           b" recovery from"), r.describe())

    def test_a_manifest_that_cannot_be_read_is_one_fault_and_its_scripts_are_not_restored_unchecked(self):
        manifest = b"qm_chk/%manifest.json"

        def flipped(path):
            copy = self.cwd / ("flipped-" + path.name)
            shutil.copy(path, copy)
            rs.flip_byte_in_entry(copy, manifest)
            return copy.read_bytes()

        def not_json(path):
            return pathlib.Path(rewrite_archive(path, lambda n, d: b"{" if n == manifest else d)).read_bytes()

        loaded = b"; its rows were already loaded (a stream's manifest comes after its scripts)"
        for what, change in (("a damaged entry", flipped), ("no JSON", not_json)):
            texts = set()
            for source, path in (("file", self.archive), ("stream", self.stream)):
                with self.subTest(what, source=source):
                    data = change(path)
                    archive = self.cwd / "unread.zip"
                    archive.write_bytes(data)
                    where = ["-"] if source == "stream" else [str(archive)]
                    stdin = data if source == "stream" else None
                    v = run_quorlin(["-v"] + where, stdin=stdin)
                    self.assertEqual(v.returncode, 4, v.describe())
                    # Named once, as the other messages name their entries.
                    self.assertEqual(len(v.console()), 1, v.describe())
                    self.assertRegex(v.console()[0], rb"^Not verify qm_chk/%manifest\.json: (?!entry )")
                    problem = v.console()[0][len(b"Not verify "):]
                    texts.add(problem)
                    self.assertEqual(v.error_log(), [b"ERROR VERIFY: " + problem])

                    self.target.mysql(b"DROP DATABASE IF EXISTS qm_chk;")
                    r = run_quorlin(self.target.quorlin_args() + ["-r"] + where, stdin=stdin)
                    self.assertEqual(r.returncode, 4, r.describe())
                    expected = [b"Not restore " + problem]
                    if source == "stream":
                        # Loaded before the manifest came: each is said.
                        expected += [b"Not restore qm_chk/%s.sql: its manifest cannot be read%s" % (t, loaded)
                                     for t in (b"a", b"b")]
                    self.assertEqual(r.console(), expected, r.describe())
                    self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + m[len(b"Not restore "):] for m in expected])
                    self.assertEqual(self.restored_tables(), {b"a": 2000, b"b": 30} if source == "stream" else {})
            if what == "no JSON":
                self.assertEqual(texts, {b"qm_chk/%manifest.json: the manifest is no JSON document"})

    def test_a_table_that_did_not_complete_is_named_and_left_out(self):
        cwd = temp_dir("cwd-")
        for args in (["-d", "qm_chkfail", "-n", "fail"], ["-d", "qm_chkfail", "-z"]):
            r = run_quorlin(support.quorlin_args(self.source) + args, cwd=cwd)
            self.assertEqual(r.returncode, 4, r.describe())
        for path, errors in ((cwd / "fail.zip.partial", 1), (cwd, 1)):
            with self.subTest(path=path):
                self.check(path, [b"qm_chkfail/%%manifest.json: the backup run did not complete (%d errors)" % errors,
                                  b"qm_chkfail/big.sql: the backup of this table did not complete"],
                           {b"ok": 2}, database=FAIL)


if __name__ == "__main__":
    unittest.main()
