"""Many runs of the package-exit probe (package_exit.py), by hand; the suite runs as many as a
few seconds allow.

    python tests/probes/package_exit_stress.py [--runs N] [--jobs J] [--kinds cells,rows,get,login]
                                               [--threads T] [--switch S]

Runs each kind N times with this interpreter, J at a time, against one loopback broker, and
prints per kind the runs, the aborts (status -6: the process crashed while the interpreter ended
a daemon thread), the other failures (any other status, or no end within the limit) and the
slowest run; then the totals with the interpreter's version. Exits 1 when any run failed."""
import argparse
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the tests' own helpers
PROBE = os.path.join(HERE, "package_exit.py")

from served_broker import served_broker  # noqa: E402
KINDS = ("cells", "rows", "get", "login")
LIMIT = 120


def one(kind, threads, switch, url):
    """(status or None for a run that did not end in time, seconds, the end of its stderr)."""
    root = tempfile.mkdtemp(prefix="norvo-exit-")
    start = time.monotonic()
    try:
        proc = subprocess.run([sys.executable, PROBE, kind, str(threads), switch, url, root], capture_output=True,
                              text=True, timeout=LIMIT)
        return proc.returncode, time.monotonic() - start, proc.stderr[-400:]
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - start, ""
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--switch", default="1e-6", help='switch interval in seconds, or "-" to leave it')
    args = parser.parse_args()
    for name in list(os.environ):
        if "proxy" in name.lower():
            del os.environ[name]
    total = aborted = failed = 0
    with served_broker() as url, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for kind in args.kinds.split(","):
            results = list(pool.map(lambda _: one(kind, args.threads, args.switch, url), range(args.runs)))
            aborts = sum(status == -signal.SIGABRT for status, _, _ in results)
            others = [(status, err) for status, _, err in results if status not in (0, -signal.SIGABRT)]
            total, aborted, failed = total + len(results), aborted + aborts, failed + len(others)
            print("%-6s runs %4d  aborts %3d  other failures %3d  slowest %5.1f s"
                  % (kind, len(results), aborts, len(others), max(t for _, t, _ in results)), flush=True)
            for status, err in others[:3]:
                print("    status %s: %s" % (status, err.strip().replace("\n", "\n    ")), flush=True)
    print("CPython %s: %d runs, %d aborts, %d other failures" % (sys.version.split()[0], total, aborted, failed))
    sys.exit(1 if aborted or failed else 0)


if __name__ == "__main__":
    main()
