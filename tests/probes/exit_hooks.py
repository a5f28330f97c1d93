"""An application's exit hook (`atexit`) that meets the library's work on other threads, run
in a child interpreter of its own (tests/test_exit_hooks.py; by hand for many runs).

    python exit_hooks.py WORK ORDER HOW URL ROOT

WORK is what a worker thread of the application does over and over: "envelope" (wrap and
open one), "login", "request" (a signed request), "create", "get" (of a container shared by
another user) or "store" (three daemon threads get a shared container and create containers
shared with another user, which keeps her public keys and the containers in the local store,
while the hook creates one of its own). ORDER says when the hook is registered:
"before" or "after" the library is imported. HOW is how the main thread ends: "return" or
"exit" (sys.exit(3)). URL is the loopback broker's; ROOT the local store's root, or "-" for
none.

The hook stops the worker and joins it ("envelope" to "get"), or creates a container while
the daemon threads go on writing ("store"); it prints "hook done" and, for "store", the
container's id, the user's id and password on the line before. A hook that never returns
shows as a run that never ends.

    python exit_hooks.py verify - - URL ROOT USER_ID PASSWORD CONTAINER_ID

reads that container back from the local store alone, after the first process has ended.
"""
import atexit
import os
import sys
import threading
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the tests' own helpers

PASSWORD = "Correct.Horse1"
WORKERS = {"store": 3}
STATE = {}


def hook():
    """The application's exit hook."""
    work = STATE["work"]
    if work == "store":
        from norvo import container
        made = container.create({"hook": True}, b"written at exit")
        print("kept", made.id, STATE["user"], PASSWORD, flush=True)
    else:
        STATE["stop"].set()
        for thread in STATE["threads"]:
            thread.join()
    print("hook done", flush=True)


def calls(work, url, root):
    """One call of `work`, its inputs made once, beforehand."""
    from norvo import _lifecycle, container, user

    if work == "envelope":
        from norvo.crypto.container import ContainerKeys
        from norvo.crypto.envelope import Envelope
        from rings import private_ring, public_ring
        sender, recipient = private_ring(), private_ring()
        keys, cid = ContainerKeys(), uuid.uuid4()
        to_recipient, from_sender = public_ring(recipient), public_ring(sender)

        def envelope():
            made = Envelope(container_id=cid, container_keys=keys, sender_keys=sender, recip_keys=to_recipient)
            assert made.get_container_keys(recipient, sender_keys=from_sender) == keys
        return envelope
    _lifecycle.initialize(str(uuid.uuid4()), fips=False, server_url=url,
                          **({} if root == "-" else {"root_dir": root}))
    me = user.create(PASSWORD, "a reminder", "Recipient rescue phrase 1")
    STATE["user"] = me.id
    if work == "login":
        return lambda: _lifecycle.login(me.id, password=PASSWORD)
    if work == "request":
        from norvo.providers.server import client
        return lambda: client.get("ping").json()
    if work == "create":
        return lambda: container.create({"n": 1}, b"made by a worker")
    from norvo.access import Access
    from norvo.permissions import DEFAULT_RECIP_PERMISSIONS
    other = user.create(PASSWORD, "a reminder", "Sender rescue phrase 2")
    shared = container.create({"n": 1}, b"shared", access=[Access(me.id, permissions=DEFAULT_RECIP_PERMISSIONS)])
    _lifecycle.login(me.id, password=PASSWORD)
    if work == "get":
        return lambda: container.get(shared.id)
    assert work == "store", work

    # A get keeps the container in the store; a create shared with another user keeps her
    # public keys there (their PEM form taken inside the store's transaction) and the container.
    def store():
        container.get(shared.id)
        container.create({"n": 1}, b"made by a worker", access=[Access(other.id, permissions=DEFAULT_RECIP_PERMISSIONS)])
    return store


def start(work, url, root):
    """Starts the threads of `work` and returns once each has made one call and is at work again."""
    call = calls(work, url, root)
    count = WORKERS.get(work, 1)
    ready = threading.Barrier(count + 1)
    stop = STATE["stop"] = threading.Event()

    def loop():
        call()
        ready.wait()
        while not stop.is_set():
            call()

    # Daemon threads: the hook, not the interpreter, ends the worker; the store's writers are
    # still at work when the process ends.
    STATE["threads"] = [threading.Thread(target=loop, daemon=True) for _ in range(count)]
    for thread in STATE["threads"]:
        thread.start()
    ready.wait()


def verify(url, root, user_id, password, container_id):
    from norvo import _lifecycle, container
    _lifecycle.initialize(str(uuid.uuid4()), fips=False, server_url=url, root_dir=root)
    _lifecycle.login(user_id, password=password)
    made = container.get(container_id, local=True)
    assert made.content.data == b"written at exit", made.content.data
    print("verified", flush=True)


def main():
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(name, None)
    work, order, how, url, root = sys.argv[1:6]
    if work == "verify":
        verify(url, root, *sys.argv[6:9])
        return
    STATE["work"] = work
    if order == "before":
        atexit.register(hook)
    import norvo.crypto  # noqa: F401
    if order == "after":
        atexit.register(hook)
    start(work, url, root)
    if how == "exit":
        sys.exit(3)
    assert how == "return", how


if __name__ == "__main__":
    main()
