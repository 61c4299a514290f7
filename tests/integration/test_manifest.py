"""Every backup ends with one manifest per database: its fields against the
server, its scripts against the bytes written, a failed table marked, the
coordinates that a replica or a point-in-time recovery start from."""

import datetime
import os
import re
import subprocess
import threading
import time
import unittest

import harness
from harness import quote_name, run_quorlin, temp_dir
import archive_support as support
import dump_support as ds
import manifest_support as ms

NAMES = b"qm_names"
# Names with the bytes that matter: Cyrillic, CJK, a line feed, quotes,
# backquotes, %, /.
ODD_TABLES = ["таблица".encode(), "表格".encode(), b"line\nfeed", b"q'uo\"te", b"back`quote", b"per%cent",
              b"sl/ash"]
ODD_DATABASE = "qm_база/%".encode()
FAIL = b"qm_fail"
WRITES = b"qm_writes"


def iso_utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


class ManifestFieldsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # A binary log, and a packet limit small enough that a value cannot
        # be rendered: a table that fails mid-run.
        cls.server = harness.start_server("--log-bin=binlog", "--server-id=11", "--max-allowed-packet=1M")
        sql = [b"CREATE DATABASE " + quote_name(NAMES) + b";", b"USE " + quote_name(NAMES) + b";"]
        for i, name in enumerate(ODD_TABLES, 1):
            sql.append(b"CREATE TABLE %s (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB;" % quote_name(name))
            sql.append(b"INSERT INTO %s SELECT seq, CONCAT('v', seq) FROM seq_1_to_%d;" % (quote_name(name), i * 10))
        sql += ["CREATE VIEW v AS SELECT id FROM `表格`;".encode(),
                b"CREATE SEQUENCE s;",
                b"CREATE PROCEDURE p() SELECT 1;",
                b"CREATE DATABASE " + quote_name(ODD_DATABASE) + b";",
                b"CREATE TABLE " + quote_name(ODD_DATABASE) + b".t (id INT) ENGINE=InnoDB;",
                b"INSERT INTO " + quote_name(ODD_DATABASE) + b".t VALUES (1), (2);",
                b"CREATE DATABASE qm_fail; USE qm_fail;",
                b"CREATE TABLE a (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO a VALUES (1);",
                b"CREATE TABLE big (id INT PRIMARY KEY, v LONGTEXT) ENGINE=InnoDB;",
                b"INSERT INTO big VALUES (1, 'a'), (2, REPEAT('''', 600000)), (3, 'c');",
                b"CREATE TABLE z (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO z VALUES (1);"]
        cls.server.mysql(b"\n".join(sql))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def backup(self, args, status=0, locale="C.UTF-8"):
        cwd = temp_dir("cwd-")
        r = run_quorlin(support.quorlin_args(self.server) + args, cwd=cwd, locale=locale)
        self.assertEqual(r.returncode, status, r.describe())
        return r, cwd

    def count(self, database, table):
        (n,), = self.server.rows(b"SELECT COUNT(*) FROM %s.%s" % (quote_name(database), quote_name(table)))
        return int(n)

    def test_each_field_against_the_server(self):
        (name, position, *_), = self.server.rows(b"SHOW MASTER STATUS")
        (gtid, version, hostname, port, server_id), = self.server.rows(
            b"SELECT @@gtid_binlog_pos, @@version, @@hostname, @@port, @@server_id")
        for mode, locale in ((["-n", "b"], "C"), (["-z"], "C"), (["-n", "b"], "C.UTF-8"), (["-z"], "C.UTF-8")):
            with self.subTest(mode=mode, locale=locale):
                before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                r, cwd = self.backup(["-d", NAMES] + mode, locale=locale)
                after = datetime.datetime.now(datetime.timezone.utc)
                entries = ms.archive_entries(cwd / "b.zip") if mode[0] == "-n" else ms.folder_files(cwd)
                manifests = ms.manifests_in(entries)
                self.assertEqual(list(manifests), [NAMES])
                document = manifests[NAMES]
                self.assertEqual(list(document)[:2], ["format", "formatVersion"])
                self.assertEqual((document["format"], document["formatVersion"]), ("quorlin-manifest", 1))
                self.assertEqual(document["tool"], {"name": "quorlin", "version": "1.1"})
                server = document["server"]
                self.assertEqual((ms.name_of(server["version"]), ms.name_of(server["hostname"]),
                                  server["port"], server["serverId"]),
                                 (version, hostname, int(port), int(server_id)))
                run = document["run"]
                self.assertEqual((run["completed"], run["errors"]), (True, 0))
                self.assertLessEqual(before, iso_utc(run["start"]))
                self.assertLessEqual(iso_utc(run["start"]), iso_utc(run["end"]))
                self.assertLessEqual(iso_utc(run["end"]), after)
                self.assertEqual(document["options"], {
                    "fullSchema": False, "useBaseName": False, "limit": "", "clientQuoting": False,
                    "tables": [], "excludes": [], "connections": 1})
                self.assertEqual(document["snapshot"]["one"], True)
                self.assertEqual(document["binaryLog"], {
                    "state": "recorded", "file": {"encoding": "utf8", "value": name.decode()},
                    "position": int(position), "gtidPosition": gtid.decode()})
                scripts = ms.check_scripts(self, document, entries)
                # Every script of the backup is named, the manifest last.
                if mode[0] == "-n":
                    self.assertEqual(list(entries)[-1], ms.manifest_path(NAMES))
                self.assertEqual(sorted(scripts), sorted(p for p in entries if not p.endswith(b".json")))
                for table in ODD_TABLES:
                    path = ms.encode_name(NAMES) + b"/" + ms.encode_name(table) + b".sql"
                    script = scripts[path]
                    self.assertEqual((ms.name_of(script["database"]), ms.name_of(script["name"]), script["kind"],
                                      script["completed"]), (NAMES, table, "table", True))
                    self.assertEqual(script["rows"], self.count(NAMES, table))
                    self.assertEqual(entries[path].count(b"\nINSERT IGNORE "), script["rows"])

    def test_full_schema_kinds_and_odd_database_names(self):
        r, cwd = self.backup(["-x", "-z"], status=4)  # qm_fail is among every database
        entries = ms.folder_files(cwd)
        manifests = ms.manifests_in(entries)
        self.assertIn(ODD_DATABASE, manifests)
        self.assertIn(ms.manifest_path(ODD_DATABASE), entries)
        kinds = {}
        for database, document in manifests.items():
            with self.subTest(database=database):
                self.assertEqual(document["options"]["fullSchema"], True)
                for path, script in ms.check_scripts(self, document, entries).items():
                    self.assertEqual(ms.name_of(script["database"]), database)
                    kinds[(database, ms.name_of(script["name"]))] = (script["kind"], script["rows"])
        self.assertEqual(kinds[(NAMES, b"v")], ("view", 0))
        self.assertEqual(kinds[(NAMES, b"s")], ("sequence", 0))
        self.assertEqual(kinds[(NAMES, b"")], ("routines", 0))
        self.assertEqual(kinds[(NAMES, "表格".encode())], ("table", 20))
        self.assertEqual(kinds[(ODD_DATABASE, b"t")], ("table", 2))

    def test_each_option_run_describes_what_it_wrote(self):
        # (what, arguments, the options recorded, {table: rows} written)
        # Without -x the view and the sequence are written as tables.
        full = {t: self.count(NAMES, t) for t in ODD_TABLES + [b"v", b"s"]}
        cases = [
            ("four connections", ["-k", "4"], {"connections": 4}, full),
            ("client quoting", ["-q"], {"clientQuoting": True}, full),
            ("one table", ["-t", "表格"], {"tables": [{"encoding": "utf8", "value": "表格"}]},
             {"表格".encode(): 20}),
            ("a table left out", ["--exclude", "qm_names.v"], {"excludes": [{"encoding": "utf8", "value": "qm_names.v"}]},
             {t: n for t, n in full.items() if t != b"v"}),
            ("a row limit", ["-m", "15", "-b"], {"limit": "15", "useBaseName": True},
             {t: min(15, n) for t, n in full.items()}),
        ]
        for what, args, options, rows in cases:
            for mode in (["-n", "b"], ["-z"]):
                with self.subTest(what, mode=mode):
                    r, cwd = self.backup(["-d", NAMES] + args + mode)
                    entries = ms.archive_entries(cwd / "b.zip") if mode[0] == "-n" else ms.folder_files(cwd)
                    document = ms.manifests_in(entries)[NAMES]
                    for key, value in options.items():
                        self.assertEqual(document["options"][key], value, key)
                    scripts = ms.check_scripts(self, document, entries)
                    written = {ms.name_of(s["name"]): s["rows"] for s in scripts.values()}
                    self.assertEqual(written, rows)
                    self.assertEqual(sorted(scripts), sorted(p for p in entries if not p.endswith(b".json")))
                    if args[0] == "-k":
                        self.assertEqual(document["snapshot"], {
                            "one": True, "connections": 4, "fallback": {"encoding": "utf8", "value": ""}})

    def test_a_failed_table_is_marked_incomplete_with_the_rows_it_has(self):
        for args in (["-n", "f"], ["-z"], ["-z", "-k", "3"]):
            with self.subTest(args=args):
                r, cwd = self.backup(["-d", FAIL] + args, status=4)
                if args[0] == "-n":
                    entries = ms.archive_entries(cwd / "f.zip.partial")
                else:
                    entries = ms.folder_files(cwd)
                    # The cut script is aside, the manifest at its name.
                    self.assertEqual(sorted(entries), [b"error.log", b"qm_fail/%manifest.json", b"qm_fail/a.sql",
                                                       b"qm_fail/big.sql.partial", b"qm_fail/z.sql"])
                document = ms.manifests_in(entries)[FAIL]
                self.assertEqual((document["run"]["completed"], document["run"]["errors"]), (False, 1))
                scripts = ms.check_scripts(self, document, entries)
                summary = {ms.name_of(s["name"]): (s["rows"], s["completed"]) for s in scripts.values()}
                self.assertEqual(summary, {b"a": (1, True), b"big": (2, False), b"z": (1, True)})

    def test_two_runs_of_different_databases_keep_their_own_manifests(self):
        cwd = temp_dir("cwd-")
        for database in (NAMES, ODD_DATABASE):
            r = run_quorlin(support.quorlin_args(self.server) + ["-z", "-d", database], cwd=cwd)
            self.assertEqual(r.returncode, 0, r.describe())
        entries = ms.folder_files(cwd)
        manifests = ms.manifests_in(entries)
        self.assertEqual(sorted(manifests), sorted([NAMES, ODD_DATABASE]))
        for database, document in manifests.items():
            scripts = ms.check_scripts(self, document, entries)
            self.assertTrue(all(p.startswith(ms.encode_name(database) + b"/") for p in scripts))


class NoBinaryLogTest(unittest.TestCase):
    def test_a_server_without_a_binary_log_is_said_to_have_none(self):
        db = harness.temp_database(self, "qm_plain", b"CREATE TABLE t (id INT); INSERT INTO t VALUES (1);")
        (log_bin,), = harness.rows(b"SELECT @@log_bin")
        self.assertEqual(log_bin, b"0")
        cwd = temp_dir("cwd-")
        r = run_quorlin(support.quorlin_args() + ["-z", "-d", db], cwd=cwd)
        self.assertEqual(r.returncode, 0, r.describe())
        document = ms.manifests_in(ms.folder_files(cwd))[db]
        self.assertEqual(document["binaryLog"], {"state": "none", "statement": "the server writes no binary log"})


class ReplayFromTheCoordinatesTest(unittest.TestCase):
    """A writer commits all through the run; the backup restored and the
    binary log replayed from the manifest's position give exactly the
    source's final rows: no transaction missing, none twice."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.server = harness.start_server("--log-bin=binlog", "--server-id=12")
        cls.server.mysql(b"CREATE DATABASE qm_writes; USE qm_writes;"
                         b" CREATE TABLE a_log (id INT PRIMARY KEY, note VARCHAR(20)) ENGINE=InnoDB;"
                         b" CREATE TABLE z_total (id INT PRIMARY KEY, n BIGINT) ENGINE=InnoDB;"
                         b" INSERT INTO z_total VALUES (1, 0);" + ds.slow_view_sql(100, b"0.01"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def writer(self, stop, first_id):
        client = subprocess.Popen(["mariadb", "--no-defaults", "-S", self.server.socket, "-u", "root", "qm_writes"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        i = first_id
        while not stop.is_set():
            client.stdin.write(b"START TRANSACTION; INSERT INTO a_log VALUES (%d, 'w%d');"
                               b" UPDATE z_total SET n = n + 1 WHERE id = 1; COMMIT;\n" % (i, i))
            client.stdin.flush()
            i += 1
            time.sleep(0.003)
        client.stdin.close()
        client.wait(timeout=30)
        return i

    def test_restore_and_replay_give_the_final_rows(self):
        for connections, first_id in (("1", 1), ("4", 1000000)):
            with self.subTest(connections=connections):
                stop = threading.Event()
                thread = threading.Thread(target=self.writer, args=(stop, first_id))
                thread.start()
                try:
                    time.sleep(0.3)
                    cwd = temp_dir("cwd-")
                    r = run_quorlin(support.quorlin_args(self.server) + ["-d", "qm_writes", "-n", "w",
                                                                         "-k", connections], cwd=cwd)
                    time.sleep(0.3)
                finally:
                    stop.set()
                    thread.join()
                self.assertEqual(r.returncode, 0, r.describe())
                entries = ms.archive_entries(cwd / "w.zip")
                document = ms.manifests_in(entries)[WRITES]
                ms.check_scripts(self, document, entries)
                coordinates = document["binaryLog"]
                self.assertEqual(coordinates["state"], "recorded")
                (name, position, *_), = self.server.rows(b"SHOW MASTER STATUS")
                self.assertEqual(ms.name_of(coordinates["file"]), name)
                # Commits came after the snapshot, and before it.
                self.assertLess(coordinates["position"], int(position))
                written = entries[b"qm_writes/a_log.sql"].count(b"\nINSERT IGNORE ")
                self.assertGreater(written, 0)
                source = self.server.rows(b"SELECT id, note FROM qm_writes.a_log ORDER BY id")
                self.assertGreater(len(source), written)

                with harness.start_server() as target:
                    restored = run_quorlin(target.quorlin_args() + ["-r", str(cwd / "w.zip")])
                    self.assertEqual(restored.returncode, 0, restored.describe())
                    binlog = os.path.join(self.server.dir, "data", name.decode())
                    replay = subprocess.run(["mariadb-binlog", "--no-defaults",
                                             "--start-position=%d" % coordinates["position"], binlog],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
                    code, err = ds.feed_client(replay.stdout, target, extra=["--binary-mode"])
                    self.assertEqual((code, err), (0, b""))
                    self.assertEqual(target.rows(b"SELECT id, note FROM qm_writes.a_log ORDER BY id"), source)
                    self.assertEqual(target.rows(b"SELECT n FROM qm_writes.z_total"),
                                     self.server.rows(b"SELECT n FROM qm_writes.z_total"))
                    # The GTID position names the same point.
                    (gtid_at,), = self.server.rows(b"SELECT BINLOG_GTID_POS('%s', %d)" % (
                        name, coordinates["position"]))
                    self.assertEqual(coordinates["gtidPosition"].encode(), gtid_at)


if __name__ == "__main__":
    unittest.main()
