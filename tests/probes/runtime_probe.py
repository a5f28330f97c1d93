"""Long library calls on other threads while the process exits or forks, run in a child
interpreter of its own (tests/test_process_exit.py, tests/test_fork_locks.py and the stress
script tests/probes/runtime_stress.py).

    python runtime_probe.py exit KIND HOW     threads busy with KIND when the main thread ends
    python runtime_probe.py fork KIND FORKS   children forked while threads are busy with KIND
    python runtime_probe.py pool KIND WORKERS a fork pool made while threads are busy with KIND
    python runtime_probe.py random KIND FORKS random bytes of parent and children, compared

Each busy thread tells when it is about to start a call, so the main thread acts while the
calls are under way, not before they begin.
"""
import os
import signal
import sys
import tempfile
import threading
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the tests' own helpers

import norvo.crypto as crypto  # noqa: E402
from norvo.crypto.container import Container  # noqa: E402
from norvo.crypto.strongbox import KeyFile  # noqa: E402

BIG = 64 << 20
PASSWORD = "Correct.Horse1"
PASSPHRASE = "battery staple for the rescue"

# How long a child may take for its few calls before it counts as hung.
CHILD_LIMIT = 20

BROKERS = []


def _fips():
    try:
        crypto.enable_fips()
    except AssertionError:
        pass


def calls(kind):
    """A call of `kind`, its inputs made once, beforehand."""
    if kind == "keyfile":
        from rings import new_key_file
        sealed = new_key_file(str(uuid.uuid4())).encrypt(PASSWORD, PASSPHRASE).data
        return lambda: KeyFile(sealed).decrypt(PASSWORD)
    if kind == "encrypt":
        content = os.urandom(BIG)
        return lambda: Container(header={"n": 1}, content=content).encrypt()
    if kind == "decrypt":
        made = Container(header={"n": 1}, content=os.urandom(BIG))
        keys = made.encrypt()
        data = made.data
        return lambda: Container(data=data).decrypt(keys)
    if kind == "random":
        return lambda: crypto.random(1 << 20)
    if kind == "fips":
        return _fips
    if kind == "flip":
        return crypto._flip_fips_mode
    if kind in ("wrap", "unwrap"):
        from norvo.crypto.container import ContainerKeys
        from norvo.crypto.envelope import Envelope
        from rings import private_ring, public_ring
        sender, recipient = private_ring(), private_ring()
        keys, cid, to_recipient = ContainerKeys(), uuid.uuid4(), public_ring(recipient)
        if kind == "wrap":
            return lambda: Envelope(container_id=cid, container_keys=keys, sender_keys=sender, recip_keys=to_recipient)
        made = Envelope(container_id=cid, container_keys=keys, sender_keys=sender, recip_keys=to_recipient)
        from_sender = public_ring(sender)
        return lambda: made.get_container_keys(recipient, sender_keys=from_sender)
    if kind == "ecdsa":
        key = crypto.p384.generate_private_key()
        public, data = key.public_key(), os.urandom(200)
        return lambda: crypto.ecdsa.verify(public, data, crypto.ecdsa.sign(key, data))
    if kind in ("login", "get"):
        return broker_calls(kind)
    if kind == "store":
        from norvo.providers.ofs.burrow import NorvoOFSClient
        client = NorvoOFSClient()
        client.ROOT_DIR = tempfile.mkdtemp(prefix="norvo-probe-")
        client.initialize()
        data = os.urandom(1 << 20)
        return lambda: client.write_bytes(data, seed=uuid.uuid4().hex)
    raise ValueError("no such kind: %s" % kind)


KINDS = ("keyfile", "encrypt", "decrypt", "random", "fips", "flip", "store", "wrap", "unwrap", "ecdsa", "login", "get")


def broker_calls(kind):
    """A login, or a get of a container shared by another user, over the loopback broker. The
    broker runs in a process of its own, which ends when this one closes its input: its threads
    verify signatures in the crypto library, and threads of the application's own inside that
    library at exit are beyond what the library can hold back."""
    import subprocess
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(name, None)
    top = os.path.dirname(os.path.dirname(HERE))
    served = subprocess.Popen([sys.executable, os.path.join(top, "bench", "road_broker.py")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    BROKERS.append(served)  # its input stays open for as long as this process lives
    url = served.stdout.readline().strip()
    from norvo import _lifecycle, container, user
    from norvo.access import Access
    from norvo.permissions import DEFAULT_RECIP_PERMISSIONS

    _lifecycle.initialize(str(uuid.uuid4()), fips=False, server_url=url)
    bob = user.create(PASSWORD, "a reminder", "Recipient rescue phrase 1")
    user.create(PASSWORD, "a reminder", "Sender rescue phrase 2")
    if kind == "login":
        return lambda: _lifecycle.login(bob.id, password=PASSWORD)
    sealed = container.create({"n": 1}, b"shared", access=[Access(bob.id, permissions=DEFAULT_RECIP_PERMISSIONS)])
    _lifecycle.login(bob.id, password=PASSWORD)
    return lambda: container.get(sealed.id)


def busy(kind, threads):
    """Starts `threads` daemon threads that repeat calls of `kind`, and returns once each of
    them has finished one call and is about to begin the next."""
    call = calls(kind)
    ready = threading.Barrier(threads + 1)

    def loop():
        call()
        ready.wait()
        while True:
            call()

    for _ in range(threads):
        threading.Thread(target=loop, daemon=True).start()
    ready.wait()


class StuckKey(object):
    """A private key whose signature never comes: a key operation that never returns."""

    def __init__(self):
        self.inside = threading.Event()

    def sign(self, data, algorithm):
        self.inside.set()
        threading.Event().wait()


def stuck_inside():
    """A daemon thread inside a key operation that never returns; back once it is in."""
    key = StuckKey()
    threading.Thread(target=crypto.ecdsa.sign, args=(key, b"data"), daemon=True).start()
    key.inside.wait()


def exit_while_busy(kind, how, threads=3):
    """Ends the main thread while daemon threads are inside calls of `kind`: by returning, by
    sys.exit(3) or by Ctrl-C (SIGINT, a KeyboardInterrupt in the main thread). Kind "stuck" is
    "ecdsa" with one more thread inside a key operation that never returns."""
    if kind == "stuck":
        stuck_inside()
        kind = "ecdsa"
    busy(kind, threads)
    if how == "exit":
        sys.exit(3)
    if how == "interrupt":
        # Python's own handler, even where the probe's parent left SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.raise_signal(signal.SIGINT)
        raise AssertionError("SIGINT did not interrupt the main thread")
    assert how == "return", how


def in_child():
    """What a child forked from a busy process does: the calls that hung in such children, each
    as in a fresh process. Exits 0 when all behave, 1 when one does not; the alarm ends it
    (SIGALRM) when one hangs."""
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.alarm(CHILD_LIMIT)
    try:
        assert len(crypto.random(16)) == 16
        try:
            crypto.enable_fips()
            switched = True
        except AssertionError:
            switched = False
        assert crypto._flip_fips_mode() is not switched
        made = Container(header={"child": True}, content=b"small")
        keys = made.encrypt()
        opened = Container(data=made.data)
        opened.decrypt(keys)
        assert opened.content.data == b"small"
    except BaseException:
        import traceback
        traceback.print_exc()
        os._exit(1)
    os._exit(0)


def fork_while_busy(kind, forks, threads=2):
    """Forks `forks` children one after the other while threads are inside calls of `kind`.
    Prints one line per child: its wait status. A child that hung shows as killed by SIGALRM."""
    busy(kind, threads)
    for _ in range(forks):
        pid = os.fork()
        if pid == 0:
            in_child()
        _, status = os.waitpid(pid, 0)
        print(status, flush=True)


def pool_worker(n):
    """A pool worker's start as an application makes it: initialize() with its default
    fips=True, then a container sealed and opened."""
    from norvo._lifecycle import initialize
    try:
        initialize("api-key")
    except RuntimeError as exc:  # no FIPS provider on this machine: refused, as in a fresh process
        assert "Unable to enable FIPS" in str(exc)
    made = Container(header={"n": n}, content=b"worker %d" % n)
    keys = made.encrypt()
    opened = Container(data=made.data)
    opened.decrypt(keys)
    return opened.content.data


def pool_while_busy(kind, workers):
    """A fork pool made while threads are busy with `kind`; prints what its workers returned."""
    import multiprocessing
    busy(kind, 1)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        print(pool.map_async(pool_worker, range(workers)).get(timeout=CHILD_LIMIT), flush=True)


def random_over_forks(kind, forks):
    """Forks `forks` children while threads are busy with `kind`; each child and the parent after
    each fork draw 16 random bytes. Prints how many draws there were and how many distinct."""
    busy(kind, 2)
    draws = []
    for _ in range(forks):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(CHILD_LIMIT)
            os.write(write_end, crypto.random(16))
            os._exit(0)
        os.close(write_end)
        draws.append(crypto.random(16))
        child = os.read(read_end, 16)
        os.close(read_end)
        os.waitpid(pid, 0)
        draws.append(child)
    print(len(draws), len(set(draws)), flush=True)


if __name__ == "__main__":
    action, kind, arg = sys.argv[1:4]
    if action == "exit":
        exit_while_busy(kind, arg)
    elif action == "fork":
        fork_while_busy(kind, int(arg))
    elif action == "pool":
        pool_while_busy(kind, int(arg))
    elif action == "random":
        random_over_forks(kind, int(arg))
    else:
        raise SystemExit("usage: runtime_probe.py exit KIND HOW | fork KIND FORKS | pool KIND WORKERS"
                         " | random KIND FORKS")
