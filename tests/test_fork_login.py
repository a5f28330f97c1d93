"""A forked child's login is its own: the login it inherits is the parent's, which the child
forgets in itself alone (at its initialize, login or logout) without ending it at the broker,
so that the parent's session goes on. Every child is bounded by its own alarm and the pool by
a timeout."""
import importlib
import multiprocessing
import signal
import threading

import pytest

from norvo import _lifecycle, container
from norvo import user as accounts
from road_fixtures import CREDENTIALS, ROAD_API_KEY

pytestmark = pytest.mark.filterwarnings(r"ignore:.*use of fork\(\) may lead to deadlocks:DeprecationWarning")

LIMIT = 30  # seconds any child, or the pool's work, may take
WORKERS = 3
TASKS = 6


@pytest.fixture
def remote(broker, sleeps, fresh_provider):
    """The provider against the loopback broker, keeping nothing on disk: the children's store
    is not what these tests are about."""
    _lifecycle.initialize(ROAD_API_KEY, fips=False, server_url=broker.url)
    try:
        yield broker
    finally:
        fresh_provider.logout()
        fresh_provider.reset()
        server = importlib.import_module("norvo.providers.server")
        for name in ("user", "api_key", "token", "key", "time_offset", "client", "app_name", "expires_at"):
            setattr(server.session, name, None)
        server.client.URL = None


def make_account(name):
    password, passphrase, reminder = CREDENTIALS[name]
    return accounts.create(password, reminder, passphrase).id, password


# What each worker does first with the login it inherited, one move per worker.
FIRST_MOVES = ("logout", "login", "initialize")


def start_worker(started, url, bob):
    signal.alarm(LIMIT)
    with started.get_lock():
        move, started.value = FIRST_MOVES[started.value % len(FIRST_MOVES)], started.value + 1
    if move == "logout":
        _lifecycle.logout()
    elif move == "login":
        _lifecycle.login(bob[0], password=bob[1])
    else:
        _lifecycle.initialize(ROAD_API_KEY, fips=False, server_url=url)


def log_in_and_out(args):
    url, (user_id, password) = args
    _lifecycle.initialize(ROAD_API_KEY, fips=False, server_url=url)
    _lifecycle.login(user_id, password=password)
    _lifecycle.logout()


class Reader(threading.Thread):
    """Gets one container again and again (signed requests) until told to stop."""

    def __init__(self, cid):
        super().__init__(daemon=True)
        self.cid, self.stop, self.gets, self.errors = cid, threading.Event(), 0, []
        self.going = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                container.get(self.cid)
                self.gets += 1
            except Exception as error:
                self.errors.append(error)
            self.going.set()


def test_a_fork_pools_logins_leave_the_parents_session_going(remote):
    bob = make_account("bob")
    alice = make_account("alice")  # logged in
    made = container.create({"title": "minutes"}, b"content")
    server = importlib.import_module("norvo.providers.server")
    token = server.session.token
    readers = [Reader(made.id) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        for reader in readers:
            assert reader.going.wait(LIMIT)
        context = multiprocessing.get_context("fork")
        started = context.Value("i", 0)
        pool = context.Pool(WORKERS, initializer=start_worker, initargs=(started, remote.url, bob))
        try:
            work = [(remote.url, (alice if n % 2 else bob)) for n in range(TASKS)]
            pool.map_async(log_in_and_out, work, chunksize=1).get(timeout=LIMIT)
        finally:
            pool.terminate()
            pool.join()
        assert started.value == WORKERS
        for reader in readers:  # each reads on once the children are done
            reader.going.clear()
        for reader in readers:
            assert reader.going.wait(LIMIT)
    finally:
        for reader in readers:
            reader.stop.set()
            reader.join(LIMIT)
    assert [reader.errors for reader in readers] == [[], []] and all(reader.gets for reader in readers)
    # The parent's login stands at the broker, and its own logout ends it there.
    assert token in remote.state.tokens and server.session.token == token
    _lifecycle.logout()
    assert token not in remote.state.tokens
