"""Accounts as statements: a backup with --users writes %users.sql, a
restore with --users creates on a fresh server exactly the accounts it
lacks (SHOW CREATE USER and SHOW GRANTS equal to the source's, each able to
log in), and leaves every account it has as it was."""

import io
import json
import os
import re
import subprocess
import unittest
import zipfile

import harness
import restore_support as rs
import stream_support
from harness import run_quorlin
from test_hardening import make_certificates, start_tls_server
from test_streams import piped

ODD = "qa_o`d é".encode()
SOURCE_SQL = b"""
INSTALL SONAME 'auth_ed25519';
CREATE DATABASE qa_shop; CREATE TABLE qa_shop.t (a int, b int); INSERT INTO qa_shop.t VALUES (1, 2);
CREATE USER 'qa_nat'@'%' IDENTIFIED BY 'natpw';
CREATE USER 'qa_ed'@'127.0.0.%' IDENTIFIED VIA ed25519 USING PASSWORD('edpw');
CREATE USER 'qa_nopw'@'%';
CREATE USER 'qa_ssl'@'%' IDENTIFIED BY 'sslpw' REQUIRE SSL WITH MAX_QUERIES_PER_HOUR 10 MAX_USER_CONNECTIONS 3;
CREATE USER 'qa_o`d \xc3\xa9'@'%' IDENTIFIED BY 'oddpw';
CREATE USER 'qa_keep'@'%' IDENTIFIED BY 'sourcepw'; GRANT ALL ON qa_shop.* TO 'qa_keep'@'%';
CREATE ROLE qa_reader; GRANT SELECT ON qa_shop.* TO qa_reader;
CREATE ROLE qa_lead; GRANT qa_reader TO qa_lead WITH ADMIN OPTION;
GRANT qa_reader TO 'qa_nat'@'%' WITH ADMIN OPTION; SET DEFAULT ROLE qa_reader FOR 'qa_nat'@'%';
GRANT qa_lead TO 'qa_o`d \xc3\xa9'@'%';
GRANT SELECT (a), UPDATE (b) ON qa_shop.t TO 'qa_ed'@'127.0.0.%';
GRANT INSERT ON qa_shop.t TO 'qa_ssl'@'%' WITH GRANT OPTION;
GRANT qa_reader TO 'qa_keep'@'%';
"""
NEW_USERS = [(b"qa_nat", b"%"), (b"qa_ed", b"127.0.0.%"), (b"qa_nopw", b"%"), (b"qa_ssl", b"%"), (ODD, b"%")]
ROLES = [b"qa_reader", b"qa_lead"]
# account, password, whether it needs TLS, the role it starts with
LOGINS = [(b"qa_nat", b"natpw", False, b"qa_reader"), (b"qa_ed", b"edpw", False, None),
          (b"qa_nopw", None, False, None), (b"qa_ssl", b"sslpw", True, None), (ODD, b"oddpw", False, None)]


class Unseekable(io.RawIOBase):
    """A pipe's end, as zipfile writes to one: local headers with descriptors."""

    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, data):
        return self.sink.write(data)


def forge(stream, change):
    """STREAM written again in one pass, its %users.sql changed by CHANGE."""
    forged = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(stream)) as archive, zipfile.ZipFile(Unseekable(forged), "w") as out:
        for info in archive.infolist():
            data = archive.read(info)
            out.writestr(info.filename, change(data) if info.filename == "%users.sql" else data,
                         zipfile.ZIP_DEFLATED)
    return forged.getvalue()


def account(user, host=None):
    return harness.quote_name(user) + (b"@" + harness.quote_name(host) if host is not None else b"")


def definition(server, user, host=None):
    """SHOW CREATE USER (users) and the sorted SHOW GRANTS of the account."""
    shown = [] if host is None else server.rows(b"SHOW CREATE USER " + account(user, host))
    return shown, sorted(server.rows(b"SHOW GRANTS FOR " + account(user, host)))


class AccountsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.source = harness.start_server()
        cls.source.mysql(SOURCE_SQL)
        cls.certs = harness.temp_dir("certs-")
        make_certificates(cls.certs)
        cls.target = start_tls_server(cls.certs)
        cls.target.mysql(b"INSTALL SONAME 'auth_ed25519';")
        cls.backups = harness.temp_dir()
        for args in (["-n", "b"], ["-z"]):
            r = run_quorlin(cls.source.quorlin_args() + ["-d", "qa_shop", "--users"] + args, cwd=cls.backups)
            if r.returncode != 0:
                raise AssertionError(r.describe())

    @classmethod
    def tearDownClass(cls):
        cls.source.stop()
        cls.target.stop()

    def reset_target(self):
        """The target as fresh, with its own qa_keep."""
        drop = b"".join(b"DROP USER IF EXISTS " + account(u, h) + b";" for u, h in NEW_USERS + [(b"qa_keep", b"%")])
        drop += b"".join(b"DROP ROLE IF EXISTS " + account(r) + b";" for r in ROLES)
        self.target.mysql(drop + b"DROP DATABASE IF EXISTS qa_shop;"
                          b"CREATE USER 'qa_keep'@'%' IDENTIFIED BY 'targetpw';")

    def log_in(self, user, password, tls):
        cmd = [b"mariadb", b"--no-defaults", b"-h", b"127.0.0.1", b"-P", str(self.target.port).encode(),
               b"-u", user, b"--batch", b"--skip-column-names", b"-e", b"SELECT CURRENT_USER(), CURRENT_ROLE()"]
        if password is not None:
            cmd.append(b"--password=" + password)
        if tls:
            cmd += [b"--ssl", b"--ssl-ca=" + os.fsencode(self.certs / "ca.pem")]
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={"LC_ALL": "C.UTF-8"})

    def test_a_restore_creates_the_missing_accounts_as_they_were_and_leaves_the_others(self):
        for source, locale in ((b"b.zip", "C"), (b".", "C.UTF-8")):
            with self.subTest(source=source):
                self.reset_target()
                kept_before = definition(self.target, b"qa_keep", b"%")
                restorer_before = definition(self.target, harness.USER.encode(), b"%")
                r = rs.restore(self.target, [source, "--users"], cwd=self.backups, locale=locale)
                self.assertEqual(r.returncode, 0, r.describe())
                notices = [m for m in r.console() if m.startswith(b"Not restored (accounts that exist): ")]
                self.assertEqual(len(notices), 1, r.describe())
                self.assertIn(b"`qa_keep`@`%`", notices[0])
                self.assertIn(b"`bench`@`%`", notices[0])
                for user, host in NEW_USERS:
                    self.assertEqual(definition(self.target, user, host), definition(self.source, user, host), user)
                for role in ROLES:
                    self.assertEqual(definition(self.target, role), definition(self.source, role), role)
                self.assertEqual(definition(self.target, b"qa_keep", b"%"), kept_before)
                self.assertEqual(definition(self.target, harness.USER.encode(), b"%"), restorer_before)
                for user, password, tls, role in LOGINS:
                    login = self.log_in(user, password, tls)
                    self.assertEqual(login.returncode, 0, (user, login.stderr))
                    current, current_role = login.stdout.rstrip(b"\n").split(b"\t")
                    self.assertEqual(current.rpartition(b"@")[0], user)
                    self.assertEqual(current_role, role or b"NULL")

    def test_without_the_switch_the_accounts_are_named_and_not_restored(self):
        self.reset_target()
        r = rs.restore(self.target, ["b.zip"], cwd=self.backups)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn(b"Not restored (accounts): %users.sql; --users restores them", r.console())
        self.assertEqual(self.target.rows(b"SELECT User FROM mysql.user WHERE User = 'qa_nat'"), [])
        # Asked for, accounts that are not there are a failure.
        cwd = harness.temp_dir()
        run_quorlin(self.source.quorlin_args() + ["-d", "qa_shop", "-z"], cwd=cwd)
        r = rs.restore(self.target, [".", "--users"], cwd=cwd)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertIn(b"Not restore .: the backup holds no accounts", r.console())

    def test_verify_checks_the_accounts_script_and_restore_refuses_any_other_statement(self):
        for source in (b"b.zip", b"."):
            r = rs.verify([source], cwd=self.backups)
            self.assertEqual(r.returncode, 0, r.describe())
            self.assertRegex(r.stdout, rb"(?m)^%users\.sql: \d+ accounts and roles, \d+ bytes$")
        forged = harness.temp_dir()
        script = (self.backups / "%users.sql").read_bytes()
        (forged / "%users.sql").write_bytes(script + b"DROP USER `qa_keep`@`%`;\n")
        self.reset_target()
        r = rs.restore(self.target, [".", "--users"], cwd=forged)
        self.assertEqual(r.returncode, 4, r.describe())
        line = script.count(b"\n") + 1
        message = b"Not restore %%users.sql line %d: not a statement of the accounts script: DROP" % line
        self.assertIn(message, r.console())
        self.assertEqual(self.target.rows(b"SELECT User FROM mysql.user WHERE User LIKE 'qa\\_%'"), [(b"qa_keep",)])
        r = rs.verify(["."], cwd=forged)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertIn(message.replace(b"Not restore", b"Not verify"), r.console())

        # A statement of the right shape that the backup did not write: its
        # manifest, beside it at the top, tells.
        manifest = json.loads((self.backups / "%manifest.json").read_bytes())
        self.assertEqual([(e["path"]["value"], e["kind"]) for e in manifest["scripts"]], [("%users.sql", "accounts")])
        with zipfile.ZipFile(self.backups / "b.zip") as archive:
            self.assertIn("%manifest.json", archive.namelist())
        changed = harness.temp_dir()
        (changed / "%manifest.json").write_bytes((self.backups / "%manifest.json").read_bytes())
        (changed / "%users.sql").write_bytes(script.replace(b"GRANT INSERT ON", b"GRANT DELETE ON"))
        self.reset_target()
        r = rs.restore(self.target, [".", "--users"], cwd=changed)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertTrue(any(m.startswith(b"Not restore %users.sql: not the script the backup wrote") for m in r.console()),
                        r.describe())
        self.assertEqual(self.target.rows(b"SELECT User FROM mysql.user WHERE User LIKE 'qa\\_%'"), [(b"qa_keep",)])

    def assert_accounts_as_the_source(self):
        for user, host in NEW_USERS:
            self.assertEqual(definition(self.target, user, host), definition(self.source, user, host), user)
        for role in ROLES:
            self.assertEqual(definition(self.target, role), definition(self.source, role), role)

    def test_a_stream_carries_the_accounts_into_a_restore_and_a_verify(self):
        self.reset_target()
        tmp = harness.temp_dir("tmp-")
        b, r, berr, restored = piped(self.source.quorlin_args() + ["-d", "qa_shop", "--users"],
                                     self.target.quorlin_args() + ["--users"], tmp)
        self.assertEqual((b, r), (0, 0), berr + restored.stderr)
        self.assert_accounts_as_the_source()
        self.assertEqual(self.target.rows(b"SELECT a, b FROM qa_shop.t"), [(b"1", b"2")])
        created = b"Restored %d of " % (len(NEW_USERS) + len(ROLES))
        self.assertTrue(any(m.startswith(created) for m in restored.console()), restored.describe())
        self.assertEqual(os.listdir(tmp), [])

        stream = run_quorlin(self.source.quorlin_args() + ["-d", "qa_shop", "--users", "-n", "-"]).stdout
        from_stream = rs.verify(["-"], stdin=stream)
        self.assertEqual(from_stream.returncode, 0, from_stream.describe())
        from_file = rs.verify(["b.zip"], cwd=self.backups)
        line = rb"(?m)^%users\.sql: \d+ accounts and roles, \d+ bytes$"
        self.assertEqual(re.findall(line, from_stream.stdout), re.findall(line, from_file.stdout))
        self.assertEqual(len(re.findall(line, from_stream.stdout)), 1, from_stream.describe())

        # As from a file, a -d that picks nothing restores nothing, accounts included.
        self.reset_target()
        r = rs.restore(self.target, ["-", "--users", "-d", "qa_none"], stdin=stream)
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertIn(b"Not restore -: no script of database qa_none", r.console())
        self.assertEqual(self.target.rows(b"SELECT User FROM mysql.user WHERE User LIKE 'qa\\_%'"), [(b"qa_keep",)])

    def test_a_damaged_accounts_entry_of_a_stream_is_refused_whole_and_the_tables_restored(self):
        stream = run_quorlin(self.source.quorlin_args() + ["-d", "qa_shop", "--users", "-n", "-"]).stdout
        walked, _ = stream_support.walk(stream)
        users = [w for w in walked if w.name == b"%users.sql"][0]
        damaged = bytearray(stream)
        damaged[users.offset + len(users.header) + len(users.data) * 3 // 4] ^= 0x20
        cases = [("damaged", bytes(damaged), b"Not restore entry '%users.sql': "),
                 # In entries whose sums are sound: a statement a backup never
                 # writes, and one of the right shape that its manifest denies.
                 ("forged", forge(stream, lambda s: s + b"DROP USER `qa_keep`@`%`;\n"),
                  b"Not restore %users.sql line "),
                 ("changed", forge(stream, lambda s: s.replace(b"GRANT INSERT ON", b"GRANT DELETE ON")),
                  b"Not restore %users.sql: not the script the backup wrote")]
        for case, data, refusal in cases:
            with self.subTest(case=case):
                self.reset_target()
                r = rs.restore(self.target, ["-", "--users"], stdin=data)
                self.assertEqual(r.returncode, 4, r.describe())
                refused = [m for m in r.console() if m.startswith(b"Not restore ")]
                self.assertEqual(len(refused), 1, r.describe())
                self.assertTrue(refused[0].startswith(refusal), r.describe())
                self.assertEqual(self.target.rows(b"SELECT User FROM mysql.user WHERE User LIKE 'qa\\_%'"),
                                 [(b"qa_keep",)])
                self.assertEqual(self.target.rows(b"SELECT a, b FROM qa_shop.t"), [(b"1", b"2")])
                verified = rs.verify(["-"], stdin=data)
                self.assertEqual(verified.returncode, 4, verified.describe())
                self.assertTrue(any(m.startswith(refusal.replace(b"Not restore", b"Not verify"))
                                    for m in verified.console()), verified.describe())
        # Without --users the script is left out, as from a file, whatever it holds.
        self.reset_target()
        r = rs.restore(self.target, ["-"], stdin=bytes(damaged))
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn(b"Not restored (accounts): %users.sql; --users restores them", r.console())
        self.assertEqual(self.target.rows(b"SELECT a, b FROM qa_shop.t"), [(b"1", b"2")])
        # Cut before the accounts arrived.
        self.reset_target()
        r = rs.restore(self.target, ["-", "--users"], stdin=stream[:users.offset])
        self.assertEqual(r.returncode, 4, r.describe())
        self.assertIn(b"Not restore -: the backup holds no accounts", r.console())
        self.assertEqual(self.target.rows(b"SELECT a, b FROM qa_shop.t"), [(b"1", b"2")])

    def test_an_account_the_backup_may_not_read_fails_the_run(self):
        self.source.mysql(b"CREATE USER 'qa_lim'@'%' IDENTIFIED BY 'limpw'; GRANT SELECT ON mysql.user TO 'qa_lim'@'%';"
                          b"GRANT SELECT ON qa_shop.* TO 'qa_lim'@'%';")
        self.addCleanup(self.source.mysql, b"DROP USER 'qa_lim'@'%';")
        cwd = harness.temp_dir()
        r = run_quorlin(self.source.quorlin_args("qa_lim", "limpw") + ["-d", "qa_shop", "--users", "-z"], cwd=cwd)
        self.assertEqual(r.returncode, 4, r.describe())
        unread = [m for m in r.console() if m.startswith(b"Not read account `qa_nat`@`%`: ")]
        self.assertEqual(len(unread), 1, r.describe())
        self.assertTrue(any(line.startswith(b"ERROR ACCOUNT: `qa_nat`@`%`: ") for line in r.error_log()))
        self.assertTrue((cwd / "%users.sql.partial").exists(), r.describe())


if __name__ == "__main__":
    unittest.main()
