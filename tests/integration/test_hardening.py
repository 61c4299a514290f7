"""The tool as an attacker or a fault would meet it: outputs readable by
their owner only, names that try to forge log lines or steer the terminal,
links the tool did not make, temporaries of a killed run, encrypted
connections, a memory limit, and a server that goes away mid-run."""

import os
import re
import resource
import shutil
import subprocess
import unittest
import zipfile

import harness
from harness import LOCALES, run_quorlin, spawn_quorlin, temp_dir, wait_for
import archive_support as support
import dump_support as ds

# A name that would write a complete fake log line and colour the terminal.
FAKE = b"v\nThu Jun 02 09:05:01 2005: ERROR forged\r\x1b[31m"
FAKE_ENCODED = b"v%0AThu Jun 02 09:05:01 2005: ERROR forged%0D%1B[31m"
FAKE_SHOWN = b"v\\x0aThu Jun 02 09:05:01 2005: ERROR forged\\x0d\\x1b[31m"


def modes(root):
    """{relative path: permission bits} of everything under ROOT."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, root)] = os.lstat(path).st_mode & 0o777
    return out


class PrivateOutputTest(unittest.TestCase):
    maxDiff = None

    def test_backups_are_readable_by_their_owner_only_whatever_the_umask(self):
        db = harness.temp_database(self, "qh_modes", b"CREATE TABLE t (id INT); INSERT INTO t VALUES (1);")
        for mask in (0o022, 0o002, 0o077):
            with self.subTest(umask=oct(mask)):
                with support.umask(mask):
                    cwd = temp_dir("cwd-")
                    archive = run_quorlin(support.quorlin_args() + ["-d", db, "-n", "a", "-l"], cwd=cwd)
                    files = run_quorlin(support.quorlin_args() + ["-d", db, "-z"], cwd=cwd)
                self.assertEqual(archive.returncode, 0, archive.describe())
                self.assertEqual(files.returncode, 0, files.describe())
                found = modes(cwd)
                self.assertEqual(found["a.zip"], 0o600)
                self.assertEqual(found["qh_modes"], 0o700)
                self.assertEqual(found["qh_modes/t.sql"], 0o600)
                # The logs hold no data; they keep what the umask gives.
                self.assertEqual(found["quorlin.log"], 0o666 & ~mask)


class ForgedNamesTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.db = b"qh_" + FAKE
        harness.mysql(b"DROP DATABASE IF EXISTS " + harness.quote_name(cls.db) + b"; CREATE DATABASE "
                      + harness.quote_name(cls.db) + b"; USE " + harness.quote_name(cls.db) + b";"
                      b" CREATE TABLE " + harness.quote_name(b"t" + FAKE) + b" ("
                      + harness.quote_name(b"c" + FAKE) + b" INT, v VARCHAR(20));"
                      b" INSERT INTO " + harness.quote_name(b"t" + FAKE) + b" VALUES (1, 'one'), (2, NULL);"
                      b" CREATE TABLE gone (a INT);"
                      b" CREATE VIEW " + harness.quote_name(b"w" + FAKE) + b" AS SELECT a FROM gone;"
                      b" DROP TABLE gone;")

    @classmethod
    def tearDownClass(cls):
        harness.mysql(b"DROP DATABASE IF EXISTS " + harness.quote_name(cls.db) + b";")

    def check_lines(self, r):
        # Every line of both logs is a stamp and a text (log_texts checks).
        for text in r.error_log() + r.process_log():
            self.assertNotIn(b"\x1b", text)
            self.assertNotIn(b"\r", text)
        # Every console line is a stamped message, or the second line of the
        # tool's own "\nBackup database: " message.
        lines = r.stderr.split(b"\n")[:-1]
        for before, line in zip([b""] + lines, lines):
            stamped = harness.CONSOLE_LINE.match(line)
            self.assertTrue(stamped or (before.endswith(b": ") and line.startswith(b"Backup database: ")),
                            line)
        self.assertNotIn(b"\x1b", r.stderr)
        self.assertNotIn(b"\r", r.stderr)

    def test_no_name_writes_a_line_of_its_own_and_the_data_restores_under_its_real_name(self):
        for mode in (["-z"], ["-n", "named"]):
            for locale in LOCALES:
                with self.subTest(mode=mode, locale=locale):
                    r = run_quorlin(support.quorlin_args() + ["-l", "-d", self.db] + mode, locale=locale)
                    self.assertEqual(r.returncode, 4, r.describe())
                    self.check_lines(r)
                    self.assertIn(b"Backup table: t" + FAKE_SHOWN, r.console())
                    listing = (b"ERROR QUERY: SHOW FULL COLUMNS FROM `w" + FAKE_SHOWN + b"` FROM `qh_"
                               + FAKE_SHOWN + b"`: View ")
                    self.assertTrue(any(line.startswith(listing) for line in r.error_log()), r.error_log())
                    folder = b"qh_" + FAKE_ENCODED
                    if mode == ["-z"]:
                        self.assertIn(folder + b"/t" + FAKE_ENCODED + b".sql", r.files())
                        script = r.read(os.fsdecode(folder + b"/t" + FAKE_ENCODED + b".sql"))
                    else:
                        with zipfile.ZipFile(r.cwd / "named.zip.partial") as zf:
                            names = [os.fsencode(n) for n in zf.namelist()]
                            self.assertIn(folder + b"/t" + FAKE_ENCODED + b".sql", names)
                            script = zf.read(os.fsdecode(folder + b"/t" + FAKE_ENCODED + b".sql"))
                    with harness.start_server() as target:
                        self.assertEqual(ds.feed_client(script, target, locale), (0, b""))
                        self.assertEqual(ds.snapshot(target, self.db, b"t" + FAKE),
                                         ds.snapshot(None, self.db, b"t" + FAKE))

    def test_a_database_option_with_control_bytes_names_one_file(self):
        r = run_quorlin(support.quorlin_args() + ["-d", self.db, "-t", b"t" + FAKE])
        self.assertEqual(r.returncode, 0, r.describe())
        names = [n for n in r.files() if n.endswith(b".zip")]
        self.assertEqual(len(names), 1, r.files())
        self.assertTrue(names[0].endswith(b"_qh_" + FAKE_ENCODED + b".zip"), names)
        self.check_lines(r)

    def test_the_archive_comment_holds_three_lines_whatever_the_values(self):
        user = b"qh\nuser=root"
        harness.mysql(b"CREATE USER " + harness.quote_literal(user) + b"@'%' IDENTIFIED BY 'pw';"
                      b" GRANT SELECT ON *.* TO " + harness.quote_literal(user) + b"@'%';")
        self.addCleanup(harness.mysql, b"DROP USER " + harness.quote_literal(user) + b"@'%';")
        r = run_quorlin(support.quorlin_args(user=user, password="pw") + ["-d", self.db, "-n", "c"])
        self.assertEqual(r.returncode, 4, r.describe())
        with zipfile.ZipFile(r.cwd / "c.zip.partial") as zf:
            self.assertEqual(zf.comment, b"server=127.0.0.1\nport=%d\nuser=qh\\x0auser=root"
                             % harness.shared_server().port)


class LinkedFolderTest(unittest.TestCase):
    maxDiff = None

    def test_a_database_folder_that_is_a_link_is_refused(self):
        db = harness.temp_database(self, "qh_linked", b"CREATE TABLE a (id INT); CREATE TABLE b (id INT);")
        cwd = temp_dir("cwd-")
        (cwd / "elsewhere").mkdir()
        os.symlink("elsewhere", cwd / "qh_linked")
        r = run_quorlin(support.quorlin_args() + ["-z", "-d", db], cwd=cwd)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(r.console(), ds.table_messages(db, [b"a"]) + [b"Not write file qh_linked/a.sql",
                                                                        b"Backup table: b",
                                                                        b"Not write file qh_linked/b.sql"])
        self.assertEqual(r.error_log(), [b"ERROR FILE: qh_linked/a.sql: the folder is a symbolic link",
                                         b"ERROR FILE: qh_linked/b.sql: the folder is a symbolic link"])
        self.assertEqual(os.listdir(cwd / "elsewhere"), [])


class LinkedLogTest(unittest.TestCase):
    maxDiff = None

    def test_logs_that_are_links_are_not_written_through_and_the_backup_is_still_made(self):
        db = harness.temp_database(self, "qh_logs", b"CREATE TABLE t (id INT); INSERT INTO t VALUES (1);"
                                   b" CREATE TABLE gone (a INT); CREATE VIEW broken AS SELECT a FROM gone;"
                                   b" DROP TABLE gone;")
        cwd = temp_dir("cwd-")
        (cwd / "precious.txt").write_bytes(b"keep me\n")
        os.symlink("precious.txt", cwd / "error.log")
        os.symlink("precious.txt", cwd / "quorlin.log")
        r = run_quorlin(support.quorlin_args() + ["-l", "-d", db, "-n", "b"], cwd=cwd)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual((cwd / "precious.txt").read_bytes(), b"keep me\n")
        self.assertIn(b"Not open log file error.log", r.console())
        self.assertIn(b"Not open log file quorlin.log", r.console())
        with zipfile.ZipFile(cwd / "b.zip.partial") as zf:
            self.assertIn("qh_logs/t.sql", zf.namelist())


class StaleTemporaryTest(unittest.TestCase):
    maxDiff = None

    def test_temporaries_of_a_killed_run_are_removed_by_the_next(self):
        db = harness.temp_database(self, "qh_stale", b"CREATE TABLE t (id INT); CREATE TABLE w (id INT);")
        cwd = temp_dir("cwd-")
        (cwd / "qh_stale").mkdir()
        left = ["keep.zip.tmpA1b2C3", "qh_stale/t.sql.tmpZ9y8X7", "qh_stale/w.sql.tmpQ1w2E3"]
        foreign = ["keep.zip.tmp-mine", "keep.zip.tmpA1b2C3.bak", "qh_stale/u.sql.tmpZ9y8X7", "notes.tmpA1b2C3"]
        for name in left + foreign:
            (cwd / name).write_bytes(b"left behind")
        archive = run_quorlin(support.quorlin_args() + ["-d", db, "-n", "keep"], cwd=cwd)
        # Tables read ahead on two connections share one look at the folder.
        files = run_quorlin(support.quorlin_args() + ["-z", "-k", "2", "-d", db], cwd=cwd)
        self.assertEqual((archive.returncode, files.returncode), (0, 0), archive.describe() + files.describe())
        for name in left:
            self.assertFalse((cwd / name).exists(), name)
        for name in foreign:
            self.assertEqual((cwd / name).read_bytes(), b"left behind", name)


def make_certificates(directory):
    """A CA and a server certificate for 127.0.0.1 signed by it, in DIRECTORY."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=Quorlin test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (directory / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


def start_tls_server(certs, *mariadbd_args):
    """A server that offers TLS with the certificates make_certificates wrote in CERTS."""
    return harness.start_server("--ssl-ca=%s" % (certs / "ca.pem"), "--ssl-cert=%s" % (certs / "server.pem"),
                                "--ssl-key=%s" % (certs / "server.key"), *mariadbd_args)


class TlsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.certs = temp_dir("certs-")
        make_certificates(cls.certs)
        cls.server = start_tls_server(cls.certs)
        cls.server.mysql(b"CREATE USER 'secure'@'%' IDENTIFIED BY 'securepw' REQUIRE SSL;"
                         b" GRANT SELECT, SHOW VIEW ON *.* TO 'secure'@'%';"
                         b" CREATE DATABASE qh_tls; CREATE TABLE qh_tls.t (id INT); INSERT INTO qh_tls.t VALUES (7);"
                         b" SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = ON;")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_against(self, server, extra, user="secure", password="securepw", database="qh_tls"):
        return run_quorlin(["-s", "127.0.0.1", "-p", str(server.port), "-u", user, "-w", password,
                            "-z", "-d", database] + extra)

    def connections(self):
        """How the server saw each login of the account 'secure'."""
        return [r[0] for r in self.server.rows(b"SELECT argument FROM mysql.general_log"
                                               b" WHERE command_type = 'Connect' AND argument LIKE 'secure@%'")]

    def test_tls_is_used_whenever_the_server_offers_it(self):
        self.server.mysql(b"TRUNCATE mysql.general_log;")
        r = self.run_against(self.server, [])
        # The account may only log in encrypted.
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.read("qh_tls/t.sql").split(b"\n")[4], b"INSERT IGNORE `t` VALUES ('7');")
        self.assertTrue(self.connections() and all(c.endswith(b"using SSL/TLS") for c in self.connections()),
                        self.connections())

    def test_required_tls_refuses_a_server_without_it(self):
        plain = harness.shared_server()
        r = self.run_against(plain, ["--ssl"], user="bench", password="benchpw", database="mysql")
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertEqual(r.console(), [b"Not connect SQL server!",
                                       b"TLS/SSL error: SSL is required, but the server does not support it"])
        self.assertFalse([f for f in r.files() if f.endswith(b".sql")])
        self.assertEqual(self.run_against(self.server, ["--ssl"]).returncode, 0)

    def test_the_server_certificate_is_verified_on_request(self):
        r = self.run_against(self.server, ["--ssl-verify-server-cert"])
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertIn(b"Not connect SQL server!", r.console())
        self.assertTrue(any(b"certificate" in m for m in r.console()), r.console())
        trusted = self.run_against(self.server, ["--ssl-verify-server-cert", "--ssl-ca",
                                                 str(self.certs / "ca.pem")])
        self.assertEqual(trusted.returncode, 0, trusted.describe())


@unittest.skipIf(harness.SANITIZED, "the sanitizers reserve more address space than the limit allows")
class MemoryLimitTest(unittest.TestCase):
    maxDiff = None

    def test_a_row_beyond_the_memory_limit_ends_the_run_cleanly(self):
        with harness.start_server("--max-allowed-packet=256M") as server:
            server.mysql(b"CREATE DATABASE qh_mem; CREATE TABLE qh_mem.big (id INT, v LONGBLOB);"
                         b" INSERT INTO qh_mem.big VALUES (1, REPEAT('a', 49500000)), (2, 'x');")

            def limited():
                limit = 200 * 1024 * 1024
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

            for mode in ([], ["-z"]):
                with self.subTest(mode=mode):
                    cwd = temp_dir("cwd-")
                    argv, _, home = harness._prepare(server.quorlin_args() + ["-d", "qh_mem", "-n", "m"] + mode,
                                                     cwd, None)
                    proc = subprocess.run(argv, cwd=cwd, env=harness._environment(home, "C.UTF-8", None),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited,
                                          timeout=300)
                    # Either it fits, or the run says so and ends with 4; never an abort.
                    self.assertIn(proc.returncode, (0, 4), proc.stderr[-2000:])
                    leftovers = [p for p in modes(cwd) if ".tmp" in p]
                    self.assertEqual(leftovers, [])
                    if proc.returncode == 4:
                        # Where memory ran out decides the words: the run's own
                        # message, or the output that could not be completed.
                        errors = harness.log_texts((cwd / "error.log").read_bytes())
                        self.assertTrue([e for e in errors if re.match(rb"ERROR (MEMORY|ARCHIVE|FILE|QUERY): ", e)],
                                        errors)
                        self.assertTrue(re.search(rb"Not enough memory|Not write (archive|file)|Not complete table",
                                                  proc.stderr), proc.stderr[-2000:])


@unittest.skipIf(harness.SANITIZED, "a sanitized process's core holds the sanitizers' shadow memory")
class PasswordInMemoryTest(unittest.TestCase):
    maxDiff = None

    @unittest.skipUnless(shutil.which("gcore"), "gcore (gdb) is not installed")
    def test_a_core_dump_taken_mid_run_holds_no_copy_of_the_password(self):
        password = b"Zq7SecretPw93"
        db = harness.temp_database(self, "qh_core", b"CREATE TABLE held (id INT);")
        harness.mysql(b"CREATE USER 'qh_core'@'%' IDENTIFIED BY '" + password + b"';"
                      b" GRANT SELECT ON *.* TO 'qh_core'@'%';")
        self.addCleanup(harness.mysql, b"DROP USER 'qh_core'@'%';")
        # From the command line, and from a defaults file (whose reading
        # must leave no copy behind either).
        cnf = temp_dir("cnf-") / "my.cnf"
        cnf.write_bytes(b"[client]\nhost=127.0.0.1\nport=%d\nuser=qh_core\npassword=wrong\n"
                        b"[quorlin]\npassword = \"%s\"\n" % (harness.shared_server().port, password))
        os.chmod(cnf, 0o600)
        for args in (support.quorlin_args(user="qh_core", password=password.decode()), ["--defaults-file", cnf]):
            with self.subTest(args=args[0]):
                release = harness.lock_table(self, b"qh_core.held")
                cores = temp_dir("core-")
                with spawn_quorlin(args + ["-d", db]) as run:
                    def waiting():
                        return harness.rows(b"SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                                            b" WHERE USER = 'qh_core' AND STATE LIKE 'Waiting for table%'")[0][0] == b"1"
                    self.assertTrue(wait_for(waiting, timeout=30), "the run never waited for the table")
                    subprocess.run(["gcore", "-o", str(cores / "core"), str(run.pid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                    release()
                    r = run.wait(timeout=60)
                self.assertEqual(r.returncode, 0, r.describe())
                core = b"".join(p.read_bytes() for p in cores.iterdir())
                self.assertGreater(len(core), 100000)
                for encoding in ("ascii", "utf-16-le", "utf-32-le"):
                    self.assertEqual(core.count(password.decode().encode(encoding)), 0, encoding)


class LostServerTest(unittest.TestCase):
    maxDiff = None

    def test_a_server_gone_mid_run_is_reported_once_with_what_was_not_backed_up(self):
        server = harness.start_server()
        self.addCleanup(server.stop)
        server.mysql(b"CREATE DATABASE qh_a; USE qh_a; CREATE TABLE t1 (id INT); INSERT INTO t1 VALUES (1);"
                     + ds.slow_view_sql(2000, b"0.01") +
                     b" CREATE TABLE u2 (id INT); CREATE DATABASE qh_b; CREATE TABLE qh_b.x (id INT);")
        with spawn_quorlin(server.quorlin_args()) as run:
            def reading_slow():
                return server.rows(b"SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                                   b" WHERE DB = 'qh_a' AND INFO LIKE 'SELECT CONCAT(% FROM `slow`'")[0][0] != b"0"
            self.assertTrue(wait_for(reading_slow, timeout=60), "the slow view was never read")
            server.stop()
            r = run.wait(timeout=120)
        self.assertEqual(r.returncode, 4, r.describe())
        lost = [m for m in r.console() if m.startswith(b"Connection lost: ")]
        self.assertEqual(len(lost), 1, r.console())
        # The rest of qh_a, and every database after it (qh_b, and the
        # system databases listed after it), in one message.
        self.assertIn(b"; not backed up: `qh_a`.`t1`, `qh_a`.`u2`, ", lost[0])
        self.assertIn(b"`qh_b`", lost[0])
        self.assertFalse([m for m in r.console() if m.startswith(b"Not select database")], r.console())
        self.assertEqual(len([e for e in r.error_log() if e.startswith(b"ERROR CONNECTION: ")]), 1)


if __name__ == "__main__":
    unittest.main()
