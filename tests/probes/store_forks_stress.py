"""Stress check, run by hand: processes forked at random moments of other threads' work on the
local store, on one interpreter at a time.

    .venv/bin/python tests/probes/store_forks_stress.py --runs 50
    .venv-3.13/bin/python tests/probes/store_forks_stress.py --runs 50 --modes read,two

Modes: "read", a thread reads the store row by row without pause while the main thread forks;
"write", a thread writes one row after another, each in its own transaction; "mixed", one thread
of each; "two", two threads fork at the same moment while a third reads. Every child, at once,
writes a row of its own and reads it back, and must be done within CHILD_LIMIT seconds (well under
SQLite's own wait for a lock) or it counts as stuck; it ends itself by an alarm when it hangs.
The parent's writers stop once it has forked (one that never pauses would keep the child's
write waiting for its lock), its readers once the children are done.
A run is faulty when a child failed or was stuck, when a thread of the parent failed (its store
"locked"), or when a fork had to go on without waiting for the other threads (its warning).
It prints one line per faulty run and the counts at the end; the exit status is 1 when a run was
faulty.
"""
import argparse
import logging
import os
import pathlib
import random
import signal
import sys
import tempfile
import threading
import time
import types
import uuid
import warnings

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS))

CHILD_LIMIT = 2.0  # seconds a child may take for its write and read
ALARM = 30  # seconds after which a child that hangs ends itself


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def open_store(root):
    import norvo.providers.ofs as ofs
    from norvo.providers import local_write
    from norvo.providers.ofs import database, models
    from norvo.providers.ofs.burrow import NorvoOFSClient
    from rings import private_ring

    client = NorvoOFSClient()
    client.ROOT_DIR = str(root)
    client.initialize()
    ofs.client = client
    user_id = uuid.uuid4()
    ofs.session.user = types.SimpleNamespace(id=user_id, keys=private_ring(user_id=user_id))
    db = database.NorvoDatabase()
    db.initialize(user_id)
    with local_write(db) as session:
        for n in range(300):
            session.add(models.User(id="row {}".format(n)))
    return db


class Worker(threading.Thread):
    """Reads (or writes) the store without pause until told to stop; keeps its first error."""

    def __init__(self, db, kind):
        super().__init__(daemon=True)
        self.db, self.kind, self.error, self.rounds = db, kind, None, 0
        self.stop = threading.Event()

    def run(self):
        from sqlalchemy import select

        from norvo.providers import local_write
        from norvo.providers.ofs import models

        try:
            while not self.stop.is_set():
                if self.kind == "read":
                    with local_write(self.db, read_only=True) as session:
                        for _ in session.execute(select(models.User.id)):
                            pass
                else:
                    with local_write(self.db) as session:
                        session.add(models.User(id="parent {}".format(uuid.uuid4())))
                self.rounds += 1
        except Exception as error:
            self.error = "{}: {}".format(type(error).__name__, error)


def child_work(db, tag):
    """In the child: a write and a read of its own, at once; the exit status says how it went."""
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    signal.alarm(ALARM)
    own = "child {} {}".format(tag, uuid.uuid4())
    try:
        began = time.monotonic()
        with local_write(db) as session:
            session.add(models.User(id=own))
        with local_write(db, read_only=True) as session:
            assert session.get(models.User, own) is not None
        os._exit(0 if time.monotonic() - began < CHILD_LIMIT else 3)
    except BaseException as error:
        sys.stderr.write("child {}: {}: {}\n".format(tag, type(error).__name__, str(error)[:200]))
        os._exit(1)


def fork(db, tag):
    pid = os.fork()
    if pid == 0:
        child_work(db, tag)
    return pid


def outcome(pid):
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "killed by signal {}".format(os.WTERMSIG(status))
    return {0: None, 1: "failed", 3: "stuck"}.get(os.WEXITSTATUS(status), "exit {}".format(os.WEXITSTATUS(status)))


def one_run(db, mode, n, caught):
    kinds = {"read": ["read"], "write": ["write"], "mixed": ["read", "write"], "two": ["read"]}[mode]
    workers = [Worker(db, kind) for kind in kinds]
    for worker in workers:
        worker.start()
    while not all(worker.rounds or worker.error for worker in workers):
        time.sleep(0.001)
    time.sleep(random.random() * 0.02)
    pids = []
    if mode == "two":
        barrier = threading.Barrier(2)

        def forker(k):
            barrier.wait()
            pids.append(fork(db, "{}.{}".format(n, k)))

        forkers = [threading.Thread(target=forker, args=(k,)) for k in range(2)]
        for thread in forkers:
            thread.start()
        for thread in forkers:
            thread.join()
    else:
        pids.append(fork(db, n))
    # A writer that never pauses would keep the children's writes waiting for its lock; the
    # readers go on while the children work.
    for worker in workers:
        if worker.kind == "write":
            worker.stop.set()
    outcomes = [outcome(pid) for pid in pids]
    for worker in workers:
        worker.stop.set()
        worker.join(60)
    faults = [o for o in outcomes if o]
    faults += ["parent {} thread: {}".format(w.kind, w.error) for w in workers if w.error]
    faults += ["warning: " + line for line in caught.lines]
    del caught.lines[:]
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="runs of each mode")
    parser.add_argument("--modes", default="read,write,mixed,two")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    caught = Warnings()
    logging.getLogger("norvo").addHandler(caught)
    total = faulty = 0
    with tempfile.TemporaryDirectory() as top:
        db = open_store(pathlib.Path(top) / "store")
        for mode in args.modes.split(","):
            bad = 0
            for n in range(args.runs):
                faults = one_run(db, mode, n, caught)
                if faults:
                    bad += 1
                    print("{} run {}: {}".format(mode, n, "; ".join(faults)), flush=True)
            print("{}: {} runs, {} faulty".format(mode, args.runs, bad), flush=True)
            total += args.runs
            faulty += bad
    print("Python {}: {} runs, {} faulty".format(sys.version.split()[0], total, faulty))
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
