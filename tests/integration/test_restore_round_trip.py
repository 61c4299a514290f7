"""The scripts of a file-mode backup restore every value exactly: each is fed
to the stock client in its default text mode (utf8mb4, no --binary-mode)
on a second server, and every row of every table is compared with the
source: binary data, NUL, CR and LF, emoji and Latin-1 text included."""

import os
import unittest

import harness
from harness import LOCALES, temp_dir
import dump_support as ds
from dump_support import dump

ROUND_TRIP = [b"qf_shop", b"qf_rows", "qf_bäckup".encode(), b"qf_latin", b"qf_paths",
              b"qf_x/../../evil", b"qf_rights"]


class RestoreRoundTripTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        ds.load_fixtures()
        cls.source = harness.shared_server()
        cls.target = harness.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        ds.drop_fixtures()

    def backup(self, locale):
        cwd = temp_dir("cwd-")
        for database in ROUND_TRIP:
            r = dump(["-d", database], cwd=cwd, locale=locale)
            self.assertEqual(r.returncode, 0, r.describe())
        return cwd

    def test_every_row_survives_a_restore_with_the_stock_client(self):
        trees = {locale: self.backup(locale) for locale in LOCALES}
        first = trees[LOCALES[0]]
        scripts = [p for p in ds.tree(first) if p.endswith(b".sql")]
        for locale, cwd in trees.items():
            with self.subTest(same_bytes_under=locale):
                self.assertEqual(ds.tree(cwd), ds.tree(first))
                for p in scripts:
                    self.assertEqual(ds.read(cwd, p), ds.read(first, p), p)

        for database in ROUND_TRIP:
            charset, collation = harness.rows(
                b"SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME"
                b" FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + harness.quote_literal(database),
                server=self.source)[0]
            self.target.mysql(b"CREATE DATABASE " + harness.quote_name(database)
                              + b" CHARACTER SET " + charset + b" COLLATE " + collation + b";")
        for p in scripts:
            status, errors = ds.feed_script(os.path.join(os.fsencode(first), p), self.target)
            self.assertEqual((status, errors), (0, b""), p)

        compared = 0
        for database in ROUND_TRIP:
            names = ds.tables(self.source, database)
            self.assertTrue(names, database)
            self.assertEqual(ds.tables(self.target, database), names, database)
            for table in names:
                with self.subTest(database=database, table=table):
                    # Names and types survive; keys and character sets are
                    # not carried by the scripts.
                    self.assertEqual(
                        [c[:2] for c in ds.columns(self.target, database, table)],
                        [c[:2] for c in ds.columns(self.source, database, table)])
                    self.assertEqual(ds.snapshot(self.target, database, table),
                                     ds.snapshot(self.source, database, table))
                    compared += 1
        # A guard against comparing nothing: the fixture's tables and views.
        self.assertGreaterEqual(compared, 30)

    def test_snapshots_tell_null_from_empty_and_bytes_apart(self):
        # The comparison itself must see the differences a restore could make.
        shop = ds.snapshot(self.source, b"qf_shop", b"odd_values")
        by_id = {bytes.fromhex(r[0].decode()): r[1:] for r in shop}
        self.assertEqual(by_id[b"12"], (b"", b""))
        self.assertEqual(by_id[b"13"], (None, None))
        self.assertEqual(by_id[b"5"], (b"610D0A62", b"610D0A62"))
        bits = {bytes.fromhex(r[0].decode()): r[1:] for r in ds.snapshot(self.source, b"qf_shop", b"bits")}
        self.assertEqual(bits[b"1"], (b"0D0A", b"0A"))


if __name__ == "__main__":
    unittest.main()
