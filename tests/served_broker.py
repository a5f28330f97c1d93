"""The loopback broker of the benchmarks (bench/road_broker.py) in a process of its own, for
child interpreters that talk to it: a child that crashes or is ended leaves it serving the
next one. The broker ends when its input is closed."""
import contextlib
import os
import subprocess
import sys

BROKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "road_broker.py")


@contextlib.contextmanager
def served_broker():
    """The broker's URL, for as long as the block runs."""
    served = subprocess.Popen([sys.executable, BROKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        yield served.stdout.readline().strip()
    finally:
        served.stdin.close()
        served.wait(timeout=30)
