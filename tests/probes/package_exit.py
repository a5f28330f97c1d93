"""Daemon threads inside the library's calls into the `cryptography` package while the main
thread returns, run in a child interpreter of its own (tests/test_package_exit.py, and many
runs of it by tests/probes/package_exit_stress.py).

    python package_exit.py KIND THREADS SWITCH URL ROOT

KIND is what each of THREADS daemon threads does over and over:
  "cells"  seal and open cells with the store's cell engine, two keys in turn (a new cipher, and
           the hash that makes its key, at each change)
  "rows"   write rows of sealed cells through the local database's session, and read them back
  "get"    get a container from the local store (`container.get(..., local=True)`)
  "login"  log in with the local store on
SWITCH is the interpreter's switch interval in seconds ("-": left as it is); a short one makes
the threads switch inside the package's own calls far more often. URL is the loopback broker's
(for "get" and "login"; "-" otherwise), ROOT a directory for the local store.

The main thread returns once every thread has finished one call and is at work again; the
process should end with status 0, whatever call each thread is in at that moment.

    python package_exit.py inside ENTRY

is the same at a point chosen beforehand: a daemon thread stops inside the package's cipher
context, in Python code that the package runs (the instance check of a mode's abstract class,
given a hook that never returns), under a call of the library made through ENTRY: "engine", the
store's cell engine opening a cell (a method of the library's own callable type), or
"function", a pybind11 function (norvo.crypto._hash) whose argument makes a context of the
package's cipher when asked its name. The main thread returns once the thread is there. Status 2: the package never ran the
hook (its checks have changed), so nothing was tried.
"""
import os
import sys
import threading
import types
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the tests' own helpers

PASSWORD = "Correct.Horse1"
KINDS = ("cells", "rows", "get", "login")


def store_user(root):
    """The local provider's file store under `root`, with a stand-in user logged in to it."""
    import norvo.providers.ofs as ofs
    from norvo.providers.ofs.burrow import NorvoOFSClient
    from rings import private_ring

    client = NorvoOFSClient()
    client.ROOT_DIR = root
    client.initialize()
    ofs.client = client
    user_id = uuid.uuid4()
    ofs.session.user = types.SimpleNamespace(id=user_id, keys=private_ring(user_id=user_id))
    return user_id


def cells(root):
    from norvo.providers.ofs import models

    keys = (os.urandom(32), os.urandom(32))

    def call():
        engine = models.StrictAesEngine()
        engine._set_padding_mechanism()
        for n in range(4):
            engine._update_key(keys[n % 2])
            text = "cell %d %s" % (n, uuid.uuid4())
            assert engine.decrypt(engine.encrypt(text)) == text
    return call


def rows(root):
    from norvo.providers.ofs import database, models

    import datetime
    synced = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    db = database.NorvoDatabase()
    db.initialize(store_user(root))

    def call():
        session = db.session
        made = models.Container(id=uuid.uuid4(), type="probe", length=7, portion="all", synced_at=synced)
        session.add(made)
        session.commit()
        assert session.get(models.Container, made.id).type == "probe"
        session.remove()
    return call


def broker(url, root, kind):
    from norvo import _lifecycle, container, user
    from norvo.access import Access
    from norvo.permissions import DEFAULT_RECIP_PERMISSIONS

    _lifecycle.initialize(str(uuid.uuid4()), fips=False, server_url=url, root_dir=root)
    me = user.create(PASSWORD, "a reminder", "Recipient rescue phrase 1")
    if kind == "login":
        return lambda: _lifecycle.login(me.id, password=PASSWORD)
    user.create(PASSWORD, "a reminder", "Sender rescue phrase 2")
    shared = container.create({"n": 1}, b"shared", access=[Access(me.id, permissions=DEFAULT_RECIP_PERMISSIONS)])
    _lifecycle.login(me.id, password=PASSWORD)
    container.get(shared.id)  # kept in the local store from now on
    return lambda: container.get(shared.id, local=True)


def inside(entry):
    """A daemon thread inside the package's cipher context under a call made through `entry`,
    where it stays; back once it is there."""
    import abc

    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers import modes

    import norvo.crypto as crypto
    from norvo.providers.ofs import models

    engine = models.StrictAesEngine()
    engine._set_padding_mechanism()
    engine._update_key(os.urandom(32))
    cell = engine.encrypt("a cell")
    there, mine = threading.Event(), threading.local()

    def hook(cls, subclass):
        while getattr(mine, "stay", False):
            there.set()
        return NotImplemented

    # The package checks a mode against its abstract classes when it makes a context: with the
    # caches cleared, the first check runs the hook.
    for name in dir(modes):
        cls = getattr(modes, name)
        if isinstance(cls, abc.ABCMeta) and cls.__module__ == modes.__name__:
            cls.__subclasshook__ = classmethod(hook)
            cls._abc_caches_clear()

    class Named(hashes.SHA384):
        @property
        def name(self):
            engine.cipher.decryptor()  # the package's own cipher, not through the library
            return "sha384"

    calls = {"engine": lambda: engine.decrypt(cell), "function": lambda: crypto._hash(b"data", Named())}
    call = calls[entry]

    def stay():
        mine.stay = True
        call()

    threading.Thread(target=stay, daemon=True).start()
    if not there.wait(60):
        print("the package never ran the hook", file=sys.stderr)
        os._exit(2)


def main():
    if sys.argv[1] == "inside":
        inside(sys.argv[2])
        return
    for name in list(os.environ):
        if "proxy" in name.lower():
            del os.environ[name]
    kind, threads, switch, url, root = sys.argv[1:6]
    if kind in ("cells", "rows"):
        call = globals()[kind](root)
    elif kind in ("get", "login"):
        call = broker(url, root, kind)
    else:
        raise SystemExit("no such kind: %s (one of %s)" % (kind, ", ".join(KINDS)))
    count = int(threads)
    ready = threading.Barrier(count + 1, timeout=60)

    def loop():
        try:
            call()
        except BaseException:
            ready.abort()  # the main thread's wait fails: the run shows the error, not a hang
            raise
        ready.wait()
        while True:
            call()

    for _ in range(count):
        threading.Thread(target=loop, daemon=True).start()
    if switch != "-":
        sys.setswitchinterval(float(switch))
    ready.wait()


if __name__ == "__main__":
    main()
