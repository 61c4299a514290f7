"""A backup goes straight into an S3 store (a real Ceph gateway started for
the run) as a multipart upload, visible under its key only once complete;
a failed run keeps it as ".partial", a cut one leaves nothing, and the next
run aborts what a killed one left. Restore and verify read such an object
with ranged requests: every check of a local archive applies. Failures of
the store say their reason and exit 4, a store that goes away for a moment
is retried, and the secret shows in no message, log or argument list."""

import os
import re
import shutil
import signal
import subprocess
import unittest
import zipfile

import harness
from harness import temp_dir, run_quorlin, spawn_quorlin, wait_for
import dump_support as ds
import restore_support as rs

BIG = rs.BIG
EXACT = rs.EXACT


def setUpModule():
    rs.load_all()


def tearDownModule():
    rs.drop_all()


def without_timing(stdout):
    """Verify's output without its seconds, which differ from run to run."""
    return re.sub(rb", [0-9.]+ s: ", b", S s: ", stdout)


class StoredArchiveTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.gateway = harness.shared_gateway()
        cls.bucket = cls.gateway.new_bucket()
        cls.cwd = temp_dir("cwd-")
        rs.backup(["-d", BIG, "-n", "big", "-x"], cls.cwd)
        rs.backup(["-d", EXACT, "-n", "exact", "-q"], cls.cwd)
        cls.local = {name: os.path.join(os.fsencode(cls.cwd), name + b".zip") for name in (b"big", b"exact")}
        for name, path in cls.local.items():
            cls.gateway.put(path, cls.url(name.decode() + ".zip"))
        cls.target = harness.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    @classmethod
    def url(cls, key):
        return "s3://%s/backups/%s" % (cls.bucket, key)

    def put_damaged(self, name, damage):
        """The big archive with DAMAGE done to a local copy, stored as NAME."""
        copy = temp_dir("cwd-") / "copy.zip"
        shutil.copy(os.fsdecode(self.local[b"big"]), copy)
        damage(copy)
        self.gateway.put(copy, self.url(name))
        return self.url(name)

    def test_verify_of_the_object_says_what_verify_of_the_local_copy_says(self):
        for name in (b"big", b"exact"):
            with self.subTest(archive=name):
                local = rs.verify([self.local[name]])
                stored = rs.verify([self.url(name.decode() + ".zip")], env_extra=self.gateway.env())
                self.assertEqual((stored.returncode, stored.stderr), (0, b""), stored.describe())
                self.assertEqual(without_timing(stored.stdout), without_timing(local.stdout))

    def test_a_restore_over_four_connections_gives_the_source_tables(self):
        for name, database in ((b"big", BIG), (b"exact", EXACT)):
            with self.subTest(database=database):
                self.target.mysql(b"DROP DATABASE IF EXISTS " + harness.quote_name(database))
                r = rs.restore(self.target, [self.url(name.decode() + ".zip"), "-k", "4"],
                               env_extra=self.gateway.env())
                self.assertEqual(r.returncode, 0, r.describe())
                source = harness.shared_server()
                tables = ds.tables(source, database)
                self.assertEqual(ds.tables(self.target, database), tables)
                for table in tables:
                    self.assertEqual(ds.snapshot(self.target, database, table),
                                     ds.snapshot(source, database, table), table)

    def test_failures_of_the_store_say_their_reason_and_exit_4(self):
        url = self.url("big.zip")
        secret = self.gateway.secret_key
        cases = [
            ("wrong secret", url, {"AWS_SECRET_ACCESS_KEY": "x" + secret},
             "the store refused the credentials (SignatureDoesNotMatch)"),
            ("unknown key id", url, {"AWS_ACCESS_KEY_ID": "QTNOSUCHKEY"},
             "the store refused the credentials (InvalidAccessKeyId)"),
            ("missing bucket", "s3://no-such-bucket-here/backups/big.zip", {},
             "the store has no such bucket (NoSuchBucket)"),
            ("missing object", self.url("nothing.zip"), {}, "the store has no such object (NoSuchKey)"),
            ("unknown host", url, {"AWS_ENDPOINT_URL": "http://no-such-host.invalid:9"},
             "Could not resolve host: no-such-host.invalid"),
        ]
        for label, path, env, reason in cases:
            for mode, words, tag in (("-v", b"Not verify ", b"ERROR VERIFY: "),
                                     ("-r", b"Not restore ", b"ERROR RESTORE: ")):
                with self.subTest(label, mode=mode):
                    args = ["-l", mode, path] + (self.target.quorlin_args() if mode == "-r" else [])
                    r = run_quorlin(args, env_extra=self.gateway.env(**env))
                    self.assertEqual(r.returncode, 4, r.describe())
                    text = path.encode() + b": " + reason.encode()
                    self.assertEqual(r.console(), [words + text])
                    self.assertEqual(r.error_log(), [tag + text])
                    for output in (r.stdout, r.stderr, r.read("error.log"), r.read("quorlin.log")):
                        self.assertNotIn(secret.encode(), output or b"")

    def test_a_run_without_keys_or_with_a_path_that_names_no_object_is_refused(self):
        cases = [
            (self.url("big.zip"), {"AWS_SECRET_ACCESS_KEY": None},
             b"No credentials for %s: set s3-access-key and s3-secret-key in the defaults file, or"
             b" AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY" % self.url("big.zip").encode()),
            ("s3://%s/backups/" % self.bucket, {},
             b"Invalid object store path: s3://%s/backups/ (it names no object)" % self.bucket.encode()),
            ("s3://x/big.zip", {}, b"Invalid object store path: s3://x/big.zip"),
            (self.url("big.zip"), {"AWS_ENDPOINT_URL": "ftp://127.0.0.1"},
             b"Invalid object store endpoint: ftp://127.0.0.1"),
        ]
        for path, env, message in cases:
            with self.subTest(path=path, env=env):
                r = rs.verify([path], env_extra=self.gateway.env(**env))
                self.assertEqual(r.returncode, 2, r.describe())
                self.assertEqual(r.console(), [message])

    def test_the_defaults_file_gives_the_store_and_its_keys_before_the_environment(self):
        home = temp_dir("home-")
        path = home / "my.cnf"
        url = self.url("big.zip")
        no_env = self.gateway.env(AWS_ENDPOINT_URL=None, AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None)
        for secret, env, status in ((self.gateway.secret_key, no_env, 0),
                                    ("x" + self.gateway.secret_key, self.gateway.env(), 4)):
            with self.subTest(status=status):
                path.write_text("[client]\nuser = nobody\n[quorlin]\ns3-endpoint = %s\ns3-region = us-east-1\n"
                                "s3_access_key = %s\ns3-secret-key = \"%s\"\n"
                                % (self.gateway.endpoint, self.gateway.access_key, secret))
                os.chmod(path, 0o600)
                r = rs.verify([url, "--defaults-file", path], env_extra=env)
                self.assertEqual(r.returncode, status, r.describe())
                if status:
                    self.assertEqual(r.console(), [b"Not verify " + url.encode()
                                                   + b": the store refused the credentials (SignatureDoesNotMatch)"])

    def test_a_damaged_object_fails_its_table_in_verify_and_restore(self):
        entry = BIG + b"/big.sql"
        url = self.put_damaged("flipped.zip", lambda path: rs.flip_byte_in_entry(path, entry))
        env = self.gateway.env()
        v = rs.verify([url], env_extra=env)
        self.assertEqual(v.returncode, 4, v.describe())
        self.assertEqual(len(v.console()), 1, v.describe())
        self.assertTrue(v.console()[0].startswith(b"Not verify " + entry + b" line "), v.console())

        self.target.mysql(b"DROP DATABASE IF EXISTS qr_big")
        r = rs.restore(self.target, [url], env_extra=env)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(len(r.console()), 1, r.describe())
        # Read whole before any of it is sent: not one row of it lands.
        self.assertRegex(r.console()[0], rb"^Not restore qr_big/big\.sql: (?!entry )")
        self.assertNotIn(b"big", [t for t, in self.target.rows(b"SHOW TABLES FROM qr_big")])
        for table, rows in rs.BIG_TABLES:
            if table != b"big":
                self.assertEqual(rs.count(self.target, BIG, table), rows, table)

    def test_an_object_cut_short_is_reported_and_the_entries_before_the_cut_restore(self):
        url = self.put_damaged("cut.zip", lambda path: rs.cut_after_entry(path, BIG + b"/before_big.sql"))
        env = self.gateway.env()
        v = rs.verify([url], env_extra=env)
        self.assertEqual(v.returncode, 4, v.describe())
        self.assertRegex(v.console()[0], rb"^Not verify " + re.escape(url.encode())
                         + rb": the archive is cut short, entries end at byte \d+")

        self.target.mysql(b"DROP DATABASE IF EXISTS qr_big")
        r = rs.restore(self.target, [url], env_extra=env)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(rs.count(self.target, BIG, b"after_big"), 10)
        self.assertEqual(rs.count(self.target, BIG, b"before_big"), 10)

    def test_a_store_that_goes_away_is_retried_and_then_given_up(self):
        url = self.url("big.zip")
        self.gateway.stop_gateway()
        try:
            gone = rs.verify([url, "-l"], env_extra=self.gateway.env(AWS_MAX_ATTEMPTS="2"))
            self.assertEqual(gone.returncode, 4, gone.describe())
            refused = rb"Failed to connect to 127\.0\.0\.1 port %d after \d+ ms: Couldn't connect to server" % (
                self.gateway.port)
            self.assertEqual(len(gone.console()), 1, gone.describe())
            self.assertRegex(gone.console()[0], rb"^Not verify " + re.escape(url.encode()) + b": " + refused
                             + b", after 2 attempts$")
            retries = [line for line in gone.process_log() if line.startswith(b"S3 ")]
            self.assertEqual(len(retries), 1, gone.process_log())
            self.assertRegex(retries[0], rb"^S3 read the end of " + re.escape(url.encode()) + b": " + refused
                             + rb"; attempt 2 of 2 in \d+ ms$")

            # Back within the retries' backoff: the run goes through.
            with spawn_quorlin(["-l", "-v", url], env_extra=self.gateway.env(AWS_MAX_ATTEMPTS="8")) as running:
                self.assertTrue(wait_for(lambda: os.path.exists(running.cwd / "quorlin.log")
                                         and b"attempt 3 of 8" in (running.cwd / "quorlin.log").read_bytes()))
                self.gateway.start_gateway()
                back = running.wait()
            self.assertEqual(back.returncode, 0, back.describe())
        finally:
            self.gateway.start_gateway()


    @unittest.skipUnless(harness.SLOW, "a minute of waiting for the stall timeout (--slow)")
    def test_a_store_that_stalls_is_given_up_after_the_stall_timeout(self):
        with harness.HangingListener() as listener:
            r = rs.verify([self.url("big.zip")], env_extra=self.gateway.env(
                AWS_ENDPOINT_URL="http://127.0.0.1:%d" % listener.port, AWS_MAX_ATTEMPTS="1"), timeout=120)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertEqual(len(r.console()), 1, r.describe())
        self.assertRegex(r.console()[0], rb"^Not verify " + re.escape(self.url("big.zip").encode())
                         + rb": Operation too slow\. Less than 1 bytes/sec transferred the last 60 seconds$")


class BackupToStoreTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.gateway = harness.shared_gateway()
        cls.target = harness.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def setUp(self):
        self.bucket = self.gateway.new_bucket()

    def backup(self, args, env=None, **kwargs):
        return run_quorlin(harness.shared_server().quorlin_args() + list(args),
                           env_extra=env or self.gateway.env(), **kwargs)

    def pending(self):
        """The keys of the bucket's unfinished uploads."""
        out = self.gateway.s3cmd("multipart", "s3://" + self.bucket).decode()
        # Lines of "initiated, s3://BUCKET/KEY, upload id", after a heading.
        return sorted(line.split("\t")[1][len("s3://%s/" % self.bucket):]
                      for line in out.splitlines() if line.count("\t") == 2 and "\ts3://" in line)

    def test_a_round_trip_through_the_store_gives_the_source_tables(self):
        prefix = "s3://%s/nightly" % self.bucket
        for name, database in (("big", BIG), ("exact", EXACT)):
            with self.subTest(database=database):
                r = self.backup(["-d", database, "-x", "-k", "4", "-q", "-o", prefix + "/", "-n", name])
                self.assertEqual((r.returncode, r.files()), (0, []), r.describe())
                url = "%s/%s.zip" % (prefix, name)
                # The store's own client and a standard reader take the object.
                copy = temp_dir("cwd-") / "copy.zip"
                self.gateway.get(url, copy)
                test = subprocess.run(["unzip", "-tq", str(copy)], capture_output=True)
                self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
                local = rs.verify([copy])
                stored = rs.verify([url], env_extra=self.gateway.env())
                self.assertEqual((stored.returncode, local.returncode), (0, 0), stored.describe())
                self.assertEqual(without_timing(stored.stdout), without_timing(local.stdout))

                self.target.mysql(b"DROP DATABASE IF EXISTS " + harness.quote_name(database))
                restored = rs.restore(self.target, [url, "-k", "4"], env_extra=self.gateway.env())
                self.assertEqual(restored.returncode, 0, restored.describe())
                source = harness.shared_server()
                for table in ds.tables(source, database):
                    self.assertEqual(ds.snapshot(self.target, database, table),
                                     ds.snapshot(source, database, table), table)
        self.assertEqual(self.gateway.keys(self.bucket), ["nightly/big.zip", "nightly/exact.zip"])
        self.assertEqual(self.pending(), [])

    def test_a_run_that_met_errors_keeps_its_archive_as_partial_and_never_replaces_the_key(self):
        url = "s3://%s/a.zip" % self.bucket
        r = self.backup(["-d", BIG, "-t", "nosuch", "-o", "s3://" + self.bucket, "-n", "a"])
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertIn(b"Archive kept as " + url.encode() + b".partial", r.console())
        self.assertIn(b"ERROR ARCHIVE: kept as " + url.encode() + b".partial", r.error_log())
        self.assertEqual(self.gateway.keys(self.bucket), ["a.zip.partial"])

        good = self.backup(["-d", BIG, "-o", "s3://" + self.bucket, "-n", "a"])
        self.assertEqual(good.returncode, 0, good.describe())
        failed = self.backup(["-d", BIG, "-t", "nosuch", "-o", "s3://" + self.bucket, "-n", "a"])
        self.assertEqual(failed.returncode, 4, failed.describe())
        self.assertIn(b"ERROR ARCHIVE: " + url.encode() + b": " + url.encode()
                      + b" holds an earlier backup, which the archive of a run with errors does not replace",
                      failed.error_log())
        copy = temp_dir("cwd-") / "copy.zip"
        self.gateway.get(url, copy)
        with zipfile.ZipFile(copy) as z:
            self.assertIn(BIG.decode() + "/big.sql", z.namelist())
        self.assertEqual(self.pending(), [])

    def test_refusals_of_the_store_end_the_backup_before_it_starts(self):
        secret = self.gateway.secret_key
        prefix = "s3://%s/x" % self.bucket
        cases = [
            ({"AWS_SECRET_ACCESS_KEY": "x" + secret}, prefix,
             "the store refused the credentials (SignatureDoesNotMatch)"),
            ({}, "s3://no-such-bucket-here/x", "the store has no such bucket (NoSuchBucket)"),
            ({"AWS_ENDPOINT_URL": "http://no-such-host.invalid:9"}, prefix,
             "Could not resolve host: no-such-host.invalid"),
        ]
        for env, output, reason in cases:
            with self.subTest(reason):
                r = self.backup(["-l", "-d", BIG, "-o", output, "-n", "n"], env=self.gateway.env(**env))
                self.assertEqual(r.returncode, 4, r.describe())
                text = (output + "/n.zip: " + reason).encode()
                self.assertEqual(r.console(), [b"Not write archive " + text])
                self.assertEqual(r.error_log(), [b"ERROR ARCHIVE: " + text])
                self.assertEqual(r.files(), [b"error.log", b"quorlin.log"])
                for output_bytes in (r.stdout, r.stderr, r.read("error.log"), r.read("quorlin.log")):
                    self.assertNotIn(secret.encode(), output_bytes)
        self.assertEqual(self.gateway.keys(self.bucket), [])

    def test_a_killed_run_leaves_no_object_and_the_next_run_aborts_its_upload(self):
        prefix = "s3://%s/k" % self.bucket
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig):
                release = harness.lock_table(self, BIG + b".later")
                try:
                    with spawn_quorlin(harness.shared_server().quorlin_args()
                                       + ["-d", BIG, "-c", "0", "-o", prefix, "-n", "killed"],
                                       env_extra=self.gateway.env()) as running:
                        self.assertTrue(wait_for(lambda: self.pending() == ["k/killed.zip"], timeout=60))
                        with open("/proc/%d/cmdline" % running.pid, "rb") as f:
                            self.assertNotIn(self.gateway.secret_key.encode(), f.read())
                        running.kill(sig)
                        self.assertEqual(running.popen.returncode, -sig)
                finally:
                    release()
                self.assertEqual(self.gateway.keys(self.bucket), [])
                self.assertEqual(self.pending(), ["k/killed.zip"])
                r = self.backup(["-l", "-d", BIG, "-o", prefix, "-n", "next"])
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertIn(b"Aborted the unfinished upload of %s/killed.zip that a run left" % prefix.encode(),
                              r.process_log())
                self.assertEqual(self.pending(), [])
                self.assertEqual(self.gateway.keys(self.bucket), ["k/next.zip"])
                self.gateway.s3cmd("del", prefix + "/next.zip")

    def test_a_store_gone_mid_upload_is_retried_then_the_run_fails_and_leaves_no_object(self):
        url = "s3://%s/gone.zip" % self.bucket
        release = harness.lock_table(self, BIG + b".later")
        try:
            with spawn_quorlin(["-l"] + harness.shared_server().quorlin_args()
                               + ["-d", BIG, "-o", "s3://" + self.bucket, "-n", "gone"],
                               env_extra=self.gateway.env(AWS_MAX_ATTEMPTS="2")) as running:
                self.assertTrue(wait_for(lambda: self.pending() == ["gone.zip"], timeout=60))
                self.gateway.stop_gateway()
                release()
                r = running.wait()
        finally:
            release()
            self.gateway.start_gateway()
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertIn(b"Not write archive " + url.encode(), r.console())
        self.assertTrue(any(line.startswith(b"ERROR ARCHIVE: " + url.encode() + b": Failed to connect")
                            for line in r.error_log()), r.error_log())
        self.assertTrue(any(b"; attempt 2 of 2 in " in line for line in r.process_log()), r.process_log())
        self.assertEqual(self.gateway.keys(self.bucket), [])


if __name__ == "__main__":
    unittest.main()
