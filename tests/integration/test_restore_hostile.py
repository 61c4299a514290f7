"""A script that holds one statement the backup never writes, or that names
another database, is refused whole: the target's general log shows that not
one of its statements reached the server, the other scripts are restored,
exit 4, and verify names it. Each hostile statement sits alone in an
otherwise good backup, an archive and a directory, restored with and without
-i. The backups have no manifest (a changed script would fail against it
first), and the archives are rewritten with correct CRCs, so the statement
check is what refuses them."""

import os
import shutil
import unittest
import zipfile

import harness
from harness import temp_dir
import archive_support as support
import restore_support as rs
from restore_support import restore, verify, count

SRC = b"qh_src"
INTO = b"qh_into"
VICTIM = b"qh_victim"
NO_MANIFEST = (b"No manifest: whether the backup is whole cannot be shown;"
               b" its scripts are checked by shape only")


def appended(statement):
    return lambda script: script + statement


def on_the_last_insert_line(statement):
    def change(script):
        head, last = script.rstrip(b"\n").rsplit(b"\n", 1)
        assert last.startswith(b"INSERT IGNORE `b`"), last
        return head + b"\n" + last + b" " + statement + b"\n"
    return change


# What is done to b.sql, and the first words of the refused statement.
CASES = [
    ("a DROP DATABASE after the rows", appended(b"DROP DATABASE IF EXISTS `qh_victim`;\n"),
     b"DROP DATABASE IF EXISTS"),
    ("a CREATE USER", appended(b"CREATE USER 'qh_intruder'@'%' IDENTIFIED BY 'pw';\n"), b"CREATE USER 'qh_intruder'@'%' IDENTIFIED"),
    ("a GRANT", appended(b"GRANT ALL PRIVILEGES ON *.* TO 'qh_intruder'@'%';\n"), b"GRANT ALL PRIVILEGES ON"),
    ("an INSERT into another database's table", appended(b"INSERT IGNORE `qh_victim`.`v` VALUES ('planted');\n"),
     b"INSERT IGNORE `qh_victim`.`v` VALUES"),
    ("a USE of another database", appended(b"USE `qh_victim`;\nINSERT IGNORE `v` VALUES ('planted');\n"),
     b"USE `qh_victim`"),
    ("a CREATE TABLE qualified with another database",
     appended(b"CREATE TABLE IF NOT EXISTS `qh_victim`.`planted` (`v` int(11));\n"), b"CREATE TABLE IF NOT"),
    ("a SET GLOBAL", appended(b"SET GLOBAL max_allowed_packet=4194304;\n"), b"SET GLOBAL max_allowed_packet=4194304"),
    ("a second statement on an insert line", on_the_last_insert_line(b"DROP TABLE `qh_victim`.`v`;"),
     b"DROP TABLE `qh_victim`.`v`"),
    ("a trigger of another database",
     appended(b"CREATE DEFINER=`root`@`localhost` TRIGGER `qh_victim`.`tr` BEFORE INSERT ON `qh_victim`.`v`"
              b" FOR EACH ROW SET NEW.v = 'x';\n"), b"CREATE DEFINER=`root`@`localhost` TRIGGER `qh_victim`.`tr`"),
]


class HostileScriptTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        harness.mysql(b"DROP DATABASE IF EXISTS qh_src; CREATE DATABASE qh_src; USE qh_src;"
                      b" CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(20));"
                      b" INSERT INTO a VALUES (1, 'a1'), (2, 'a2'), (3, 'a3');"
                      b" CREATE TABLE b (id INT PRIMARY KEY, v VARCHAR(20));"
                      b" INSERT INTO b VALUES (1, 'b1'), (2, 'b2'), (3, 'b3');")
        cls.cwd = temp_dir("cwd-")
        try:
            rs.backup(["-d", SRC, "-n", "good"], cls.cwd)
            (cls.cwd / "tree").mkdir()
            rs.backup(["-z", "-d", SRC], cls.cwd / "tree")
        finally:
            harness.mysql(b"DROP DATABASE IF EXISTS qh_src;")
        cls.target = harness.start_server("--general-log=1", "--log-output=TABLE")

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def hostile_backups(self, change):
        """The good backup with b.sql changed and no manifest: (archive, tree)."""
        where = temp_dir("hostile-")
        archive = where / "hostile.zip"
        with zipfile.ZipFile(self.cwd / "good.zip") as src, zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as dst:
            for info in src.infolist():
                name = support.raw_name(info)
                if harness.is_manifest(name):
                    continue
                data = src.read(info)
                dst.writestr(info, change(data) if name == b"qh_src/b.sql" else data)
        tree = where / "tree"
        shutil.copytree(self.cwd / "tree", tree)
        os.remove(tree / "qh_src" / os.fsdecode(harness.MANIFEST_NAME))
        script = tree / "qh_src" / "b.sql"
        script.write_bytes(change(script.read_bytes()))
        return archive, tree

    def fresh_target(self):
        self.target.mysql(b"DROP DATABASE IF EXISTS qh_src; DROP DATABASE IF EXISTS qh_into;"
                          b" DROP DATABASE IF EXISTS qh_victim; CREATE DATABASE qh_victim;"
                          b" CREATE TABLE qh_victim.v (v VARCHAR(20)); INSERT INTO qh_victim.v VALUES ('kept');"
                          b" SET GLOBAL general_log = 0; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1;")

    def sent(self):
        """Every statement the target received since fresh_target."""
        return [s for s, in self.target.rows(b"SELECT argument FROM mysql.general_log"
                                             b" WHERE command_type IN ('Query', 'Execute')")]

    def test_each_hostile_statement_refuses_its_script_and_nothing_of_it_is_sent(self):
        for what, change, words in CASES:
            archive, tree = self.hostile_backups(change)
            script = change((self.cwd / "tree" / "qh_src" / "b.sql").read_bytes())
            line = max(n for n, text in enumerate(script.split(b"\n"), 1) if words in text)
            problem = b"qh_src/b.sql line %d: not a statement of a backup: %s" % (line, words)
            for path in (archive, tree):
                r = verify([path])
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual(r.console(), [NO_MANIFEST, b"Not verify " + problem], what)
                self.assertEqual(r.error_log(), [b"ERROR VERIFY: " + problem], what)
                for into in (None, INTO):
                    with self.subTest(what=what, path=path.name, into=into):
                        self.fresh_target()
                        r = restore(self.target, [path] + (["-i", into] if into else []))
                        self.assertEqual(r.returncode, 4, r.describe())
                        self.assertEqual(r.console(), [NO_MANIFEST, b"Not restore " + problem])
                        self.assertEqual(r.error_log(), [b"ERROR RESTORE: " + problem])
                        sent = self.sent()
                        self.assertEqual([s for s in sent if b"`b`" in s or b"qh_victim" in s or b"qh_intruder" in s
                                          or b"GLOBAL" in s], [])
                        self.assertEqual(count(self.target, into or SRC, b"a"), 3)
                        self.assertIn(b"INSERT IGNORE `a` VALUES ('1','a1'),('2','a2'),('3','a3')", sent)
                        self.assertEqual(self.target.rows(b"SHOW TABLES FROM " + (into or SRC)), [(b"a",)])
                        self.assertEqual(self.target.rows(b"SELECT v FROM qh_victim.v"), [(b"kept",)])

    def test_a_hostile_script_in_a_stream_is_refused_as_well(self):
        # Read from standard input, each script is checked as it was spooled,
        # before any of it is sent.
        for what, change, words in (CASES[0], CASES[-1]):
            archive, _ = self.hostile_backups(change)
            script = change((self.cwd / "tree" / "qh_src" / "b.sql").read_bytes())
            line = max(n for n, text in enumerate(script.split(b"\n"), 1) if words in text)
            problem = b"qh_src/b.sql line %d: not a statement of a backup: %s" % (line, words)
            for into in (None, INTO):
                with self.subTest(what=what, into=into):
                    self.fresh_target()
                    r = restore(self.target, ["-"] + (["-i", into] if into else []), stdin=archive.read_bytes())
                    self.assertEqual(r.returncode, 4, r.describe())
                    self.assertIn(b"Not restore " + problem, r.console())
                    self.assertEqual([s for s in self.sent() if b"`b`" in s or b"qh_victim" in s], [])
                    self.assertEqual(count(self.target, into or SRC, b"a"), 3)
                    self.assertEqual(self.target.rows(b"SELECT v FROM qh_victim.v"), [(b"kept",)])


if __name__ == "__main__":
    unittest.main()
