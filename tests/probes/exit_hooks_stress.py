"""Many runs of the exit-hook probe (exit_hooks.py), by hand; the suite runs a few.

    python tests/probes/exit_hooks_stress.py [--runs N] [--jobs J] [--works envelope,store]

Runs each case (work x hook registered before or after the import) N times with this
interpreter, J at a time, against one loopback broker, and prints per case the runs, the
failures (a status other than the main thread's, no "hook done", a container the hook wrote
that is not in the local store afterwards, or no end within the limit) and the slowest run."""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the tests' own helpers
PROBE = os.path.join(HERE, "exit_hooks.py")

from served_broker import served_broker  # noqa: E402
WORKS = ("envelope", "login", "request", "create", "get", "store")
LIMIT = 60


def probe(*args):
    return subprocess.run([sys.executable, PROBE, *map(str, args)], capture_output=True, text=True, timeout=LIMIT)


def one(work, order, url):
    root = tempfile.mkdtemp(prefix="norvo-hooks-") if work == "store" else "-"
    start = time.monotonic()
    try:
        proc = probe(work, order, "return", url, root)
        lines = proc.stdout.splitlines()
        good = proc.returncode == 0 and lines[-1:] == ["hook done"]
        if good and work == "store":
            _, container_id, user_id, password = lines[-2].split()
            good = probe("verify", "-", "-", url, root, user_id, password, container_id).stdout.split() == ["verified"]
    except subprocess.TimeoutExpired:
        good = False
    finally:
        if root != "-":
            shutil.rmtree(root, ignore_errors=True)
    return good, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--works", default=",".join(WORKS))
    args = parser.parse_args()
    for name in list(os.environ):
        if "proxy" in name.lower():
            del os.environ[name]
    total = failed = 0
    with served_broker() as url, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for work in args.works.split(","):
            for order in ("before", "after"):
                results = list(pool.map(lambda _: one(work, order, url), range(args.runs)))
                bad = sum(not good for good, _ in results)
                total, failed = total + len(results), failed + bad
                print("%-8s hook %-6s runs %3d  failures %3d  slowest %5.1f s"
                      % (work, order, len(results), bad, max(t for _, t in results)), flush=True)
    print("%s: %d runs, %d failures" % (sys.version.split()[0], total, failed))


if __name__ == "__main__":
    main()
