"""The restore, verify and connections options on the command line: values
and combinations that cannot be used are refused before anything is read
or connected, each with its message, exit 2."""

import unittest

import harness
import dump_support as ds


class RestoreOptionsTest(unittest.TestCase):
    maxDiff = None

    def test_refused_combinations_and_values(self):
        cases = [
            (["-r", "b.zip", "-c", "5"], [b"Option --compression does not apply to --restore"]),
            (["-r", "b.zip", "-z", "-b", "-j", "2", "-o", "x", "-n", "y", "-f", "%Y", "-m", "1", "-a", "f", "-x"],
             [b"Option --" + n + b" does not apply to --restore" for n in
              [b"usebasename", b"notzip", b"output", b"name", b"format_dt", b"limit", b"attachment", b"jobs",
               b"full-schema"]]),
            (["-v", "b.zip", "-s", "db", "-u", "me", "-k", "2"],
             [b"Option --server does not apply to --verify", b"Option --user does not apply to --verify",
              b"Option --connections does not apply to --verify"]),
            (["-r", "a.zip", "-v", "b.zip"], [b"Options --restore and --verify exclude each other"]),
            (["-v", "b.zip", "--users"], [b"Option --users does not apply to --verify"]),
            (["-i", "copy"], [b"Option --into applies to --restore only"]),
            (["-v", "b.zip", "-i", "copy"], [b"Option --into applies to --restore only"]),
            (["-r", "b.zip", "-i", ""], [b"Invalid into value: "]),
            (["-r", "b.zip", "-k", "0"], [b"Invalid connections value: 0"]),
            (["-k", "65"], [b"Invalid connections value: 65"]),
            (["-k", "4x"], [b"Invalid connections value: 4x"]),
            (["-k", "+4"], [b"Invalid connections value: +4"]),
            (["-r", "b.zip", "-p", "0", "-k", ""], [b"Invalid port value: 0", b"Invalid connections value: "]),
        ]
        port = str(harness.closed_port())
        for args, messages in cases:
            with self.subTest(args=args):
                # Anything that tried to connect would exit 3 here.
                server = [] if "-v" in args or "-s" in args else ["-s", "127.0.0.1", "-p", port]
                r = harness.run_quorlin(server + args, locale="C")
                self.assertEqual(r.returncode, 2, r.describe())
                self.assertEqual(r.console(), messages)
                self.assertEqual(r.error_log(), messages)

    def test_a_backup_takes_the_connections_option_from_1_to_64(self):
        for value in ("1", "64"):
            with self.subTest(connections=value):
                r = ds.dump(["-d", "mysql", "-t", "db", "-k", value])
                self.assertEqual(r.returncode, 0, r.describe())

    def test_the_usage_text_names_the_new_options_after_jobs(self):
        r = harness.run_quorlin(["-?"])
        self.assertEqual(r.returncode, 0)
        order = [r.stderr.index(b"--" + name) for name in (b"jobs", b"restore", b"verify", b"into", b"connections")]
        self.assertEqual(order, sorted(order), r.stderr)


if __name__ == "__main__":
    unittest.main()
