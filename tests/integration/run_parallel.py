#!/usr/bin/env python3
"""Runs each integration test module in a process of its own, several at once.

    run_parallel.py JOBS MODULE...

Each module starts its own shared server (harness.shared_server() does so when
the runner exports none), so modules never see each other's databases and an
all-databases backup in one is not disturbed by another. A module's output is
printed whole when it ends, so the log reads module by module. Exits 1 if any
module failed, 0 otherwise.
"""

import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent


def run_module(name):
    env = dict(os.environ)
    env.pop("QUORLIN_TEST_PORT", None)
    env.pop("QUORLIN_TEST_SOCKET", None)
    start = time.monotonic()
    proc = subprocess.run([sys.executable, "-m", "unittest", "-v", name],
                          cwd=HERE, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return name, proc.returncode, proc.stdout, time.monotonic() - start


def main():
    jobs = int(sys.argv[1])
    # The longest modules first, so the slowest one does not start last.
    modules = sorted(sys.argv[2:], key=lambda m: -(HERE / (m + ".py")).stat().st_size)
    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, rc, output, seconds in pool.map(run_module, modules):
            sys.stdout.buffer.write(output)
            status = "ok" if rc == 0 else "FAILED (exit %d)" % rc
            print("run_tests: %s: %s in %.0f s" % (name, status, seconds), flush=True)
            if rc != 0:
                failed.append(name)
    if failed:
        print("run_tests: failed modules: " + " ".join(failed), flush=True)
        return 1
    print("run_tests: every module passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
