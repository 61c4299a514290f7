"""The two log files as the built binary writes them: the process log's
start and stop lines, the time stamps, appending to what earlier runs
left, and the console messages when a log line cannot be written."""

import datetime
import os
import subprocess
import unittest

import harness
from harness import LOCALES, closed_port, run_quorlin

START = b"Start back up tool."
STOP = b"Stop back up tool."
SYNTAX = b"Syntax command line error detected, aborting."

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def stamp(when):
    """The 24-character log stamp for a datetime, English names, day
    zero-padded."""
    return ("%s %s %02d %02d:%02d:%02d %04d" % (
        DAYS[when.weekday()], MONTHS[when.month - 1], when.day,
        when.hour, when.minute, when.second, when.year)).encode()


def stamps_between(before, after, zone):
    """Every stamp a line written between two epoch times may carry."""
    return {stamp(t) for t in harness.seconds_between(before, after, zone)}


def failing_run_args(log=True):
    """A run that reaches the backup and fails to connect at once."""
    args = ["-s", "127.0.0.1", "-p", str(closed_port())]
    return args + ["-l"] if log else args


class ProcessLogTest(unittest.TestCase):
    maxDiff = None

    def test_start_and_stop_lines_carry_the_local_time(self):
        # Zones with whole-hour and half-hour offsets, on both sides of UTC.
        for zone in ("UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati"):
            for locale in LOCALES:
                with self.subTest(zone=zone, locale=locale):
                    before = datetime.datetime.now().timestamp()
                    r = run_quorlin(failing_run_args(), locale=locale,
                                    env_extra={"TZ": zone})
                    after = datetime.datetime.now().timestamp()
                    self.assertEqual(r.returncode, 3, r.describe())
                    self.assertEqual(r.process_log(), [START, STOP])
                    allowed = stamps_between(before, after, zone)
                    lines = r.read("quorlin.log").split(b"\n")[:-1]
                    lines += r.read("error.log").split(b"\n")[:-1]
                    for line in lines:
                        self.assertIn(line[:24], allowed, line)
                        self.assertEqual(line[24:26], b": ")

    def test_log_switch_alone_writes_nothing_else_to_the_process_log(self):
        r = run_quorlin(failing_run_args())
        self.assertEqual(r.read("quorlin.log")[24:26], b": ")
        data = r.read("quorlin.log")
        self.assertEqual(data.count(b"\n"), 2)
        self.assertTrue(data.endswith(b": " + STOP + b"\n"))
        # The failed connection goes to the error log only.
        self.assertEqual(len(r.error_log()), 1)
        self.assertTrue(r.error_log()[0].startswith(b"ERROR CONNECT: Server=127.0.0.1,Port="))

    def test_a_good_backup_is_framed_by_start_and_stop(self):
        server = harness.shared_server()
        db = harness.temp_database(self, "quorlin_log_frame",
                                   b"CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2);")
        for locale in LOCALES:
            with self.subTest(locale=locale):
                r = run_quorlin(server.quorlin_args() + ["-d", db, "-l"], locale=locale)
                self.assertEqual(r.returncode, 0, r.describe())
                texts = r.process_log()
                self.assertEqual(texts[0], START)
                self.assertEqual(texts[-1], STOP)
                self.assertGreater(len(texts), 2)
                self.assertFalse(r.exists("error.log"), r.error_log())
                self.assertEqual(len([f for f in r.files() if f.endswith(b".zip")]), 1,
                                 r.describe())
                self.assertFalse(os.path.lexists(r.home / ".wxconsole.lock"))

    def test_unknown_database_is_a_failed_connection(self):
        server = harness.shared_server()
        r = run_quorlin(server.quorlin_args() + ["-d", "quorlin_no_such_db", "-l"])
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertEqual(r.process_log(), [START, STOP])
        self.assertEqual(r.error_log(), [
            b"ERROR CONNECT: Server=127.0.0.1,Port=%d,User=bench,DataBase=quorlin_no_such_db"
            % server.port])
        self.assertEqual(r.files(), [b"error.log", b"quorlin.log"])

    def test_without_log_switch_there_is_no_process_log(self):
        r = run_quorlin(failing_run_args(log=False))
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertFalse(r.exists("quorlin.log"))


class AppendTest(unittest.TestCase):
    maxDiff = None

    def test_lines_are_added_after_whatever_the_files_held(self):
        # Earlier contents stay byte for byte, whatever their line ends,
        # a last line without an end included.
        earlier = [
            b"",
            b"plain line\n",
            b"crlf line\r\nlone cr\rlast without end",
            b"bytes \xff\xfe\x00 and NUL\n",
        ]
        for old in earlier:
            for locale in LOCALES:
                with self.subTest(old=old, locale=locale):
                    cwd = harness.temp_dir()
                    if old:
                        (cwd / "error.log").write_bytes(old)
                        (cwd / "quorlin.log").write_bytes(old)
                    r = run_quorlin(failing_run_args(), cwd=cwd, locale=locale)
                    self.assertEqual(r.returncode, 3, r.describe())
                    err = r.read("error.log")
                    proc = r.read("quorlin.log")
                    self.assertEqual(err[:len(old)], old)
                    self.assertEqual(proc[:len(old)], old)
                    self.assertEqual(harness.log_texts(proc[len(old):]), [START, STOP])
                    texts = harness.log_texts(err[len(old):])
                    self.assertEqual(len(texts), 1)
                    self.assertTrue(texts[0].startswith(b"ERROR CONNECT: "))

    def test_each_run_adds_its_lines(self):
        cwd = harness.temp_dir()
        home = harness.temp_dir("home-")
        for _ in range(3):
            self.assertEqual(run_quorlin(["-y"], cwd=cwd, home=home).returncode, 2)
            run_quorlin(failing_run_args(), cwd=cwd, home=home)
        r = run_quorlin(["-?", "-l"], cwd=cwd, home=home)
        texts = r.error_log()
        self.assertEqual(len(texts), 6)
        self.assertEqual(texts[0::2], [SYNTAX] * 3)
        self.assertEqual(r.process_log(), [START, STOP] * 3)


class LogFailureTest(unittest.TestCase):
    """A log line that cannot be written is reported on the console only,
    and the run goes on to its normal end and exit status."""

    maxDiff = None

    def check(self, prepare, args, status, expected, process_log=None, locale="C.UTF-8"):
        cwd = harness.temp_dir()
        prepare(cwd)
        r = run_quorlin(args, cwd=cwd, locale=locale)
        self.assertEqual(r.returncode, status, r.describe())
        console = r.console()
        for message, count in expected:
            self.assertEqual(console.count(message), count, r.describe())
        if process_log is not None:
            self.assertEqual(r.process_log(), process_log)
        return r

    def test_error_log_failures(self):
        def directory(cwd):
            (cwd / "error.log").mkdir()

        def linked(cwd):
            (cwd / "other.txt").write_bytes(b"not a log\n")
            os.symlink("other.txt", cwd / "error.log")

        def dangling(cwd):
            os.symlink("missing/dir/error.log", cwd / "error.log")

        # A link named like the log is never followed, wherever it points.
        cases = [
            (directory, b"Not create file error.log"),
            (linked, b"Not open log file error.log"),
            (dangling, b"Not open log file error.log"),
        ]
        for prepare, message in cases:
            for locale in LOCALES:
                with self.subTest(message=message, locale=locale, run="syntax"):
                    r = self.check(prepare, ["-y", "-l"], 2, [(message, 1), (SYNTAX, 1)],
                                   locale=locale)
                    self.assertFalse(r.exists("quorlin.log"))
                with self.subTest(message=message, locale=locale, run="connect"):
                    # The process log does not suffer from the error log.
                    r = self.check(prepare, failing_run_args(), 3, [(message, 1)],
                                   process_log=[START, STOP], locale=locale)
                    self.assertTrue(os.path.lexists(r.cwd / "error.log"))
                if prepare is directory:
                    self.assertEqual(os.listdir(r.cwd / "error.log"), [])
                if prepare is linked:
                    self.assertEqual((r.cwd / "other.txt").read_bytes(), b"not a log\n")
                if prepare is dangling:
                    self.assertFalse(os.path.exists(r.cwd / "missing"))

    def test_process_log_failures(self):
        def directory(cwd):
            (cwd / "quorlin.log").mkdir()

        def linked(cwd):
            (cwd / "other.txt").write_bytes(b"")
            os.symlink("other.txt", cwd / "quorlin.log")

        for prepare, message in ((directory, b"Not create file quorlin.log"),
                                 (linked, b"Not open log file quorlin.log")):
            for locale in LOCALES:
                with self.subTest(message=message, locale=locale):
                    r = self.check(prepare, failing_run_args(), 3, [(message, 2)],
                                   locale=locale)
                    # The error log does not suffer from the process log.
                    self.assertEqual(len(r.error_log()), 1)
                    self.assertTrue(r.error_log()[0].startswith(b"ERROR CONNECT: "))

    def test_log_lines_on_a_full_disk(self):
        cwd = harness.temp_dir()
        harness.mount_tmpfs(self, cwd, "64k")
        (cwd / "error.log").write_bytes(b"")
        (cwd / "quorlin.log").write_bytes(b"")
        subprocess.run(["dd", "if=/dev/zero", "of=" + str(cwd / "filler"), "bs=4k"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = run_quorlin(failing_run_args(), cwd=cwd)
        self.assertEqual(r.returncode, 3, r.describe())
        console = r.console()
        self.assertEqual(console.count(b"Not write line into log file error.log"), 1, r.describe())
        self.assertEqual(console.count(b"Not write line into log file quorlin.log"), 2, r.describe())

    def test_logs_on_a_read_only_file_system(self):
        cwd = harness.temp_dir()
        harness.mount_tmpfs(self, cwd, "1m")
        earlier = b"an earlier line\n"
        (cwd / "error.log").write_bytes(earlier)
        remounted = subprocess.run(["mount", "-o", "remount,ro", str(cwd)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if remounted.returncode != 0:
            self.skipTest("cannot remount read-only: %s" % remounted.stdout.decode().strip())
        for locale in LOCALES:
            with self.subTest(locale=locale):
                r = run_quorlin(failing_run_args(), cwd=cwd, locale=locale)
                self.assertEqual(r.returncode, 3, r.describe())
                console = r.console()
                # The error log exists but cannot be opened for appending;
                # the process log cannot be created.
                self.assertEqual(console.count(b"Not open log file error.log"), 1, r.describe())
                self.assertEqual(console.count(b"Not create file quorlin.log"), 2, r.describe())
                self.assertEqual(r.read("error.log"), earlier)
                self.assertFalse(r.exists("quorlin.log"))


if __name__ == "__main__":
    unittest.main()
