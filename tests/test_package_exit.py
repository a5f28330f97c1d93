"""A process whose daemon threads are inside the library's calls into the `cryptography` package
when its main thread returns ends with status 0: a thread that the interpreter ends there parks
before any of the package's frames is unwound, which would abort the process ("FATAL: exception
not rethrown", status -6).

Each run is a child interpreter running tests/probes/package_exit.py, bounded by a timeout; the
loopback broker runs in a process of its own. tests/probes/package_exit_stress.py makes
hundreds of the runs that the second test makes a few of."""
import itertools
import os
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "probes", "package_exit.py")
LIMIT = 120  # seconds for one run: a run takes one to three, many more under the sanitizers
# Seconds in which new runs of the second test start. Under the sanitizers a run is many times
# slower and what they look for (memory errors at the park) shows in one run of each kind; the
# odds of an abort are the release build's to count.
BUDGET = 0 if "ASAN_OPTIONS" in os.environ else 30
# The store's cells most often: the cell engine makes and runs a cipher context for each.
KINDS = ("cells", "get", "rows", "cells", "get", "login")


def run(*args):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    try:
        proc = subprocess.run([sys.executable, PROBE, *map(str, args)], capture_output=True, text=True,
                              timeout=LIMIT, env=env)
    except subprocess.TimeoutExpired:
        return None, "no end in %d s" % LIMIT
    return proc.returncode, proc.stderr


@pytest.mark.parametrize("entry", ["engine", "function"])
def test_a_thread_ended_inside_the_package_parks(entry):
    # The thread is there when the main thread returns, every run: before the park, every run
    # aborted.
    status, err = run("inside", entry)
    if status == 2:
        pytest.skip("this release of the package runs no Python code there: " + err.strip()[-200:])
    assert status == 0, err[-2000:]
    assert "FATAL" not in err and "Fatal Python error" not in err, err[-2000:]


def test_daemon_threads_at_work_in_the_package_when_the_main_thread_returns(served_url, tmp_path):
    # Six threads at a switch interval of a microsecond: before the park, about one run in two
    # of the cells and one in five of the gets aborted. Two runs at a time, new ones while the
    # budget lasts, and every kind at least once.
    deadline = time.monotonic() + BUDGET
    kinds = itertools.cycle(KINDS)
    lock = threading.Lock()
    outcomes = []

    def runner():
        while True:
            with lock:
                if len(outcomes) >= len(KINDS) and time.monotonic() > deadline:
                    return
                n, kind = len(outcomes), next(kinds)
                outcomes.append(None)
            root = tmp_path / str(n)
            root.mkdir()
            status, err = run(kind, 6, "1e-6", served_url, root)
            outcomes[n] = (kind, status, err)

    workers = [threading.Thread(target=runner) for _ in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    failed = [(kind, status, err[-1000:]) for kind, status, err in outcomes if status != 0]
    assert failed == [], "%d of %d runs failed" % (len(failed), len(outcomes))
