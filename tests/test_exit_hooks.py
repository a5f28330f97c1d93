"""An exit hook of the application (`atexit`) runs to its end whether it was registered before
or after the library was imported: a hook that stops and joins a worker thread in the middle
of library work, or one that writes the local store while daemon threads write it, and the
process ends with the main thread's status, what the hook wrote kept.

Each case runs tests/probes/exit_hooks.py in a child interpreter bounded by a timeout, which
stands for an exit that never ends; the loopback broker runs in a process of its own, which
outlives the child, so that what the hook kept can be read back afterwards."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "probes", "exit_hooks.py")
RUNS = 2
LIMIT = 60  # seconds: a run takes one or two
STATUS = {"return": 0, "exit": 3}


def run(*args):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.run([sys.executable, PROBE, *map(str, args)], capture_output=True, text=True, timeout=LIMIT,
                          env=env)
    return proc.returncode, proc.stdout, proc.stderr


CASES = [(work, order, how) for work in ("envelope", "login", "request", "create", "get")
         for order, how in (("before", "return"), ("after", "exit"))]
CASES += [("envelope", "before", "exit"), ("login", "after", "return")]


@pytest.mark.parametrize("work, order, how", CASES)
def test_a_hook_joins_a_worker_in_the_middle_of_library_work(served_url, work, order, how):
    for _ in range(RUNS):
        status, out, err = run(work, order, how, served_url, "-")
        assert status == STATUS[how], err[-2000:]
        assert out.splitlines()[-1:] == ["hook done"], err[-2000:]
        assert "Fatal Python error" not in err and "terminate called" not in err, err[-2000:]


@pytest.mark.parametrize("order", ["before", "after"])
def test_a_hook_writes_the_local_store_while_daemon_threads_write_it(served_url, order, tmp_path):
    for n in range(RUNS):
        root = tmp_path / str(n)
        root.mkdir()
        status, out, err = run("store", order, "return", served_url, root)
        assert status == 0, err[-2000:]
        lines = out.splitlines()
        assert lines[-1:] == ["hook done"], err[-2000:]
        _, container_id, user_id, password = lines[-2].split()
        # Read back from the local store alone, by a process of its own.
        status, out, err = run("verify", "-", "-", served_url, root, user_id, password, container_id)
        assert status == 0 and out.splitlines() == ["verified"], err[-2000:]
