"""Connecting the way DBAs do: a socket path, an option file, a password
typed on the terminal, --version, restore and verify beside a running
backup, and a login that sends no password before TLS and none in clear."""

import fcntl
import os
import select
import subprocess
import termios
import unittest
import zipfile

import fake_server
import harness
from harness import closed_port, run_quorlin, spawn_quorlin, temp_dir
from test_hardening import make_certificates, start_tls_server

ANOTHER = b"Another instance of the program is running, exiting."
LOCK = ".wxconsole.lock"
PROMPT = b"Enter password: "


def defaults_file(text, mode=0o600, name="my.cnf"):
    """An option file holding TEXT (str or bytes) with MODE, in a fresh folder."""
    path = temp_dir("cnf-") / name
    path.write_bytes(harness._bytes(text))
    os.chmod(path, mode)
    return path


def tcp_lines(server=None, user=harness.USER, password=harness.PASSWORD):
    server = server or harness.shared_server()
    return "host=127.0.0.1\nport=%d\nuser=%s\npassword=%s\n" % (server.port, user, password)


def backed_up_tables(result, database):
    """The table scripts a file-mode run wrote for DATABASE."""
    return sorted(f for f in result.files() if f.startswith(database + b"/"))


def hold_guard(testcase, home):
    """A backup that waits for a greeting that never comes, holding the
    guard in HOME until the test ends."""
    listener = harness.HangingListener()
    testcase.addCleanup(listener.close)
    running = spawn_quorlin(["-s", "127.0.0.1", "-p", str(listener.port)], home=home)
    testcase.addCleanup(running.kill)
    testcase.assertTrue(listener.accepted.wait(30), "the backup never connected")
    testcase.assertTrue(os.path.exists(home / LOCK))
    return running


class VersionTest(unittest.TestCase):
    def test_version_is_one_line_on_stdout_without_logo_or_guard(self):
        home = temp_dir("home-")
        hold_guard(self, home)
        for args in (["--version"], ["-d", "shop", "--version"]):
            with self.subTest(args=args):
                r = run_quorlin(args, home=home)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"quorlin 1.1\n", b""), r.describe())
                self.assertEqual(r.files(), [])


class GuardTest(unittest.TestCase):
    maxDiff = None

    def test_verify_and_restore_run_beside_a_backup_and_a_second_backup_is_refused(self):
        db = harness.temp_database(self, "qc_guard", b"CREATE TABLE t (id INT); INSERT INTO t VALUES (1), (2);")
        self.addCleanup(harness.mysql, b"DROP DATABASE IF EXISTS qc_guard_copy;", check=False)
        cwd = temp_dir("cwd-")
        made = run_quorlin(harness.shared_server().quorlin_args() + ["-d", db, "-n", "last"], cwd=cwd)
        self.assertEqual(made.returncode, 0, made.describe())
        home = temp_dir("home-")
        running = hold_guard(self, home)

        verify = run_quorlin(["-v", str(cwd / "last.zip")], home=home)
        self.assertEqual(verify.returncode, 0, verify.describe())
        restore = run_quorlin(harness.shared_server().quorlin_args()
                              + ["-r", str(cwd / "last.zip"), "-i", "qc_guard_copy"], home=home)
        self.assertEqual(restore.returncode, 0, restore.describe())
        self.assertEqual(harness.rows(b"SELECT id FROM qc_guard_copy.t ORDER BY id"), [(b"1",), (b"2",)])
        for r in (verify, restore):
            self.assertNotIn(ANOTHER, r.stdout)

        second = run_quorlin(harness.shared_server().quorlin_args() + ["-d", db], home=home)
        self.assertEqual((second.returncode, second.stdout, second.stderr), (1, ANOTHER + b"\n", b""),
                         second.describe())
        self.assertEqual(second.error_log(), [ANOTHER])
        self.assertEqual(second.files(), [b"error.log"])
        self.assertIsNone(running.popen.poll(), "the holding backup ended early")
        # The guard's lock is the holder's, untouched by the runs beside it.
        self.assertEqual((home / LOCK).read_bytes(), b"%d\0" % running.pid)


class SocketTest(unittest.TestCase):
    maxDiff = None

    def test_a_backup_through_a_socket_at_a_path_of_its_own(self):
        db = harness.temp_database(self, "qc_socket", b"CREATE TABLE t (id INT); INSERT INTO t VALUES (5);")
        sock = harness.shared_server().socket
        self.assertNotEqual(sock, "/run/mysqld/mysqld.sock")
        # Server and port are not used: the socket is where the tool goes.
        for extra in ([], ["-s", "192.0.2.1", "-p", str(closed_port())]):
            with self.subTest(extra=extra):
                r = run_quorlin(["--socket=" + sock, "-u", "root", "-d", db, "-n", "s"] + extra)
                self.assertEqual(r.returncode, 0, r.describe())
                with zipfile.ZipFile(r.cwd / "s.zip") as zf:
                    self.assertIn(b"INSERT IGNORE `t` VALUES ('5');", zf.read("qc_socket/t.sql"))
                    self.assertTrue(zf.comment.startswith(b"server=" + os.fsencode(sock) + b"\n"), zf.comment)

    def test_a_socket_that_answers_nothing_is_a_failed_connection(self):
        missing = str(temp_dir("sock-") / "none.sock")
        r = run_quorlin(["--socket", missing, "-u", "root"])
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertEqual(r.console()[0], b"Not connect SQL server!")
        self.assertIn(os.fsencode(missing), r.console()[1])
        self.assertEqual(r.error_log(), [b"ERROR CONNECT: Server=" + os.fsencode(missing)
                                         + b",Port=3306,User=root,DataBase="])

    def test_refused_values(self):
        cases = [
            (["--socket="], b"Invalid socket value: "),
            (["-v", "x.zip", "--socket=/tmp/x"], b"Option --socket does not apply to --verify"),
            (["-v", "x.zip", "--ask-password"], b"Option --ask-password does not apply to --verify"),
            (["-w", "pw", "--ask-password"], b"Options --ask-password and --password exclude each other"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_quorlin(args)
                self.assertEqual(r.returncode, 2, r.describe())
                self.assertIn(message, r.console())
                self.assertIn(message, r.error_log())


class DefaultsFileTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        harness.mysql(b"DROP DATABASE IF EXISTS qc_cnf; CREATE DATABASE qc_cnf; CREATE TABLE qc_cnf.t (id INT);"
                      b" DROP USER IF EXISTS qc_cnf; CREATE USER qc_cnf IDENTIFIED BY 'se cr#et\"pw';"
                      b" GRANT SELECT, SHOW VIEW ON qc_cnf.* TO qc_cnf;")

    @classmethod
    def tearDownClass(cls):
        harness.mysql(b"DROP DATABASE IF EXISTS qc_cnf; DROP USER IF EXISTS qc_cnf;")

    def backup(self, path, extra=(), **kwargs):
        return run_quorlin(["--defaults-file=" + str(path), "-d", "qc_cnf", "-z"] + list(extra), **kwargs)

    def assertBackedUp(self, r):
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(backed_up_tables(r, b"qc_cnf"), [b"qc_cnf/t.sql"])

    def test_each_connection_key_is_read_from_either_group(self):
        port = harness.shared_server().port
        for group in ("client", "quorlin"):
            for text in (tcp_lines(),
                         "host=127.0.0.1\nport=%d\nuser=qc_cnf\npassword=\"se cr#et\\\"pw\"  # quoted\n" % port,
                         "socket=%s\nuser=root\n" % harness.shared_server().socket):
                with self.subTest(group=group, text=text):
                    self.assertBackedUp(self.backup(defaults_file("[%s]\n%s" % (group, text))))

    def test_the_stock_client_reads_the_same_password(self):
        port = harness.shared_server().port
        for line, right in (('password="se cr#et\\"pw"', True), ("password = 'se cr#et\"pw'   # a comment", True),
                            ('password="se\\scr#et\\"pw"', True), ('password=se cr#et"pw', False)):
            with self.subTest(line=line):
                path = defaults_file("# made by hand\n[client]\nhost=127.0.0.1\nport=%d\nuser=qc_cnf\n%s\n"
                                     % (port, line))
                stock = subprocess.run(["mariadb", "--defaults-file=" + str(path), "-e", "SELECT 1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(stock.returncode == 0, right, stock.stderr)
                mine = self.backup(path)
                self.assertEqual(mine.returncode, 0 if right else 3, mine.describe())

    def test_the_own_group_wins_wherever_it_stands_and_the_command_line_wins_over_both(self):
        shared = harness.shared_server()
        wrong = tcp_lines(password="wrong").replace("port=%d" % shared.port, "port=%d" % closed_port())
        path = defaults_file("[quorlin]\n%s[mysqld]\nuser=nobody\n[client]\n%s" % (tcp_lines(), wrong))
        self.assertBackedUp(self.backup(path))
        path = defaults_file("[client]\n%s" % wrong)
        r = self.backup(path)
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertBackedUp(self.backup(path, ["-p", str(shared.port), "-w", harness.PASSWORD]))
        # A server or port given on the command line outranks the file's socket.
        path = defaults_file("[client]\nsocket=/nonexistent.sock\nuser=bench\npassword=benchpw\n")
        self.assertBackedUp(self.backup(path, ["-s", "127.0.0.1", "-p", str(shared.port)]))

    def test_a_file_that_cannot_be_used_is_refused_before_anything_runs(self):
        good = "[client]\n" + tcp_lines()
        other = defaults_file(good)
        os.chown(other, 65534, 65534)
        link = temp_dir("cnf-") / "link.cnf"
        os.symlink(defaults_file(good, mode=0o644), link)
        cases = [
            (defaults_file(good, mode=0o644), b"group or others may read or write it (mode 0644)"),
            (defaults_file(good, mode=0o620), b"group or others may read or write it (mode 0620)"),
            (link, b"group or others may read or write it (mode 0644)"),
            (other, b"owned by another user"),
            (temp_dir("cnf-") / "missing.cnf", b"No such file or directory"),
            (temp_dir("cnf-"), b"not a regular file"),
            (defaults_file("user=bench\n[client]\n"), b"line 1: a setting before any group"),
            (defaults_file("[client]\n!include /etc/mysql/my.cnf\n"),
             b"line 2: directives such as !include are not read"),
            (defaults_file("[quorlin]\nusr=bench\n"), b"unknown key usr in [quorlin]"),
            (defaults_file("[client]\nssl=maybe\n"), b"ssl is neither on nor off: maybe"),
            (defaults_file("[quorlin]\npassword\n"), b"password needs a value"),
        ]
        for path, reason in cases:
            with self.subTest(path=path, reason=reason):
                r = self.backup(path, ["-l"])
                self.assertEqual(r.returncode, 2, r.describe())
                message = b"Not read defaults file " + os.fsencode(path) + b": " + reason
                self.assertEqual(r.console(), [message])
                self.assertEqual(r.error_log(), [message])
                self.assertEqual(r.process_log(), [b"Start back up tool.", b"Stop back up tool."])

    def test_other_programs_settings_in_the_shared_group_are_left_alone(self):
        path = defaults_file("[client]\ndefault-character-set=latin1\nloose-abc=1\n" + tcp_lines()
                             + "[mysqld]\nport=1\n[quorlin]\nssl-verify-server-cert=0\nssl=off\n")
        self.assertBackedUp(self.backup(path))

    def test_no_file_is_read_without_the_option(self):
        home = temp_dir("home-")
        (home / ".my.cnf").write_text("[client]\ninit-command=CREATE DATABASE qc_cnf_read\n")
        os.chmod(home / ".my.cnf", 0o600)
        self.addCleanup(harness.mysql, b"DROP DATABASE IF EXISTS qc_cnf_read;")
        r = run_quorlin(harness.shared_server().quorlin_args() + ["-d", "qc_cnf", "-z"], home=home,
                        env_extra={"MYSQL_HOME": str(home), "MARIADB_HOME": str(home)})
        self.assertBackedUp(r)
        self.assertEqual(harness.rows(b"SHOW DATABASES LIKE 'qc_cnf_read'"), [])

    def test_the_password_never_reaches_the_argument_vector(self):
        with harness.HangingListener() as listener:
            path = defaults_file("[quorlin]\nhost=127.0.0.1\nport=%d\npassword=Zq7cnfSecret\n" % listener.port)
            with spawn_quorlin(["--defaults-file", str(path)]) as running:
                self.assertTrue(listener.accepted.wait(30))
                with open("/proc/%d/cmdline" % running.pid, "rb") as f:
                    self.assertNotIn(b"Zq7cnfSecret", f.read())
                with open("/proc/%d/environ" % running.pid, "rb") as f:
                    self.assertNotIn(b"Zq7cnfSecret", f.read())


def on_terminal(args, typed):
    """Runs quorlin with a pseudo-terminal as its controlling terminal and
    standard input from /dev/null; types TYPED once the prompt shows.
    Returns (result, what the terminal showed)."""
    master, slave = os.openpty()
    argv, cwd, home = harness._prepare(args, None, None)

    def take_terminal():
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(argv, cwd=cwd, env=harness._environment(home, "C.UTF-8", None),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=take_terminal, pass_fds=(slave,))
    os.close(slave)
    shown = b""
    typed_yet = False
    try:
        # Generous: a sanitized build on a busy machine starts slowly.
        while select.select([master], [], [], 120)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # every end of the terminal closed: the run is over
                break
            if not chunk:
                break
            shown += chunk
            if not typed_yet and PROMPT in shown:
                os.write(master, typed)
                typed_yet = True
        if proc.poll() is None and not typed_yet:
            proc.kill()
        out, err = proc.communicate(timeout=120)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return harness.Result(proc.returncode, out, err, cwd, home), shown


class AskPasswordTest(unittest.TestCase):
    maxDiff = None

    def test_the_password_typed_on_the_terminal_is_used_and_not_echoed(self):
        db = harness.temp_database(self, "qc_ask", b"CREATE TABLE t (id INT);")
        args = ["-s", "127.0.0.1", "-p", str(harness.shared_server().port), "-u", "bench", "--ask-password",
                "-d", db, "-z"]
        r, shown = on_terminal(args, b"benchpw\n")
        self.assertEqual(r.returncode, 0, r.describe() + repr(shown))
        self.assertEqual(backed_up_tables(r, b"qc_ask"), [b"qc_ask/t.sql"])
        self.assertTrue(shown.startswith(PROMPT), shown)
        self.assertNotIn(b"benchpw", shown + r.stdout + r.stderr)
        wrong, _ = on_terminal(args, b"not-it\n")
        self.assertEqual(wrong.returncode, 3, wrong.describe())

    def test_the_prompt_outranks_the_defaults_file(self):
        db = harness.temp_database(self, "qc_ask", b"CREATE TABLE t (id INT);")
        path = defaults_file("[client]\n" + tcp_lines(password="wrong"))
        r, shown = on_terminal(["--defaults-file", str(path), "--ask-password", "-d", db, "-z"], b"benchpw\n")
        self.assertEqual(r.returncode, 0, r.describe() + repr(shown))

    def test_without_a_terminal_nothing_is_asked(self):
        argv, cwd, home = harness._prepare(["--ask-password", "-l"], None, None)
        proc = subprocess.run(argv, cwd=cwd, env=harness._environment(home, "C.UTF-8", None),
                              input=b"benchpw\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=60)
        r = harness.Result(proc.returncode, proc.stdout, proc.stderr, cwd, home)
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertEqual(r.console(), [b"Not ask password: no terminal"])
        self.assertEqual(r.error_log(), [b"Not ask password: no terminal"])
        self.assertEqual(r.process_log(), [b"Start back up tool.", b"Stop back up tool."])

    def test_with_a_password_option_nothing_is_asked(self):
        r, shown = on_terminal(["-w", "benchpw", "--ask-password"], b"x\n")
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertEqual(shown, b"")


if __name__ == "__main__":
    unittest.main()


class ClearTextTest(unittest.TestCase):
    """No password before TLS, none in clear: a server of our own asks for
    the clear-text plugin and keeps every byte it receives."""
    maxDiff = None
    PASSWORD = b"Zq7ClearSecret"

    @classmethod
    def setUpClass(cls):
        cls.certs = temp_dir("certs-")
        make_certificates(cls.certs)

    def login(self, fake, extra=()):
        where = ["--socket", fake.socket_path] if fake.port is None else ["-s", "127.0.0.1", "-p", str(fake.port)]
        return run_quorlin(where + ["-u", "qc_clear", "-w", self.PASSWORD] + list(extra))

    def test_the_password_is_never_sent_in_clear_over_tcp(self):
        asked = (b"the server asks for the password in clear text (mysql_clear_password),"
                 b" which is sent only over TLS or a Unix socket")
        no_tls = b"TLS/SSL error: SSL is required, but the server does not support it"
        cases = [
            (fake_server.CLEAR, [], asked),
            (fake_server.NATIVE, [], asked),
            # With TLS required nothing at all is sent to a server without it.
            (fake_server.CLEAR, ["--ssl"], no_tls),
            (fake_server.NATIVE, ["--ssl"], no_tls),
        ]
        for plugin, extra, reason in cases:
            with self.subTest(plugin=plugin, extra=extra):
                with fake_server.FakeServer(plugin=plugin) as fake:
                    r = self.login(fake, extra)
                self.assertEqual(r.returncode, 3, r.describe())
                self.assertEqual(r.console(), [b"Not connect SQL server!", reason])
                self.assertNotIn(self.PASSWORD, fake.received)
                if extra:
                    self.assertEqual(fake.received, b"")
                else:
                    # The login went as far as the server's request, and no further.
                    self.assertIn(b"qc_clear\0", fake.received)

    def test_over_tls_or_a_socket_the_clear_text_plugin_gets_the_password(self):
        certificate = (str(self.certs / "server.pem"), str(self.certs / "server.key"))
        for extra in ([], ["--ssl"]):
            with self.subTest(extra=extra):
                with fake_server.FakeServer(plugin=fake_server.NATIVE, offer_tls=True,
                                            certificate=certificate) as fake:
                    r = self.login(fake, extra)
                self.assertEqual(r.returncode, 3, r.describe())
                self.assertEqual(r.console(), [b"Not connect SQL server!", b"Access denied by the fake server"])
                self.assertNotIn(self.PASSWORD, fake.received)
                self.assertIn(self.PASSWORD, fake.decrypted)
        path = str(temp_dir("sock-") / "fake.sock")
        with fake_server.FakeServer(plugin=fake_server.NATIVE, socket_path=path) as fake:
            r = self.login(fake)
        self.assertEqual(r.console(), [b"Not connect SQL server!", b"Access denied by the fake server"])
        self.assertIn(self.PASSWORD, fake.received)


class TlsLoginTest(unittest.TestCase):
    """A real server with TLS: both password plugins still log in with
    --ssl, over TCP and over the socket, and a key file others can read is
    pointed out."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.certs = temp_dir("certs-")
        make_certificates(cls.certs)
        cls.server = start_tls_server(cls.certs)
        accounts = b""
        for host in (b"'%'", b"localhost"):
            accounts += (b"CREATE USER native@" + host + b" IDENTIFIED BY 'nativepw' REQUIRE SSL;"
                         b" CREATE USER edwards@" + host + b" IDENTIFIED VIA ed25519 USING PASSWORD('edwardspw')"
                         b" REQUIRE SSL; GRANT SELECT, SHOW VIEW ON qc_tls.* TO native@" + host
                         + b", edwards@" + host + b";")
        cls.server.mysql(b"INSTALL SONAME 'auth_ed25519'; CREATE DATABASE qc_tls; CREATE TABLE qc_tls.t (id INT);"
                         + accounts)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def backup(self, where, user, password, extra=()):
        return run_quorlin(where + ["-u", user, "-w", password, "-d", "qc_tls", "-z"] + list(extra))

    def test_native_and_ed25519_accounts_log_in_with_required_tls_over_tcp_and_the_socket(self):
        tcp = ["-s", "127.0.0.1", "-p", str(self.server.port)]
        for where in (tcp, ["--socket", self.server.socket]):
            for user, password in (("native", "nativepw"), ("edwards", "edwardspw")):
                with self.subTest(where=where[0], user=user):
                    r = self.backup(where, user, password, ["--ssl"])
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertEqual(backed_up_tables(r, b"qc_tls"), [b"qc_tls/t.sql"])
                    wrong = self.backup(where, user, "wrong", ["--ssl"])
                    self.assertEqual(wrong.returncode, 3, wrong.describe())

    def test_the_tls_keys_of_the_defaults_file(self):
        tcp = ["-s", "127.0.0.1", "-p", str(self.server.port)]
        plain = ["-s", "127.0.0.1", "-p", str(harness.shared_server().port)]
        ca = self.certs / "ca.pem"
        cases = [
            ("ssl-verify-server-cert\nssl-ca=%s\n" % ca, tcp, None),
            ("ssl-verify-server-cert=on\n", tcp, b"certificate"),  # no authority that signed it
            ("ssl=1\n", plain, b"TLS/SSL error: SSL is required, but the server does not support it"),
        ]
        for text, where, failure in cases:
            with self.subTest(text=text):
                cnf = defaults_file("[client]\nssl=0\n[quorlin]\n" + text)
                r = self.backup(where + ["--defaults-file", str(cnf)], "native", "nativepw")
                if failure is None:
                    self.assertEqual(r.returncode, 0, r.describe())
                else:
                    self.assertEqual(r.returncode, 3, r.describe())
                    self.assertIn(failure, r.console()[1])

    def test_a_key_file_others_can_read_or_a_link_is_pointed_out_and_the_run_goes_on(self):
        folder = temp_dir("keys-")
        key = self.certs / "server.key"
        for name, mode in (("private.key", 0o600), ("shared.key", 0o640), ("open.key", 0o604)):
            (folder / name).write_bytes(key.read_bytes())
            os.chmod(folder / name, mode)
        os.symlink(folder / "private.key", folder / "linked.key")
        tcp = ["-s", "127.0.0.1", "-p", str(self.server.port)]
        cert = ["--ssl-cert", str(self.certs / "server.pem")]
        for name, noticed in (("private.key", False), ("shared.key", True), ("open.key", True),
                              ("linked.key", True)):
            with self.subTest(key=name):
                path = str(folder / name)
                r = self.backup(tcp, "native", "nativepw", cert + ["--ssl-key", path])
                self.assertEqual(r.returncode, 0, r.describe())
                notice = b"Not private: the key file " + os.fsencode(path) + b" can be read by others"
                self.assertEqual(notice in r.console(), noticed, r.console())
                self.assertEqual(r.error_log(), [notice] if noticed else [])
        # The same for a key named in the defaults file.
        cnf = defaults_file("[quorlin]\nssl-key=%s\nssl-cert=%s\n" % (folder / "open.key", self.certs / "server.pem"))
        r = self.backup(tcp + ["--defaults-file", str(cnf)], "native", "nativepw")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn(b"Not private: the key file " + os.fsencode(str(folder / "open.key")) + b" can be read by others",
                      r.console())
