"""Verify reads a backup with no server: one line per table and a summary,
exit 0 when every entry and every script holds; the entry and line of
each problem, exit 4, for damaged data, an archive cut short and scripts
that are not in the tool's shape."""

import os
import re
import shutil
import unittest
import zipfile

import harness
from harness import temp_dir
import dump_support as ds
import restore_support as rs
from restore_support import verify

# The outcome, then where the snapshot stands in the binary log when the
# backup has manifests.
SUMMARY = rb"^Verified (\d+) tables, (\d+) rows, (\d+) bytes, \d+\.\d\d s: (.*?)(?:; (.*))?$"
NO_MANIFEST = (b"No manifest: whether the backup is whole cannot be shown;"
               b" its scripts are checked by shape only")


def setUpModule():
    rs.load_all()


def tearDownModule():
    rs.drop_all()


def table_lines(stdout):
    """(entry, rows, bytes, damaged) of each table line; the summary's groups."""
    lines = stdout.split(b"\n")
    assert lines[-1] == b"", stdout
    tables = [re.match(rb"^(.+): (\d+) rows, (\d+) bytes(, damaged)?$", line).groups() for line in lines[:-2]]
    return tables, re.match(SUMMARY, lines[-2]).groups()


class VerifyTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.cwd = temp_dir("cwd-")
        (cls.cwd / "notes.txt").write_bytes(b"restore with quorlin -r\n")
        rs.backup(["-d", rs.EXACT, "-n", "exact", "-a", "notes.txt"], cls.cwd)
        cls.archive = cls.cwd / "exact.zip"
        rs.backup(["-z", "-d", rs.EXACT], cls.cwd)
        with zipfile.ZipFile(cls.archive) as zf:
            cls.entries = [(i.filename.encode(), i.file_size) for i in zf.infolist()]

    def copy(self, name):
        path = temp_dir("cwd-") / name
        shutil.copy(self.archive, path)
        return path

    def test_a_sound_archive_lists_every_table_with_its_rows_and_exits_0(self):
        for locale in harness.LOCALES:
            with self.subTest(locale=locale):
                r = verify([self.archive, "-l"], locale=locale)
                self.assertEqual((r.returncode, r.console(), r.error_log()), (0, [], []), r.describe())
                tables, summary = table_lines(r.stdout)
                source = harness.shared_server()
                expected = [(ds.script_path(rs.EXACT, t), b"%d" % rs.count(source, rs.EXACT, t),
                             b"%d" % dict(self.entries)[ds.script_path(rs.EXACT, t)], None)
                            for t in ds.tables(source, rs.EXACT)]
                self.assertEqual(sorted(tables), sorted(expected))
                self.assertEqual(summary, (b"%d" % len(expected), b"%d" % sum(int(t[1]) for t in expected),
                                           b"%d" % sum(int(t[2]) for t in expected), b"no problem",
                                           b"the server wrote no binary log"))
                self.assertIn(b"Skip, not a table script: notes.txt", r.process_log())

    def test_a_directory_and_a_single_script_verify_like_the_archive(self):
        def names_and_rows(stdout):
            return [(name, rows, damaged) for name, rows, _, damaged in table_lines(stdout)[0]]
        r = verify([self.cwd])
        self.assertEqual(r.returncode, 0, r.describe())
        # The same tables and rows; the files' lines end in LF, the entries' in CR LF.
        self.assertEqual(names_and_rows(r.stdout), names_and_rows(verify([self.archive]).stdout))
        script = os.path.join(os.fsencode(self.cwd), b"qr_exact", b"floats.sql")
        r = verify([script])
        self.assertEqual(r.returncode, 0, r.describe())
        (name, rows, _, damaged), = table_lines(r.stdout)[0]
        self.assertEqual((name, rows, damaged), (script, b"4", None))

    def test_a_flipped_byte_is_reported_once_with_its_entry(self):
        # (entry, its problem from a file, from a stream). A manifest that
        # cannot be read is its scripts' one fault.
        cases = [
            (b"qr_exact/floats.sql", rb"^Not verify qr_exact/floats\.sql line \d+: ",
             rb"^Not verify entry 'qr_exact/floats\.sql': "),
            (b"notes.txt", rb"^Not verify entry 'notes\.txt': ", rb"^Not verify entry 'notes\.txt': "),
            (b"qr_exact/%manifest.json", rb"^Not verify qr_exact/%manifest\.json: (?!entry )",
             rb"^Not verify qr_exact/%manifest\.json: (?!entry )"),
        ]
        for name, from_file, from_stream in cases:
            path = self.copy("flipped.zip")
            rs.flip_byte_in_entry(path, name)
            for source, problem in (("file", from_file), ("stream", from_stream)):
                with self.subTest(entry=name, source=source):
                    r = verify([path]) if source == "file" else verify(["-"], stdin=path.read_bytes())
                    self.assertEqual(r.returncode, 4, r.describe())
                    about = [m for m in r.console() if re.match(b"^Not verify (entry ')?" + re.escape(name), m)]
                    self.assertEqual(len(about), 1, r.describe())
                    self.assertRegex(about[0], problem)
                    self.assertEqual(r.error_log(), [b"ERROR VERIFY: " + m[len(b"Not verify "):] for m in r.console()])
                    self.assertEqual(table_lines(r.stdout)[1][3], b"%d problems" % len(r.console()))

    def test_an_archive_cut_short_is_read_from_its_local_headers_and_the_cut_reported(self):
        path = self.copy("cut.zip")
        names = [n for n, _ in self.entries]
        rs.cut_after_entry(path, names[2])
        r = verify([path])
        self.assertEqual(r.returncode, 4, r.describe())
        # The manifest, written last, went with the cut.
        self.assertEqual(len(r.console()), 2, r.describe())
        self.assertRegex(r.console()[0], rb"^Not verify .*cut\.zip: the archive is cut short, entries end at byte \d+")
        self.assertEqual(r.console()[1], NO_MANIFEST)
        tables, _ = table_lines(r.stdout)
        self.assertEqual([t[0] for t in tables], names[1:3])  # the first entry is the attachment

    def test_scripts_out_of_the_tools_shape_are_named_with_their_line(self):
        good = (self.cwd / "qr_exact" / "floats.sql").read_bytes()
        lines = good.split(b"\n")
        cases = [
            ("two statements on a line", b"\n".join(lines[:5] + [lines[5] + b" " + lines[6]] + lines[7:]),
             b"line 6: two statements on one line"),
            ("an insert into another table", good.replace(b"INSERT IGNORE `floats` VALUES ('2'",
                                                         b"INSERT IGNORE `other` VALUES ('2'"),
             b"line 6: expected an insert into the table created"),
            ("cut in the middle of a row", good[:-20], b"line 8: the last statement has no ';' (cut short?)"),
        ]
        for what, text, problem in cases:
            with self.subTest(what):
                tree = temp_dir("tree-")
                (tree / "qr_exact").mkdir()
                (tree / "qr_exact" / "floats.sql").write_bytes(text)
                r = verify([tree])
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertEqual(r.console(), [NO_MANIFEST, b"Not verify qr_exact/floats.sql " + problem])
                self.assertEqual(r.error_log(), [b"ERROR VERIFY: qr_exact/floats.sql " + problem])
                self.assertEqual(table_lines(r.stdout)[0][0][3], b", damaged")


if __name__ == "__main__":
    unittest.main()
