"""Stress check, run by hand as root: another user (uid 12345, in a forked child) makes and
removes the one missing folder above the store's root in a loop, while this process initialises
a store there again and again.

    .venv/bin/python tests/probes/root_race.py --seconds 20

An initialize either makes the folder itself (and the root in it) or refuses with a
PermissionError; it is faulty when it accepts a root in a folder of hers, or fails otherwise.
It prints the counts at the end; the exit status is 1 when an initialize was faulty.
"""
import argparse
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time

HER = 12345


def her_loop(missing):
    while True:
        for step in (lambda: os.mkdir(missing, 0o777), lambda: os.rmdir(missing)):
            try:
                step()
            except OSError:
                pass


def start_her_loop(missing, seconds):
    """Forks a child that becomes her and runs `her_loop(missing)` for at most `seconds`;
    returns its pid once it is her. The caller kills and reaps it."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(int(seconds))
            os.setgroups([])
            os.setgid(HER)
            os.setuid(HER)
            os.write(write_end, b"go")
            her_loop(missing)
        finally:
            os._exit(0)
    try:
        assert os.read(read_end, 2) == b"go", "the other user's child did not start"
    finally:
        os.close(read_end)
        os.close(write_end)
    return pid


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the other user is taken by a child with setuid")
    from norvo.providers.ofs.burrow import NorvoOFSClient

    base = pathlib.Path(tempfile.mkdtemp(prefix="norvo-race-")).resolve()
    base.chmod(0o1777)
    missing, root = base / "missing", base / "missing" / "store"
    pid = start_her_loop(missing, args.seconds + 30)
    counts = {"made": 0, "refused": 0, "taken": 0, "failed": 0}
    try:
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline:
            client = NorvoOFSClient()
            client.ROOT_DIR = str(root)
            try:
                client.initialize()
            except PermissionError:
                counts["refused"] += 1
                continue
            except Exception as error:
                counts["failed"] += 1
                if counts["failed"] <= 3:
                    print("failed:", type(error).__name__, error)
                continue
            owners = [os.lstat(p).st_uid for p in (missing, root)]
            counts["made" if owners == [0, 0] else "taken"] += 1
            shutil.rmtree(missing, ignore_errors=True)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        shutil.rmtree(base, ignore_errors=True)
    print(" ".join("{} {}".format(k, v) for k, v in counts.items()))
    sys.exit(1 if counts["taken"] or counts["failed"] else 0)


if __name__ == "__main__":
    main()
