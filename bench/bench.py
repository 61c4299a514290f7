#!/usr/bin/env python3
"""Runs the backup benchmark against a running server and prints the table.

Normally started by run.sh, which owns the server and the data set. Every
measured command runs as

    /usr/bin/time -o T bash -c 'set -o pipefail; /usr/bin/time -o T1 a | /usr/bin/time -o T2 b'

The outer time counts the CPU of everything the shell waited for (all of the
pipeline's processes); the inner ones give each process's peak RSS, of which
the run keeps the largest. The server's CPU is read from /proc/<pid>/stat
before and after. Wall time is taken here around the whole command.
"""

import argparse
import datetime
import hashlib
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time
import zipfile

TIME_FORMAT = "%e %U %S %M"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def same_scripts(db, mode, level, extra):
    """What must make the same scripts: the case without its -k N."""
    rest = list(extra)
    while "-k" in rest:
        i = rest.index("-k")
        del rest[i:i + 2]
    return (db, mode, level, tuple(rest))


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.run_dir = os.path.join(self.work, "run")
        self.meas_dir = os.path.join(self.work, "meas")
        self.home = os.path.join(self.work, "home")
        self.log_dir = os.path.join(self.work, "logs")
        for d in (self.meas_dir, self.home, self.log_dir):
            os.makedirs(d, exist_ok=True)
        self.server_pid = int(open(args.server_pid_file).read().split()[0])
        self.identity = {}  # the first warm-up run's scripts, by what only -k may vary
        self.run_count = 0
        self.current = None
        signal.signal(signal.SIGTERM, self.stop)
        signal.signal(signal.SIGINT, self.stop)
        self.env = dict(os.environ)
        # The tool's single-instance lock lives in $HOME; a private home keeps
        # other users of the machine from colliding with the benchmark, and
        # keeps their ~/.my.cnf away from the peers.
        self.env["HOME"] = self.home
        self.env.pop("MYSQL_PWD", None)

    def stop(self, signum, frame):
        if self.current is not None:
            # Not Popen.wait(): the interrupted wait below this handler holds
            # its lock, and a second one would spin until a timeout.
            try:
                os.killpg(self.current.pid, signal.SIGTERM)
                os.waitpid(self.current.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        print("bench: stopped by signal %d" % signum, file=sys.stderr)
        sys.exit(128 + signum)

    # ---- commands -------------------------------------------------------

    def conn(self):
        a = self.args
        return {"port": str(a.port), "host": "127.0.0.1", "user": "bench", "password": "benchpw"}

    def tool_cmd(self, db, mode, level, extra=()):
        c = self.conn()
        cmd = [self.args.tool, "-s", c["host"], "-p", c["port"], "-u", c["user"],
               "-w", c["password"], "-d", db]
        if mode == "file":
            cmd += ["-z"]
        else:
            cmd += ["-c", str(level), "-o", self.run_dir, "-n", "out"]
        cmd += list(extra) + shlex.split(self.args.tool_args)
        # Progress lines go to stdout; they are not part of the job.
        return [(cmd, None)], {"stdout": "/dev/null"}

    def dump_cmd(self, db, mode, level):
        c = self.conn()
        dump = ["mariadb-dump", "--no-defaults", "-h", c["host"], "-P", c["port"],
                "-u", c["user"], "-p" + c["password"], "--default-character-set=utf8mb4",
                "--single-transaction", "--quick", "--skip-extended-insert", db]
        if mode == "file":
            return [(dump, None)], {"stdout": os.path.join(self.run_dir, "out.sql")}
        return [(dump, None), (["gzip", "-N", "-%d" % level], None)], \
            {"stdout": os.path.join(self.run_dir, "out.sql.gz")}

    def mydumper_cmd(self, db, mode, level):
        c = self.conn()
        cmd = ["mydumper", "-h", c["host"], "-P", c["port"], "-u", c["user"],
               "-p", c["password"], "-B", db, "-t", "4", "-v", "1",
               "-o", os.path.join(self.run_dir, "mydumper")]
        if mode != "file":
            cmd.append("-c")
        return [(cmd, None)], {"stdout": "/dev/null"}

    # ---- one measured run -----------------------------------------------

    def server_cpu(self):
        with open("/proc/%d/stat" % self.server_pid) as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / CLK_TCK

    def output_bytes(self):
        total = 0
        for root, _, files in os.walk(self.run_dir):
            for name in files:
                if name == "error.log" or name == "quorlin.log":
                    continue
                total += os.lstat(os.path.join(root, name)).st_size
        return total

    def measure(self, label, commands, redirect, check=None):
        """Runs one pipeline in a fresh output directory; returns its figures."""
        self.run_count += 1
        n = self.run_count
        if os.path.exists(self.run_dir):
            shutil.rmtree(self.run_dir)
        os.makedirs(self.run_dir)
        log = os.path.join(self.log_dir, "%03d.log" % n)
        outer = os.path.join(self.meas_dir, "%03d.all" % n)
        parts = []
        inner = []
        for i, (cmd, _) in enumerate(commands):
            t = os.path.join(self.meas_dir, "%03d.%d" % (n, i))
            inner.append(t)
            parts.append("/usr/bin/time -f %s -o %s %s 2>>%s" % (
                shlex.quote(TIME_FORMAT), shlex.quote(t),
                " ".join(shlex.quote(x) for x in cmd), shlex.quote(log)))
        script = "set -o pipefail; " + " | ".join(parts) + " >" + shlex.quote(redirect["stdout"])
        if "stdin" in redirect:
            script += " <" + shlex.quote(redirect["stdin"])
        with open(log, "w") as f:
            f.write("# %s\n# %s\n" % (label, script.replace(self.conn()["password"], "***")))
        before = self.server_cpu()
        start = time.monotonic()
        # Its own session, so that an interrupt ends the whole pipeline (see
        # stop()) and a terminal's Ctrl-C does not hit it half-way.
        proc = subprocess.Popen(["/usr/bin/time", "-f", TIME_FORMAT, "-o", outer,
                                 "bash", "-c", script],
                                cwd=self.run_dir, env=self.env, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.current = proc
        proc.wait()
        self.current = None
        wall = time.monotonic() - start
        after = self.server_cpu()
        if proc.returncode != 0:
            tail = open(log, errors="replace").read()[-3000:]
            fail("%s failed with status %d; its log %s ends:\n%s" % (label, proc.returncode, log, tail))
        _, u, s, _ = open(outer).read().split()[-4:]
        rss = 0
        for t in inner:
            rss = max(rss, int(open(t).read().split()[-1]))
        result = {
            "wall": wall,
            "cpu": float(u) + float(s),
            "server": after - before,
            "rss": rss / 1024.0,
            "bytes": self.output_bytes(),
        }
        if check:
            check(label)
        shutil.rmtree(self.run_dir)
        return result

    # ---- checks done once, on the warm-up runs ----------------------------

    def check_output(self, label):
        """Makes sure a warm-up run wrote a whole backup, not just a fast one."""
        d = self.run_dir
        for root, _, files in os.walk(d):
            for name in files:
                p = os.path.join(root, name)
                if name.endswith(".zip"):
                    r = subprocess.run(["unzip", "-tqq", p], capture_output=True, text=True)
                    if r.returncode != 0:
                        fail("%s: unzip -t failed on %s: %s" % (label, p, r.stdout + r.stderr))
                elif name.endswith(".gz"):
                    if subprocess.run(["gzip", "-t", p]).returncode != 0:
                        fail("%s: gzip -t failed on %s" % (label, p))
        if self.output_bytes() == 0:
            fail("%s wrote no output" % label)

    def script_digests(self):
        """SHA-256 of every table script the run wrote, by path: the files of
        file mode, the entries of an archive; manifests hold the run's times."""
        digests = {}

        def add(name, chunks):
            h = hashlib.sha256()
            for chunk in chunks:
                h.update(chunk)
            digests[name] = h.hexdigest()

        for root, _, files in os.walk(self.run_dir):
            for name in files:
                p = os.path.join(root, name)
                rel = os.path.relpath(p, self.run_dir)
                if name.endswith(".sql"):
                    with open(p, "rb") as f:
                        add(rel, iter(lambda: f.read(1 << 20), b""))
                elif name.endswith(".zip"):
                    with zipfile.ZipFile(p) as z:
                        for info in z.infolist():
                            if info.filename.endswith(".sql"):
                                with z.open(info) as f:
                                    add(rel + ":" + info.filename, iter(lambda: f.read(1 << 20), b""))
        return digests

    def identity_check(self, key):
        """A warm-up check: runs that differ only in -k write the same scripts,
        byte for byte, as the first of them."""
        def check(label):
            self.check_output(label)
            digests = self.script_digests()
            first = self.identity.setdefault(key, (label, digests))
            if first[1] != digests:
                differ = sorted(n for n in set(first[1]) | set(digests) if first[1].get(n) != digests.get(n))
                fail("%s wrote other scripts than %s: %s" % (label, first[0], ", ".join(differ[:10])))
            if first[0] != label:
                print("bench: %s wrote the same %d scripts, byte for byte, as %s"
                      % (label, len(digests), first[0]), file=sys.stderr, flush=True)
        return check

    # ---- the whole benchmark --------------------------------------------

    def cases(self):
        # (key, name, database, mode, level, extra tool options)
        all_cases = [
            ("c9", "archive -c 9", "benchdb", "archive", 9, []),
            ("c6", "archive -c 6", "benchdb", "archive", 6, []),
            ("c1", "archive -c 1", "benchdb", "archive", 1, []),
            ("file", "file -z", "benchdb", "file", None, []),
            ("q-c9", "archive -c 9 -q", "benchdb", "archive", 9, ["-q"]),
            ("q-c1", "archive -c 1 -q", "benchdb", "archive", 1, ["-q"]),
            ("q-file", "file -z -q", "benchdb", "file", None, ["-q"]),
            ("c9-k4", "archive -c 9 -k 4", "benchdb", "archive", 9, ["-k", "4"]),
            ("c1-k4", "archive -c 1 -k 4", "benchdb", "archive", 1, ["-k", "4"]),
            ("file-k4", "file -z -k 4", "benchdb", "file", None, ["-k", "4"]),
            ("q-c9-k4", "archive -c 9 -q -k 4", "benchdb", "archive", 9, ["-q", "-k", "4"]),
            ("q-file-k4", "file -z -q -k 4", "benchdb", "file", None, ["-q", "-k", "4"]),
            ("q-c9-k8", "archive -c 9 -q -k 8", "benchdb", "archive", 9, ["-q", "-k", "8"]),
            ("small-c6", "smalldb archive -c 6", "smalldb", "archive", 6, []),
            ("small-file", "smalldb file -z", "smalldb", "file", None, []),
            ("small-c6-k4", "smalldb archive -c 6 -k 4", "smalldb", "archive", 6, ["-k", "4"]),
            # One large table, split over the connections; measured against
            # itself at one connection, so no peer runs.
            ("int-q-file-k1", "10 M rows file -z -q -k 1", "splitint", "file", None, ["-q", "-k", "1"]),
            ("int-q-file-k2", "10 M rows file -z -q -k 2", "splitint", "file", None, ["-q", "-k", "2"]),
            ("int-q-file-k4", "10 M rows file -z -q -k 4", "splitint", "file", None, ["-q", "-k", "4"]),
            ("int-q-file-k8", "10 M rows file -z -q -k 8", "splitint", "file", None, ["-q", "-k", "8"]),
            ("int-q-c6-k8", "10 M rows archive -c 6 -q -k 8", "splitint", "archive", 6, ["-q", "-k", "8"]),
            ("str-q-file-k1", "composite key file -z -q -k 1", "splitstr", "file", None, ["-q", "-k", "1"]),
            ("str-q-file-k8", "composite key file -z -q -k 8", "splitstr", "file", None, ["-q", "-k", "8"]),
        ]
        wanted = self.args.cases.split(",") if self.args.cases else [c[0] for c in all_cases]
        unknown = set(wanted) - {c[0] for c in all_cases}
        if unknown:
            fail("unknown case(s): " + ", ".join(sorted(unknown)))
        return [c for c in all_cases if c[0] in wanted]

    def peers(self, db, mode, level):
        peers = []
        if db.startswith("split"):
            return peers
        if self.args.mariadb_dump and mode == "file":
            peers.append(("mariadb-dump > .sql", self.dump_cmd(db, mode, level)))
        elif self.args.mariadb_dump:
            peers.append(("mariadb-dump \\| gzip -%d" % level, self.dump_cmd(db, mode, level)))
        if self.args.mydumper:
            peers.append(("mydumper -t 4" + ("" if mode == "file" else " -c"),
                          self.mydumper_cmd(db, mode, level)))
        return peers

    def run(self):
        cases = self.cases()
        results = {}
        order = []
        # Cases that differ only in the tool's options share their peers'
        # runs, which are measured once per round.
        peer_runs = {}
        for key, name, db, mode, level, _ in cases:
            order.append(key)
            results[key] = {"name": name, "tool": [], "peers": {}}
            for pname, _ in self.peers(db, mode, level):
                results[key]["peers"][pname] = peer_runs.setdefault((db, mode, level, pname), [])
        load_before = os.getloadavg()
        started = datetime.datetime.now().astimezone()
        total_rounds = self.args.rounds
        for rnd in range(0, total_rounds + 1):
            warm = rnd == 0
            tag = "warm-up" if warm else "round %d/%d" % (rnd, total_rounds)
            measured = set()
            for key, name, db, mode, level, extra in cases:
                cmds, redirect = self.tool_cmd(db, mode, level, extra)
                r = self.measure("%s %s quorlin" % (tag, name), cmds, redirect,
                                 self.identity_check(same_scripts(db, mode, level, extra)) if warm else None)
                self.progress(tag, name, "quorlin", r)
                if not warm:
                    results[key]["tool"].append(r)
                for pname, (pcmds, predirect) in self.peers(db, mode, level):
                    if (db, mode, level, pname) in measured:
                        continue
                    measured.add((db, mode, level, pname))
                    r = self.measure("%s %s %s" % (tag, name, pname), pcmds, predirect,
                                     self.check_output if warm else None)
                    self.progress(tag, name, pname, r)
                    if not warm:
                        results[key]["peers"][pname].append(r)
        load_after = os.getloadavg()
        report = self.report(order, results, started, load_before, load_after)
        print()
        print(report)
        if self.args.out:
            os.makedirs(os.path.dirname(os.path.abspath(self.args.out)), exist_ok=True)
            with open(self.args.out, "w") as f:
                f.write(report)
            print("written to " + self.args.out, file=sys.stderr)

    def progress(self, tag, case, who, r):
        print("%-12s %-22s %-24s wall %7.2f s  cpu %7.2f s  server %7.2f s  rss %7.1f MiB  %d bytes"
              % (tag, case, who.replace("\\|", "|"), r["wall"], r["cpu"], r["server"],
                 r["rss"], r["bytes"]), file=sys.stderr, flush=True)

    # ---- the report -------------------------------------------------------

    def machine(self):
        model = "unknown"
        try:
            for line in open("/proc/cpuinfo"):
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        except OSError:
            pass
        mem = "unknown"
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal:"):
                mem = "%.1f GiB" % (int(line.split()[1]) / 1048576.0)
        return os.cpu_count(), model, mem

    def versions(self):
        def first_line(cmd):
            try:
                r = subprocess.run(cmd, capture_output=True, text=True, env=self.env)
                out = (r.stdout + r.stderr).strip().splitlines()
                return out[0] if out else "?"
            except OSError:
                return "not installed"
        v = {}
        v["server"] = subprocess.run(
            ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(self.args.port),
             "-ubench", "-pbenchpw", "-N", "-B", "-e", "SELECT VERSION()"],
            capture_output=True, text=True).stdout.strip()
        v["mariadb-dump"] = first_line(["mariadb-dump", "--version"])
        v["mydumper"] = first_line(["mydumper", "--version"]) if self.args.mydumper else "not run"
        v["gzip"] = first_line(["gzip", "--version"])
        help_text = subprocess.run([self.args.tool, "-?"], capture_output=True, text=True,
                                   env=self.env)
        text = help_text.stdout + help_text.stderr
        v["quorlin"] = next((l.split(":", 1)[1].strip() for l in text.splitlines()
                             if l.startswith("version")), "?")
        v["jobs"] = "--jobs" in text
        return v

    def report(self, order, results, started, load_before, load_after):
        def med(runs, k):
            return statistics.median(r[k] for r in runs)

        def spread(runs, k, fmt):
            vals = [r[k] for r in runs]
            m = statistics.median(vals)
            if len(vals) == 1:
                return fmt % m
            return (fmt + " (" + fmt + "–" + fmt + ")") % (m, min(vals), max(vals))

        ncpu, model, mem = self.machine()
        v = self.versions()
        lines = []
        lines.append("# Quorlin backup benchmark")
        lines.append("")
        lines.append("- date: %s" % started.strftime("%Y-%m-%d %H:%M %Z"))
        lines.append("- machine: %d CPUs (nproc), %s, %s RAM; load average %.2f before, %.2f after "
                     "(the machine may be shared, so spreads matter)"
                     % (ncpu, model, mem, load_before[0], load_after[0]))
        lines.append("- server: MariaDB %s on 127.0.0.1 (TCP), innodb_buffer_pool_size=1G, "
                     "data set warm in the buffer pool" % v["server"])
        jobs = ("compression threads: the tool's default (-j = number of processors)"
                if v["jobs"] else "this build has no -j option (single-threaded compression)")
        lines.append("- quorlin %s (%s); extra options: %s; %s"
                     % (v["quorlin"], self.args.tool_desc or self.args.tool,
                        self.args.tool_args or "none", jobs))
        lines.append("- peers: %s; %s; %s" % (v["mariadb-dump"], v["gzip"], v["mydumper"]))
        lines.append("- rounds: %d after one warm-up run of each command; runs alternate "
                     "tool, peer, tool, peer, and cases that differ only in the tool's options "
                     "(-q) share the peers' runs of their round; figures are medians with (min–max)"
                     % self.args.rounds)
        lines.append("- CPU: user+sys of all client processes of the run; server CPU: mariadbd's "
                     "utime+stime during the run; RSS: the largest peak RSS among the run's "
                     "processes; bytes: the backup written (zip, .sql files, .sql.gz, or mydumper's directory)")
        lines.append("")
        lines.append("| case | peer | tool wall s | peer wall s | tool/peer | tool CPU s | "
                     "peer CPU s | server CPU s tool / peer | tool RSS MiB | peer RSS MiB | "
                     "bytes tool / peer |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
        for key in order:
            res = results[key]
            tool = res["tool"]
            if not res["peers"]:
                lines.append("| %s | - | %s | - | - | %s | - | %s / - | %s | - | %s / - |" % (
                    res["name"], spread(tool, "wall", "%.2f"), spread(tool, "cpu", "%.2f"),
                    spread(tool, "server", "%.2f"), "%.1f" % max(r["rss"] for r in tool),
                    "{:,}".format(int(med(tool, "bytes")))))
            for pname, peer in res["peers"].items():
                ratio = med(tool, "wall") / med(peer, "wall") if med(peer, "wall") > 0 else float("nan")
                lines.append("| %s | %s | %s | %s | %.2f | %s | %s | %s / %s | %s | %s | %s / %s |" % (
                    res["name"], pname,
                    spread(tool, "wall", "%.2f"), spread(peer, "wall", "%.2f"), ratio,
                    spread(tool, "cpu", "%.2f"), spread(peer, "cpu", "%.2f"),
                    spread(tool, "server", "%.2f"), spread(peer, "server", "%.2f"),
                    "%.1f" % max(r["rss"] for r in tool), "%.1f" % max(r["rss"] for r in peer),
                    "{:,}".format(int(med(tool, "bytes"))), "{:,}".format(int(med(peer, "bytes")))))
        lines.append("")
        lines.append("RSS columns show the largest peak over the rounds. mydumper writes multi-row "
                     "INSERTs with 4 threads and compresses at its own fixed level; mariadb-dump "
                     "(--skip-extended-insert) writes one INSERT per row like the tool.")
        lines.append("")
        return "\n".join(lines)


# ---- restore ----------------------------------------------------------------

RESTORED = "restored"


def cell(runs, k, fmt="%.2f"):
    """The median of field K over RUNS, with (min–max) when there are several."""
    vals = [r[k] for r in runs]
    m = statistics.median(vals)
    return fmt % m if len(vals) == 1 else (fmt + " (" + fmt + "–" + fmt + ")") % (m, min(vals), max(vals))


def empty_database(client, env):
    """The restore target, made new and empty with CLIENT."""
    subprocess.run(client + ["-e", "DROP DATABASE IF EXISTS %s; CREATE DATABASE %s CHARACTER SET utf8mb4"
                             % (RESTORED, RESTORED)], check=True, env=env)


def restored_check(client, env, table="narrow", rows="2000000"):
    """A warm-up check that a restore into RESTORED, read with CLIENT, holds
    every row of TABLE (ROWS, as the client prints the count)."""
    def check(label):
        out = subprocess.run(client + ["-N", "-B", "-e", "SELECT COUNT(*) FROM %s.%s" % (RESTORED, table)],
                             capture_output=True, text=True, env=env).stdout.strip()
        if out != rows:
            fail("%s restored %s rows of %s, not %s" % (label, out or "no", table, rows))
    return check


def report_head(b, title, started, load_before, load_after):
    """A report's title, date and machine lines."""
    ncpu, model, mem = b.machine()
    return ["# " + title, "",
            "- date: %s" % started.strftime("%Y-%m-%d %H:%M %Z"),
            "- machine: %d CPUs (nproc), %s, %s RAM; load average %.2f before, %.2f after"
            % (ncpu, model, mem, load_before[0], load_after[0])]


def alternated(b, args, what, pairs):
    """Runs each of PAIRS (runs, prepare, check), RUNS being two (name,
    commands, redirect), args.rounds times after one warm-up: the two sides
    alternate, their order turned every round, so that neither always runs
    on a warmer server or cache. PREPARE (or None) runs before each run,
    CHECK (or None) after each warm-up run with its name. Returns the runs
    by name, when they started and the load average before and after."""
    results = {name: [] for runs, _, _ in pairs for name, _, _ in runs}
    started = datetime.datetime.now().astimezone()
    load_before = os.getloadavg()
    for rnd in range(0, args.rounds + 1):
        warm = rnd == 0
        tag = "warm-up" if warm else "round %d/%d" % (rnd, args.rounds)
        for runs, prepare, check in pairs:
            for name, cmds, redirect in (runs if rnd % 2 else runs[::-1]):
                if prepare:
                    prepare()
                r = b.measure("%s %s" % (tag, name), cmds, redirect, check if warm else None)
                b.progress(tag, what, name, r)
                if not warm:
                    results[name].append(r)
    return results, started, load_before, os.getloadavg()


def pair_rows(results, pairs):
    """The table rows of alternated PAIRS: each run against the first of its
    pair, as the median of the per-round ratios with their spread."""
    lines = ["| run | wall s | ratio, per round | CPU s | server CPU s | peak RSS MiB |",
             "|---|---|---|---|---|---|"]
    for runs, _, _ in pairs:
        base = results[runs[0][0]]
        for name, _, _ in runs:
            ratios = [x["wall"] / y["wall"] for x, y in zip(results[name], base)]
            lines.append("| %s | %s | %s | %s | %.2f | %s |" % (
                name, cell(results[name], "wall"),
                "1" if results[name] is base else "%.2f (%.2f–%.2f)" % (
                    statistics.median(ratios), min(ratios), max(ratios)),
                cell(results[name], "cpu"), statistics.median(r["server"] for r in results[name]),
                cell(results[name], "rss", "%.1f")))
    return lines


RESTORE_CASES = ["k4", "x-k4", "k8", "x-k8", "int-x-k1", "int-x-k8", "myloader", "mariadb", "verify"]


def restore_bench(b, args):
    """Restores benchdb into an empty database with the tool and its peers,
    alternated, and times verify against unzip -t on the tool's archive.
    The int- cases restore a -x backup of splitint.ints (10 M rows, one
    table) at one connection and at eight."""
    c = b.conn()
    client = ["mariadb", "--no-defaults", "-h", c["host"], "-P", c["port"], "-u", c["user"],
              "-p" + c["password"], "--default-character-set=utf8mb4"]
    wanted = args.cases.split(",") if args.cases else RESTORE_CASES
    unknown = set(wanted) - set(RESTORE_CASES)
    if unknown:
        fail("unknown restore case(s): " + ", ".join(sorted(unknown)) + "; known: " + ",".join(RESTORE_CASES))
    inputs = os.path.join(b.work, "restore-inputs")
    if os.path.exists(inputs):
        shutil.rmtree(inputs)
    os.makedirs(inputs)

    def backup(name, db, extra):
        subprocess.run([args.tool, "-s", c["host"], "-p", c["port"], "-u", c["user"], "-w", c["password"],
                        "-d", db, "-o", inputs, "-n", name] + extra, cwd=inputs, env=b.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return os.path.join(inputs, name + ".zip")

    # The inputs are made once, untimed: the tool's archive at its defaults,
    # the same with the whole schema (keys included, as the peers' dumps
    # have it), mydumper's directory (uncompressed, the peer's fastest load),
    # and mariadb-dump's default multi-row dump.
    benchdb_cases = [w for w in wanted if not w.startswith("int-")]
    archive = backup("benchdb", "benchdb", []) if benchdb_cases else ""
    full_archive = backup("benchdb-full", "benchdb", ["-x"]) if benchdb_cases else ""
    ints_archive = backup("ints-full", "splitint", ["-x", "-q", "-k", "8"]) \
        if any(w.startswith("int-") for w in wanted) else ""

    def restore(tool, path, k):
        return [([tool, "-s", c["host"], "-p", c["port"], "-u", c["user"], "-w", c["password"],
                  "-r", path, "-i", RESTORED, "-k", str(k)], None)], {"stdout": "/dev/null"}

    # (key, label, commands, redirect, the table and rows a warm-up checks)
    narrow = ("narrow", "2000000")
    ints = ("ints", "10000000")
    cases = []
    for key, label, path, k, rows in (("k4", "quorlin -r -k 4", archive, 4, narrow),
                                      ("x-k4", "quorlin -r -k 4 (-x backup)", full_archive, 4, narrow),
                                      ("k8", "quorlin -r -k 8", archive, 8, narrow),
                                      ("x-k8", "quorlin -r -k 8 (-x backup)", full_archive, 8, narrow),
                                      ("int-x-k1", "10 M rows quorlin -r -k 1 (-x backup)", ints_archive, 1, ints),
                                      ("int-x-k8", "10 M rows quorlin -r -k 8 (-x backup)", ints_archive, 8, ints)):
        if key not in wanted:
            continue
        cases.append((key, label) + restore(args.tool, path, k) + (rows,))
        if args.baseline:
            # The same restore with an earlier build, in the same rounds, so a
            # change is measured against what it replaces under the same load.
            cases.append((key, label.replace("quorlin", "baseline", 1)) + restore(args.baseline, path, k) + (rows,))
    if args.mydumper and "myloader" in wanted:
        mydumped = os.path.join(inputs, "mydumper")
        subprocess.run(["mydumper", "-h", c["host"], "-P", c["port"], "-u", c["user"], "-p", c["password"],
                        "-B", "benchdb", "-t", "4", "-v", "1", "-o", mydumped], check=True, env=b.env)
        cases.append(("myloader", "myloader -t 4", [(["myloader", "-h", c["host"], "-P", c["port"],
                                                       "-u", c["user"], "-p", c["password"], "-d", mydumped,
                                                       "-B", RESTORED, "-t", "4", "-o", "-v", "1"], None)],
                      {"stdout": "/dev/null"}, narrow))
    if "mariadb" in wanted:
        dumped = os.path.join(inputs, "benchdb.sql")
        with open(dumped, "wb") as f:
            subprocess.run(["mariadb-dump", "--no-defaults", "-h", c["host"], "-P", c["port"], "-u", c["user"],
                            "-p" + c["password"], "--default-character-set=utf8mb4", "--single-transaction",
                            "benchdb"], stdout=f, check=True, env=b.env)
        cases.append(("mariadb", "mariadb < mariadb-dump", [(client + [RESTORED], None)],
                      {"stdin": dumped, "stdout": "/dev/null"}, narrow))
    if args.restore_stock and archive:
        # The scripts only: the manifests are JSON.
        cases.append(("stock", "unzip -p \\| mariadb", [(["unzip", "-p", archive, "*.sql"], None), (client, None)],
                      {"stdout": "/dev/null"}, narrow))
    verify_cases = []
    if "verify" in wanted and archive:
        verify_cases = [("quorlin -v", [([args.tool, "-v", archive], None)], {"stdout": "/dev/null"}),
                        ("unzip -t", [(["unzip", "-tqq", archive], None)], {"stdout": "/dev/null"})]

    def empty_target():
        empty_database(client, b.env)


    results = {label: [] for _, label, _, _, _ in cases}
    results.update({name: [] for name, _, _ in verify_cases})
    started = datetime.datetime.now().astimezone()
    load_before = os.getloadavg()
    for rnd in range(0, args.rounds + 1):
        warm = rnd == 0
        tag = "warm-up" if warm else "round %d/%d" % (rnd, args.rounds)
        # Alternated, and turned every round, so no run always follows the same one.
        for key, name, cmds, redirect, (table, rows) in (cases if rnd % 2 == 0 else cases[::-1]):
            if key == "stock" and not warm:
                continue  # minutes long: once is enough
            empty_target()
            r = b.measure("%s restore %s" % (tag, name), cmds, redirect, restored_check(client, b.env, table, rows) if warm else None)
            b.progress(tag, "restore", name, r)
            if not warm or key == "stock":
                results[name].append(r)
        for name, cmds, redirect in verify_cases:
            r = b.measure("%s verify %s" % (tag, name), cmds, redirect)
            b.progress(tag, "verify", name, r)
            if not warm:
                results[name].append(r)
    load_after = os.getloadavg()

    v = b.versions()
    sizes = ", ".join("%s %s bytes" % (os.path.basename(a), "{:,}".format(os.path.getsize(a)))
                      for a in (archive, full_archive, ints_archive) if a)
    lines = report_head(b, "Quorlin restore benchmark", started, load_before, load_after) + [
             "- server: MariaDB %s on 127.0.0.1 (TCP), innodb_buffer_pool_size=1G, innodb_log_file_size=512M,"
             " innodb_flush_log_at_trx_commit=2; each restore goes into an empty database" % v["server"],
             "- inputs: the tool's archive of benchdb at its defaults, with -x (keys, like the peers' dumps),"
             " and of splitint with -x (%s); mydumper -t 4's directory (uncompressed); mariadb-dump"
             " --single-transaction (multi-row inserts)" % sizes,
             "- quorlin %s (%s)" % (v["quorlin"], args.tool_desc or args.tool),
             ] + (["- baseline: %s" % args.baseline_desc] if args.baseline else []) + [
             "- rounds: %d after one warm-up run of each; runs alternate, their order turned every round;"
             " medians with (min–max)%s" % (args.rounds, "; unzip -p | mariadb once" if args.restore_stock else ""),
             "",
             "| run | wall s | vs the first | CPU s | server CPU s | peak RSS MiB |",
             "|---|---|---|---|---|---|"]
    first_wall = None
    for name in [label for _, label, _, _, _ in cases] + [name for name, _, _ in verify_cases]:
        runs = results[name]
        if not runs:
            continue
        wall = statistics.median(r["wall"] for r in runs)
        if first_wall is None or name == "quorlin -v":
            first_wall = wall
        lines.append("| %s | %s | %.2f | %s | %s | %.1f |" % (
            name, cell(runs, "wall"), wall / first_wall if first_wall else float("nan"), cell(runs, "cpu"),
            cell(runs, "server"), max(r["rss"] for r in runs)))
    lines.append("")
    publish(lines, args.out)
    return 0


def s3_bench(b, args):
    """Backs up benchdb to a local file and to the local S3 gateway, and
    restores it from each, alternated; the gateway's ratio to the file."""
    c = b.conn()
    gateway = args.s3_dir
    endpoint = open(os.path.join(gateway, "endpoint")).read().strip()
    port = endpoint.rsplit(":", 1)[1]
    access = open(os.path.join(gateway, "access-key")).read().strip()
    secret = open(os.path.join(gateway, "secret-key")).read().strip()
    b.env.update({"AWS_ENDPOINT_URL": endpoint, "AWS_ACCESS_KEY_ID": access, "AWS_SECRET_ACCESS_KEY": secret,
                  "AWS_REGION": "us-east-1"})
    config = os.path.join(b.work, "s3cmd.cfg")
    with open(config, "w") as f:
        f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%s\nhost_bucket = 127.0.0.1:%s\n"
                "use_https = False\nsignature_v2 = False\n" % (access, secret, port, port))
    subprocess.run(["s3cmd", "-c", config, "mb", "s3://bench"], check=False, capture_output=True)
    client = ["mariadb", "--no-defaults", "-h", c["host"], "-P", c["port"], "-u", c["user"],
              "-p" + c["password"], "--default-character-set=utf8mb4"]
    login = [args.tool, "-s", c["host"], "-p", c["port"], "-u", c["user"], "-w", c["password"]]
    inputs = os.path.join(b.work, "s3-inputs")
    os.makedirs(inputs, exist_ok=True)
    archive = os.path.join(inputs, "benchdb.zip")
    subprocess.run(login + ["-d", "benchdb", "-o", inputs, "-n", "benchdb"], cwd=inputs, env=b.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["s3cmd", "-c", config, "put", "--no-progress", archive, "s3://bench/in/benchdb.zip"],
                   check=True, capture_output=True)
    extra = shlex.split(args.tool_args)
    backups = [("backup to a file", [(login + ["-d", "benchdb", "-o", b.run_dir, "-n", "out"] + extra, None)],
                {"stdout": "/dev/null"}),
               ("backup to the gateway", [(login + ["-d", "benchdb", "-o", "s3://bench/run", "-n", "out"] + extra,
                                           None)], {"stdout": "/dev/null"})]
    restores = [("restore from a file -k 4", [(login + ["-r", archive, "-i", RESTORED, "-k", "4"], None)],
                 {"stdout": "/dev/null"}),
                ("restore from the gateway -k 4", [(login + ["-r", "s3://bench/in/benchdb.zip", "-i", RESTORED,
                                                             "-k", "4"], None)], {"stdout": "/dev/null"})]

    def empty_target():
        empty_database(client, b.env)

    def check_stored(label):
        got = os.path.join(inputs, "check.zip")
        subprocess.run(["s3cmd", "-c", config, "get", "--force", "--no-progress", "s3://bench/run/out.zip", got],
                       check=True, capture_output=True)
        if subprocess.run(["unzip", "-tqq", got]).returncode != 0:
            fail("%s: unzip -t failed on the stored object" % label)
        os.remove(got)

    def check_backup(label):
        (check_stored if "gateway" in label else b.check_output)(label)

    pairs = [(backups, None, check_backup), (restores, empty_target, None)]
    results, started, load_before, load_after = alternated(b, args, "s3", pairs)
    v = b.versions()
    lines = report_head(b, "Quorlin object-store benchmark", started, load_before, load_after) + [
             "- server: MariaDB %s on 127.0.0.1 (TCP); store: a one-node Ceph cluster (BlueStore on a sparse file)"
             " with its RADOS gateway on 127.0.0.1 (scripts/s3-gateway.sh)" % v["server"],
             "- archive of benchdb at the tool's defaults: %s bytes%s"
             % ("{:,}".format(os.path.getsize(archive)), (", tool options " + args.tool_args) if args.tool_args else ""),
             "- quorlin %s (%s)" % (v["quorlin"], args.tool_desc or args.tool),
             "- rounds: %d after one warm-up run of each; the two sides alternate, their order turned every round;"
             " medians with (min–max); the ratio is taken per round" % args.rounds,
             ""] + pair_rows(results, pairs)
    lines.append("")
    publish(lines, args.out)
    return 0


def stream_bench(b, args):
    """The archive as a stream: a backup to a pipe against the same backup to
    a file, and a backup piped straight into a restore on a second server
    against the backup and the restore one after the other through a file."""
    c = b.conn()
    source = [args.tool, "-s", c["host"], "-p", c["port"], "-u", c["user"], "-w", c["password"], "-d", "benchdb"]
    target = [args.tool, "-s", c["host"], "-p", str(args.target_port), "-u", c["user"], "-w", c["password"],
              "-i", RESTORED, "-k", "4"]
    client = ["mariadb", "--no-defaults", "-h", c["host"], "-P", str(args.target_port), "-u", c["user"],
              "-p" + c["password"], "--default-character-set=utf8mb4"]
    sequential = ("%s -n file && %s -r file.zip" % (" ".join(shlex.quote(x) for x in source),
                                                    " ".join(shlex.quote(x) for x in target)))
    backups = [("backup to a file (-n file)", [(source + ["-n", "file"], None)], {"stdout": "/dev/null"}),
               ("backup to a pipe (-n - \\| cat > file)", [(source + ["-n", "-"], None), (["cat"], None)],
                {"stdout": "stream.zip"})]
    copies = [("backup, then restore, through a file", [(["bash", "-c", sequential], None)],
               {"stdout": "/dev/null"}),
              ("-n - \\| -r -", [(source + ["-n", "-"], None), (target + ["-r", "-"], None)],
               {"stdout": "/dev/null"})]

    def empty_target():
        empty_database(client, b.env)

    pairs = [(backups, None, None), (copies, empty_target, restored_check(client, b.env))]
    results, started, load_before, load_after = alternated(b, args, "stream", pairs)
    v = b.versions()
    lines = report_head(b, "Quorlin stream benchmark", started, load_before, load_after) + [
             "- servers: two MariaDB %s on 127.0.0.1 (TCP), each innodb_buffer_pool_size=1G,"
             " innodb_flush_log_at_trx_commit=2; the backups read benchdb from the first, the restores"
             " (-k 4, -i %s) go into an empty database on the second" % (v["server"], RESTORED),
             "- quorlin %s (%s), at its defaults (-c 9, -j one per processor)" % (v["quorlin"], args.tool_desc or args.tool),
             "- rounds: %d after one warm-up run of each; the two runs of a pair alternate, their order"
             " turned every round; medians with (min–max); the ratio is taken per round" % args.rounds,
             "- peak RSS: the largest of the pipeline's processes (of the backup, for the backups)",
             ""] + pair_rows(results, pairs)
    lines.append("")
    publish(lines, args.out)
    return 0


def publish(lines, out):
    """Print the report and, with --out, write it there too."""
    report = "\n".join(lines)
    print()
    print(report)
    if out:
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        with open(out, "w") as f:
            f.write(report)
        print("written to " + out, file=sys.stderr)


# ---- memory check -------------------------------------------------------------

def memory_check(b, args):
    """Backs up one table of more than 2 GB and checks the tool's peak RSS."""
    limit = args.rss_limit
    rows = []
    for name, mode, level in (("file -z", "file", None), ("archive -c 1", "archive", 1)):
        cmds, redirect = b.tool_cmd("bigdb", mode, level)
        runs = [b.measure("memory %s quorlin" % name, cmds, redirect, b.check_output if i == 0 else None)
                for i in range(args.rounds)]
        for r in runs:
            b.progress("memory", name, "quorlin", r)
        peer = None
        if args.memory_peer:
            pcmds, predirect = b.dump_cmd("bigdb", mode, level)
            peer = b.measure("memory %s mariadb-dump" % name, pcmds, predirect)
            b.progress("memory", name, "mariadb-dump", peer)
        rows.append((name, runs, peer))
    size = subprocess.run(
        ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(args.port), "-ubench", "-pbenchpw",
         "-N", "-B", "-e",
         "SELECT COUNT(*), SUM(LENGTH(id)) + SUM(LENGTH(body)) FROM bigdb.big"],
        capture_output=True, text=True).stdout.split()
    ncpu, model, mem = b.machine()
    lines = ["# Quorlin memory check", "",
             "- date: %s" % datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
             "- machine: %d CPUs, %s, %s RAM, load average %.2f" % (ncpu, model, mem, os.getloadavg()[0]),
             "- table bigdb.big: %s rows, %s bytes of row data (sum of value lengths)"
             % ("{:,}".format(int(size[0])), "{:,}".format(int(size[1]))),
             "- quorlin: %s; extra options: %s" % (args.tool_desc or args.tool, args.tool_args or "none"),
             "- limit: peak RSS under %d MiB" % limit, "",
             "| mode | tool wall s | tool CPU s | tool peak RSS MiB | result | bytes written | "
             "mariadb-dump wall s | mariadb-dump peak RSS MiB |",
             "|---|---|---|---|---|---|---|---|"]
    ok = True
    for name, runs, peer in rows:
        rss = max(r["rss"] for r in runs)
        passed = rss < limit
        ok = ok and passed
        lines.append("| %s | %.2f | %.2f | %.1f | %s | %s | %s | %s |" % (
            name, statistics.median(r["wall"] for r in runs), statistics.median(r["cpu"] for r in runs),
            rss, "pass" if passed else "FAIL", "{:,}".format(runs[-1]["bytes"]),
            "%.2f" % peer["wall"] if peer else "-", "%.1f" % peer["rss"] if peer else "-"))
    lines.append("")
    publish(lines, args.out)
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", required=True, help="scratch directory for outputs and measurements")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--server-pid-file", required=True)
    p.add_argument("--tool", required=True)
    p.add_argument("--tool-desc", default="", help="where the measured binary came from")
    p.add_argument("--tool-args", default="", help="extra options for every tool run, e.g. '-j 4'")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cases", default="",
                   help="comma list of c9,c6,c1,file,q-c9,q-c1,q-file,c9-k4,c1-k4,file-k4,q-c9-k4,q-file-k4,"
                   "q-c9-k8,small-c6,small-file,small-c6-k4,int-q-file-k1,int-q-file-k2,int-q-file-k4,int-q-file-k8,"
                   "int-q-c6-k8,"
                   "str-q-file-k1,str-q-file-k8; with --restore: " + ",".join(RESTORE_CASES))
    p.add_argument("--no-mydumper", dest="mydumper", action="store_false")
    p.add_argument("--no-mariadb-dump", dest="mariadb_dump", action="store_false")
    p.add_argument("--memory", action="store_true")
    p.add_argument("--memory-peer", action="store_true",
                   help="in --memory, also time mariadb-dump once per mode")
    p.add_argument("--rss-limit", type=int, default=64)
    p.add_argument("--restore", action="store_true", help="the restore and verify comparison instead")
    p.add_argument("--restore-stock", action="store_true",
                   help="in --restore, also unzip -p | mariadb once (several minutes)")
    p.add_argument("--baseline", default="", help="in --restore, also restore with this earlier build, alternated")
    p.add_argument("--baseline-desc", default="", help="where the baseline binary came from")
    p.add_argument("--s3-dir", default="", help="the S3 gateway's directory: the object-store comparison instead")
    p.add_argument("--stream", action="store_true", help="the stream comparison instead")
    p.add_argument("--target-port", type=int, default=0, help="in --stream, the restores' server")
    p.add_argument("--out", default="")
    args = p.parse_args()
    if args.rounds < 1:
        fail("--rounds must be at least 1")
    if args.mydumper and shutil.which("mydumper") is None:
        print("bench: mydumper is not installed; running without it", file=sys.stderr)
        args.mydumper = False
    b = Bench(args)
    if args.memory:
        return memory_check(b, args)
    if args.restore:
        return restore_bench(b, args)
    if args.stream:
        return stream_bench(b, args)
    if args.s3_dir:
        return s3_bench(b, args)
    b.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
