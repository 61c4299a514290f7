"""The command line and start-up of the built binary: help, syntax errors,
refused option values, the single-instance lock, the connection-failure
path and the bytes of option values."""

import os
import signal
import subprocess
import unittest

import harness
from harness import LOCALES, closed_port, run_quorlin, spawn_quorlin, wait_for

LOGO = b"\ncaption  : Quorlin\nversion  : 1.1 (23.05.2005)\n"
SYNTAX = b"Syntax command line error detected, aborting."
ANOTHER = b"Another instance of the program is running, exiting."
CHECKER_FAILED = b"Failed to init InstanceChecker."
NOT_CONNECT = b"Not connect SQL server!"
LOCK = ".wxconsole.lock"

# The option table in usage order: short name, long name, takes a value,
# description.
OPTIONS = [
    (b"?", b"help", False, b"show this help message"),
    (b"b", b"usebasename", False, b"not use database name in query"),
    (b"z", b"notzip", False, b"not create arhiv"),
    (b"l", b"log", False, b"store processing infomation in log file"),
    (b"s", b"server", True, b"server ( default=localhost )"),
    (b"p", b"port", True, b"port ( default=3306 )"),
    (b"u", b"user", True, b"user ( default=root )"),
    (b"w", b"password", True, b"password"),
    (b"d", b"database", True, b"database ( default=mysql )"),
    (b"h", b"host", True, b"host for authorized"),
    (b"o", b"output", True, b"output dir ( default=current )"),
    (b"n", b"name", True, b"name arhiv ( %dt%, %user%, %host%, %db% lower or upper case)"),
    (b"f", b"format_dt", True, b"date time format ( default=%Y%m%d%H%M%S )"),
    (b"m", b"limit", True, b"maximal count record from tables (for test using)"),
    (b"c", b"compression", True, b"compression level from 0 to 9 ( default 9 )"),
    (b"a", b"attachment", True, b"attachment text file for restore"),
    (b"t", b"table", True, b"name table for backup"),
    (b"j", b"jobs", True, b"compression threads ( default=number of processors )"),
    (b"r", b"restore", True, b"restore a backup (archive, directory or script) onto the server"),
    (b"v", b"verify", True, b"check a backup without a server"),
    (b"i", b"into", True, b"restore the scripts of one database into this database"),
    (b"x", b"full-schema", False,
     b"back up the whole schema: keys, indexes, views, sequences, triggers, routines, events"),
    (b"k", b"connections", True, b"server connections ( default=1, restore 4 )"),
    (b"q", b"client-quoting", False, b"quote values in the client, not on the server"),
    (None, b"ssl", False, b"require an encrypted connection"),
    (None, b"ssl-ca", True, b"certificate authority file that signed the server's certificate"),
    (None, b"ssl-cert", True, b"client certificate file"),
    (None, b"ssl-key", True, b"client key file"),
    (None, b"ssl-verify-server-cert", False, b"refuse a server whose certificate does not verify for the host"),
    (None, b"socket", True, b"connect through this Unix socket instead of server and port"),
    (None, b"defaults-file", True, b"read connection settings from groups [client] and [quorlin] of this option file"),
    (None, b"ask-password", False, b"ask for the password on the terminal"),
    (None, b"version", False, b"show the version and exit"),
    (None, b"exclude", True,
     b"leave out databases (DB) or tables (DB.TABLE) that match: * any bytes, ? one byte, \\ the next byte as it is"),
    (None, b"users", False,
     b"back up the accounts, roles and grants as statements; restore the accounts missing on the server"),
    (None, b"s3-ca", True, b"certificate authority file that signed the object store's certificate"),
]


def usage_rows(stderr):
    """(short, long, takes value, description) for each option line of the
    usage text, in order."""
    rows = []
    for line in stderr.split(b"\n"):
        if not line.startswith(b"  -"):
            continue
        names, _, desc = line.strip().partition(b"\t")
        names = names.strip()
        if names.startswith(b"--"):
            short, long_part = None, names[2:]
        else:
            short, _, long_part = names.partition(b", --")
            short = short[1:]
        takes_value = long_part.endswith(b"=<str>")
        long_name = long_part[:-len(b"=<str>")] if takes_value else long_part
        rows.append((short, long_name.strip(), takes_value, desc))
    return rows


def readme_option_rows():
    """(short, long) of each row of the README's option table."""
    rows = []
    readme = (harness.REPO / "README.md").read_bytes()
    table = readme[readme.index(b"| short | long |"):]
    for line in table.split(b"\n")[2:]:
        if not line.startswith(b"|"):
            break
        cells = [c.strip().strip(b"`") for c in line.split(b"|")[1:3]]
        rows.append((cells[0][1:] if cells[0] else None, cells[1][2:]))
    return rows


class StartTestCase(unittest.TestCase):
    maxDiff = None

    def assertLogoAndUsage(self, result):
        err = result.stderr
        self.assertTrue(err.startswith(LOGO), result.describe())
        # Three contact lines follow the caption and the version, then the
        # usage text.
        rest = err[len(LOGO):].split(b"\n")
        self.assertTrue(all(rest[:3]), rest[:4])
        usage_at = err.find(b"Usage: ")
        self.assertGreater(usage_at, 0, result.describe())
        self.assertEqual(err[:usage_at].count(b"\n"), 7, err[:usage_at])
        self.assertEqual(usage_rows(err), OPTIONS)

    def assertNoLogs(self, result):
        self.assertFalse(result.exists("error.log"), result.describe())
        self.assertFalse(result.exists("quorlin.log"), result.describe())


class HelpTest(StartTestCase):
    def test_help_prints_logo_and_usage_and_touches_no_file(self):
        for args in (["-?"], ["--help"], ["-?", "-l"], ["-l", "--help"],
                     ["-s", "127.0.0.1", "-l", "-?", "-d", "shop"]):
            for locale in LOCALES:
                with self.subTest(args=args, locale=locale):
                    r = run_quorlin(args, locale=locale)
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertEqual(r.stdout, b"")
                    self.assertLogoAndUsage(r)
                    self.assertEqual(r.console(), [])
                    self.assertEqual(r.files(), [])
                    # The lock is released at the end of the run.
                    self.assertFalse(os.path.lexists(r.home / LOCK))

    def test_the_readme_lists_every_option_of_the_usage_text(self):
        self.assertEqual(readme_option_rows(), [(o[0], o[1]) for o in OPTIONS])


class SyntaxErrorTest(StartTestCase):
    # args, a line the parser must print (None: only that it failed)
    CASES = [
        (["-y"], b"Unknown option 'y'"),
        (["--nosuch"], None),
        (["-s"], b"Option 's' requires a value."),
        (["-d", "shop", "-w"], b"Option 'w' requires a value."),
        (["--server"], None),
        (["stray"], None),
        # "/" does not start an option: an absolute path must stay a path.
        (["/?"], None),
        (["/s", "localhost"], None),
        (["-l", "-y"], b"Unknown option 'y'"),
        (["-y", "-l"], b"Unknown option 'y'"),
        (["-l", "-s", "127.0.0.1", "extra"], None),
        # The parser quotes the argument with its own bytes, UTF-8 or not.
        ([b"x\xc3\xbc"], b"Unexpected parameter 'x\xc3\xbc'"),
        ([b"x\xff"], b"Unexpected parameter 'x\xff'"),
    ]

    def test_syntax_errors_end_with_status_2(self):
        for args, parser_message in self.CASES:
            for locale in LOCALES:
                with self.subTest(args=args, locale=locale):
                    r = run_quorlin(args, locale=locale)
                    self.assertEqual(r.returncode, 2, r.describe())
                    self.assertEqual(r.stdout, b"")
                    self.assertLogoAndUsage(r)
                    # The parser's own message, then ours as the last line.
                    self.assertTrue(r.stderr.endswith(SYNTAX + b"\n"), r.describe())
                    self.assertEqual(r.console(), [SYNTAX])
                    tail = r.stderr[r.stderr.rfind(b"\n  -"):]
                    between = tail.split(b"\n")[2:-2]
                    self.assertTrue(any(between), r.describe())
                    if parser_message is not None:
                        self.assertIn(parser_message, between)
                    self.assertEqual(r.error_log(), [SYNTAX])
                    self.assertFalse(r.exists("quorlin.log"), r.describe())
                    self.assertEqual(sorted(r.files()), [b"error.log"])


class RefusedValueTest(StartTestCase):
    """Values that would reach the server or the compressor wrong are
    refused before anything connects."""

    CASES = [
        (["-p", "0"], [b"Invalid port value: 0"]),
        (["-p", "65536"], [b"Invalid port value: 65536"]),
        (["-p", "-1"], [b"Invalid port value: -1"]),
        (["-p", "4294970000"], [b"Invalid port value: 4294970000"]),
        (["-m", "abc"], [b"Invalid limit value: abc"]),
        (["-m", "-1"], [b"Invalid limit value: -1"]),
        (["-m", "+5"], [b"Invalid limit value: +5"]),
        (["-m", " 5"], [b"Invalid limit value:  5"]),
        (["-m", "5 "], [b"Invalid limit value: 5 "]),
        (["-m", "1e3"], [b"Invalid limit value: 1e3"]),
        (["-m", "1; DROP DATABASE shop"], [b"Invalid limit value: 1; DROP DATABASE shop"]),
        (["-m", "18446744073709551616"], [b"Invalid limit value: 18446744073709551616"]),
        (["-m", "0" * 21], [b"Invalid limit value: " + b"0" * 21]),
        (["-m", b"\xff\xfe"], [b"Invalid limit value: \xff\xfe"]),
        (["-m", "\u00e9"], [b"Invalid limit value: \xc3\xa9"]),
        (["-c", "10"], [b"Invalid compression level: 10"]),
        (["-c", "-1"], [b"Invalid compression level: -1"]),
        (["-c", "99999999999"], [b"Invalid compression level: 99999999999"]),
        # Every bad value is reported, in option-table order.
        (["-c", "10", "-m", "x", "-p", "0"],
         [b"Invalid port value: 0", b"Invalid limit value: x",
          b"Invalid compression level: 10"]),
        (["-j", "0"], [b"Invalid jobs value: 0"]),
        (["-j", "257"], [b"Invalid jobs value: 257"]),
        (["-j", "x"], [b"Invalid jobs value: x"]),
        (["--jobs=-3"], [b"Invalid jobs value: -3"]),
        (["-j", "0", "-c", "10"],
         [b"Invalid compression level: 10", b"Invalid jobs value: 0"]),
        (["-k", "0"], [b"Invalid connections value: 0"]),
        (["-k", "65"], [b"Invalid connections value: 65"]),
        (["-k", "x"], [b"Invalid connections value: x"]),
        (["-k", "+4"], [b"Invalid connections value: +4"]),
        (["-k", " 4"], [b"Invalid connections value:  4"]),
        (["--connections="], [b"Invalid connections value: "]),
        (["-k", "0", "-j", "0"], [b"Invalid jobs value: 0", b"Invalid connections value: 0"]),
    ]

    def check(self, args, messages, locale, extra):
        r = run_quorlin(["-s", "127.0.0.1"] + args + extra, locale=locale)
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.console(), messages, r.describe())
        self.assertEqual(r.error_log(), messages)
        if "-l" in extra:
            self.assertEqual(r.process_log(), [b"Start back up tool.", b"Stop back up tool."])
        else:
            self.assertFalse(r.exists("quorlin.log"))
        self.assertNotIn(b"Usage", r.stderr)
        # Nothing was attempted: no connection, no output.
        self.assertEqual(sorted(r.files()), [b"error.log"] + ([b"quorlin.log"] if "-l" in extra else []))

    def test_refused_values_end_with_status_2_in_every_mode(self):
        for args, messages in self.CASES:
            for locale in LOCALES:
                for extra in ([], ["-l"], ["-z"], ["-l", "-z", "-d", "shop"]):
                    with self.subTest(args=args, locale=locale, extra=extra):
                        self.check(args, messages, locale, extra)

    def test_refused_port_is_checked_before_the_connection(self):
        # With a port that would be refused, the closed-port connection
        # attempt must not happen at all.
        r = run_quorlin(["-s", "127.0.0.1", "-p", "70000"])
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertNotIn(NOT_CONNECT, r.console())
        self.assertFalse(any(t.startswith(b"ERROR CONNECT") for t in r.error_log()))


class ConnectionFailureTest(StartTestCase):
    """A failed connection ends with status 3, and the error-log line holds
    the option values byte for byte, whatever the locale."""

    def connect_line(self, server, port, user, database=b""):
        return (b"ERROR CONNECT: Server=" + server + b",Port=" + port
                + b",User=" + user + b",DataBase=" + database)

    def test_connection_failures(self):
        closed = str(closed_port()).encode()
        nohost = b"quorlin-no-such-host.invalid"
        cases = [
            # arguments, expected error-log line
            (["-s", "127.0.0.1", "-p", closed],
             self.connect_line(b"127.0.0.1", closed, b"root")),
            (["-s", "127.0.0.1", "-p", closed, "-u", "bench", "-w", "benchpw", "-d", "shop"],
             self.connect_line(b"127.0.0.1", closed, b"bench", b"shop")),
            # The host option joins the login name.
            (["-s", "127.0.0.1", "-p", closed, "-u", "bench", "-h", "10.0.0.%"],
             self.connect_line(b"127.0.0.1", closed, b"bench@10.0.0.%")),
            # Not wholly a number: the port falls back to 3306.
            (["-s", nohost, "-p", "3307x"], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-p", "abc"], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-p", ""], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-p", "1"], self.connect_line(nohost, b"1", b"root")),
            (["-s", nohost, "-p", "65535"], self.connect_line(nohost, b"65535", b"root")),
            (["-s", nohost, "-p", "0003307"], self.connect_line(nohost, b"3307", b"root")),
            # Accepted limit and compression values.
            (["-s", nohost, "-m", ""], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-m", "0"], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-m", "18446744073709551615"],
             self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-c", "0"], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-c", "9"], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-c", "x"], self.connect_line(nohost, b"3306", b"root")),
            (["-s", nohost, "-c", "5a"], self.connect_line(nohost, b"3306", b"root")),
            # Bytes that are not UTF-8, and UTF-8 that is not ASCII.
            ([b"-s", b"\xff\xfeX", "-p", "1"], self.connect_line(b"\xff\xfeX", b"1", b"root")),
            (["-s", "127.0.0.1", "-p", closed, "-u", b"\xe9t\xe9", "-h", b"h\xf6st",
              "-d", b"caf\xe9"],
             self.connect_line(b"127.0.0.1", closed, b"\xe9t\xe9@h\xf6st", b"caf\xe9")),
            (["-s", "127.0.0.1", "-p", closed, "-u", "J\u00fcrgen", "-d", "\u5e97"],
             self.connect_line(b"127.0.0.1", closed, "J\u00fcrgen".encode(), "\u5e97".encode())),
            # Value forms of the parser.
            (["-s127.0.0.1", "-p" + closed.decode(), "--user=bench", "--database", "shop"],
             self.connect_line(b"127.0.0.1", closed, b"bench", b"shop")),
            (["-s=127.0.0.1", "-p:" + closed.decode(), "-u", "a", "-u", "b"],
             self.connect_line(b"127.0.0.1", closed, b"b")),
        ]
        for args, line in cases:
            for locale in LOCALES:
                with self.subTest(args=args, locale=locale):
                    r = run_quorlin(list(args) + ["-w", "s3cr3t-pw"], locale=locale)
                    self.assertEqual(r.returncode, 3, r.describe())
                    self.assertEqual(r.error_log(), [line])
                    console = r.console()
                    self.assertEqual(len(console), 2, r.describe())
                    self.assertEqual(console[0], NOT_CONNECT)
                    self.assertTrue(console[1], r.describe())
                    for output in (r.stdout, r.stderr, r.read("error.log")):
                        self.assertNotIn(b"s3cr3t-pw", output)
                    # No archive, no script, no process log without -l.
                    self.assertEqual(r.files(), [b"error.log"])

    def test_failed_connection_leaves_an_existing_archive_alone(self):
        closed = str(closed_port())
        cwd = harness.temp_dir()
        (cwd / "full.zip").write_bytes(b"previous archive")
        r = run_quorlin(["-s", "127.0.0.1", "-p", closed, "-n", "full"], cwd=cwd)
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertEqual(r.read("full.zip"), b"previous archive")
        self.assertEqual(sorted(r.files()), [b"error.log", b"full.zip"])


class SingleInstanceTest(StartTestCase):
    def hold_lock(self, listener, home, args=()):
        """Start a run that hangs waiting for the listener's greeting, and
        so holds the lock in HOME until it is killed."""
        running = spawn_quorlin(["-s", "127.0.0.1", "-p", str(listener.port)] + list(args),
                                home=home)
        self.addCleanup(running.kill)
        self.assertTrue(listener.accepted.wait(30), "the first run never connected")
        self.assertTrue(os.path.exists(home / LOCK))
        return running

    def assertRefused(self, r):
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.stdout, ANOTHER + b"\n")
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.error_log(), [ANOTHER])
        self.assertFalse(r.exists("quorlin.log"))
        self.assertEqual(r.files(), [b"error.log"])

    def test_second_start_is_refused_while_a_run_holds_the_lock(self):
        home = harness.temp_dir("home-")
        closed = str(closed_port())
        with harness.HangingListener() as listener:
            first = self.hold_lock(listener, home)
            for args in (["-s", "127.0.0.1", "-p", closed], ["-?"], ["--help", "-l"],
                         ["-y"], ["-l", "-s", "127.0.0.1", "-p", closed], ["-p", "0"]):
                for locale in LOCALES:
                    with self.subTest(args=args, locale=locale):
                        self.assertRefused(run_quorlin(args, home=home, locale=locale))
            self.assertIsNone(first.popen.poll(), "the first run ended early")

            # A run killed outright leaves its lock file behind; that must
            # not block the next run.
            first.kill(signal.SIGKILL)
            self.assertTrue(os.path.exists(home / LOCK))
            r = run_quorlin(["-s", "127.0.0.1", "-p", closed, "-l"], home=home)
            self.assertEqual(r.returncode, 3, r.describe())
            self.assertNotIn(ANOTHER, r.stdout)
            self.assertEqual(r.process_log(), [b"Start back up tool.", b"Stop back up tool."])
            self.assertFalse(os.path.lexists(home / LOCK))

    def test_lock_file_naming_a_live_process_refuses(self):
        home = harness.temp_dir("home-")
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        lock = home / LOCK
        lock.write_bytes(b"%d\0" % sleeper.pid)
        os.chmod(lock, 0o600)
        self.assertRefused(run_quorlin(["-?"], home=home))
        # The refused run leaves the other instance's lock as it was.
        self.assertEqual(lock.read_bytes(), b"%d\0" % sleeper.pid)

    def test_lock_file_of_a_dead_process_does_not_block(self):
        home = harness.temp_dir("home-")
        dead = subprocess.Popen(["true"])
        dead.wait()
        lock = home / LOCK
        lock.write_bytes(b"%d\0" % dead.pid)
        os.chmod(lock, 0o600)
        r = run_quorlin(["-?"], home=home)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.lexists(lock))

    def test_missing_home_runs_without_the_guard(self):
        closed = str(closed_port())
        for args, status in ((["-?"], 0), (["-s", "127.0.0.1", "-p", closed], 3),
                             (["-y"], 2)):
            for locale in LOCALES:
                with self.subTest(args=args, locale=locale):
                    home = harness.temp_dir("home-") / "missing"
                    r = run_quorlin(args, home=home, locale=locale)
                    self.assertEqual(r.returncode, status, r.describe())
                    self.assertEqual(r.stdout, CHECKER_FAILED + b"\n")
                    self.assertEqual(r.error_log()[0], CHECKER_FAILED)
                    if status == 0:
                        self.assertIn(LOGO, r.stderr)
                        self.assertIn(b"Usage: ", r.stderr)


class PasswordHiddenTest(unittest.TestCase):
    """While a run is going on, its password is not in the process listing."""

    def test_password_is_overwritten_in_the_argument_vector(self):
        forms = [
            (["-w", "s3cr3t"], [b"-w", b"xxxxxx"]),
            (["-ws3cr3t"], [b"-wxxxxxx"]),
            (["--password=s3cr3t"], [b"--password=xxxxxx"]),
            (["--password", "s3cr3t"], [b"--password", b"xxxxxx"]),
            (["-w", b"p\xe4ss w\xf6rd"], [b"-w", b"xxxxxxxxx"]),
        ]
        for args, shown in forms:
            with self.subTest(args=args):
                with harness.HangingListener() as listener:
                    with spawn_quorlin(["-s", "127.0.0.1", "-p", str(listener.port),
                                        "-u", "bench"] + args) as running:
                        self.assertTrue(listener.accepted.wait(30))
                        with open("/proc/%d/cmdline" % running.pid, "rb") as f:
                            argv = f.read().split(b"\0")[:-1]
                        self.assertEqual(argv[-len(shown):], shown, argv)
                        for arg in argv:
                            self.assertNotIn(b"s3cr3t", arg)
                            self.assertNotIn(b"p\xe4ss", arg)


if __name__ == "__main__":
    unittest.main()
