"""The archive as a stream: a backup written to standard output in one pass
(`-n -`), read as a streaming reader would and by unzip and Python's
zipfile, compared with the archive the same run writes to a file; refusals;
a run that fails and a reader that goes away."""

import os
import unittest
import zipfile

import harness
from harness import run_quorlin, spawn_quorlin
import archive_support
import restore_support as rs
import stream_support
from archive_support import check_archive


def setUpModule():
    rs.load_all()


def tearDownModule():
    rs.drop_all()


def quorlin(args, **kwargs):
    return run_quorlin(harness.shared_server().quorlin_args() + list(args), **kwargs)


def save(data, name="stream.zip"):
    path = os.path.join(harness.temp_dir("saved-"), name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class StreamedBackupTest(unittest.TestCase):
    maxDiff = None

    def test_stream_is_the_file_runs_archive_but_for_what_one_pass_needs(self):
        scope = ["-d", rs.BIG]
        for extra in ([], ["-c", "0"], ["-c", "1", "-k", "3"], ["-j", "4"], ["-c", "0", "-k", "3"]):
            with self.subTest(options=extra):
                streamed = quorlin(scope + extra + ["-n", "-"], env_extra={"TMPDIR": harness.temp_dir("tmp-")})
                self.assertEqual(streamed.returncode, 0, streamed.describe()[-2000:])
                # Nothing but the archive on standard output: the progress
                # lines of the big table are left out.
                self.assertTrue(streamed.stdout.startswith(b"PK\x03\x04"))
                self.assertEqual([f for f in streamed.files() if f != b"error.log"], [])
                walked, _ = stream_support.walk(streamed.stdout)
                stream = check_archive(self, save(streamed.stdout))

                on_disk = quorlin(scope + extra + ["-n", "file"])
                self.assertEqual(on_disk.returncode, 0, on_disk.describe()[-2000:])
                filed = check_archive(self, on_disk.cwd / "file.zip")
                self.assertEqual(stream.names, filed.names)
                self.assertEqual(stream.contents, filed.contents)
                self.assertEqual(stream.comment, filed.comment)
                self.assertEqual([w.content for w in walked], filed.contents)
                described = 0
                for w, info in zip(walked, filed.infos):
                    if w.descriptor:
                        described += 1
                    if w.descriptor and info.compress_type == zipfile.ZIP_STORED:
                        # A stored entry cannot end itself: at level 0 the
                        # one pass writes it as deflate's stored blocks.
                        self.assertEqual(w.method, 8)
                    else:
                        self.assertEqual(w.data, filed.compressed_data(info), w.name)
                if extra[:2] != ["-c", "0"]:
                    self.assertEqual(len(streamed.stdout), len(filed.bytes) + 24 * described)
                # Tables read ahead come in as spooled copies of known size.
                self.assertEqual(described > 0, "-k" not in extra)

    def test_a_failed_run_still_ends_its_stream(self):
        r = quorlin(["-d", rs.BIG, "-a", "no-such-notes.txt", "-n", "-"])
        self.assertEqual(r.returncode, 4, r.describe()[-2000:])
        self.assertIn(b"Not read attachment no-such-notes.txt: No such file or directory", r.console())
        archive = check_archive(self, save(r.stdout))
        self.assertIn(rs.BIG + b"/big.sql", archive.names)
        self.assertIn(rs.BIG + b"/later.sql", archive.names)

    def test_refused_forms(self):
        r = quorlin(["-d", rs.BIG, "-z", "-n", "-"])
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertIn(b"Not write plain files to standard output", r.console())
        self.assertEqual((r.stdout, r.files()), (b"", [b"error.log"]))

        status, shown, stderr = rs.run_on_terminal(harness.shared_server().quorlin_args()
                                                   + ["-d", rs.BIG, "-n", "-"])
        self.assertEqual(status, 2, stderr)
        self.assertIn(b"Not write the archive to a terminal", harness.console_messages(stderr))
        self.assertEqual(shown, b"")

    def test_reader_going_away_ends_the_run(self):
        for extra in ([], ["-k", "3"]):
            with self.subTest(options=extra):
                tmp = harness.temp_dir("tmp-")
                running = spawn_quorlin(harness.shared_server().quorlin_args()
                                        + ["-c", "0", "-n", "-"] + extra, env_extra={"TMPDIR": tmp})
                with running:
                    first = running.popen.stdout.read(65536)
                    running.popen.stdout.close()
                    running.popen.stdout = None
                    r = running.wait(timeout=120)
                self.assertTrue(first.startswith(b"PK\x03\x04"))
                self.assertEqual(r.returncode, 4, r.describe())
                self.assertIn(b"Not write archive -", r.console())
                self.assertIn(b"ERROR ARCHIVE: -: Broken pipe", r.error_log())
                self.assertEqual(r.files(), [b"error.log"])
                self.assertEqual(os.listdir(tmp), [])
                self.assertFalse(os.path.exists(r.home / ".wxconsole.lock"))


if __name__ == "__main__":
    unittest.main()
