"""A child forked while other threads work on the local store, at any point of a query or a
transaction, writes and reads its own store at once, and the parent's store keeps working.

The fork waits for the other threads' reads, transactions and calls on the store to end (a
thread in the midst of one is never held back, so it can), holds back those that begin more
meanwhile, and gives up after a bounded wait with a warning. Each child waits for a lock at most
CHILD_BUSY_MS, well under SQLite's own wait; one that hangs is ended by the parent, which shows
its stacks. No thread of the parent ends while a test forks (see Paused).
"""
import _sqlite3
import ctypes
import json
import logging
import os
import pickle
from select import select as wait_for_fds
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import traceback
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy import select

pytestmark = pytest.mark.filterwarnings("ignore:The 'EncryptedType' class will change:DeprecationWarning",
                                        r"ignore:.*use of fork\(\) may lead to deadlocks:DeprecationWarning")

LIMIT = 60  # seconds a child or a thread of the parent may take
ROWS = 200
CHILD_BUSY_MS = 1000


@pytest.fixture
def store(ofs_db):
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    with local_write(ofs_db) as session:
        session.add_all(models.User(id="row {}".format(n)) for n in range(ROWS))
    return ofs_db


@pytest.fixture
def logged():
    """The database module's warnings, in this process and, from the moment of the fork on, in
    each child (which has its own copy of the list)."""
    seen = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: seen.append(record.getMessage())
    log = logging.getLogger("norvo.providers.ofs.database")
    log.addHandler(handler)
    yield seen
    log.removeHandler(handler)


def stacks_of(pid):
    """The C stacks of every thread of process `pid`, as gdb prints them, or why there are none."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return "(no gdb to show the stacks of the child)"
    # Not under a preloaded sanitizer runtime, as the test may be: gdb would hang in it.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    try:
        return subprocess.run([gdb, "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt"],
                              capture_output=True, text=True, timeout=LIMIT, env=env).stdout
    except (OSError, subprocess.SubprocessError) as error:
        return "(gdb failed: {})".format(error)


def forked(work, in_parent=lambda: None):
    """Runs `work()` in a child forked from the calling thread and returns what it returns; its
    failure is raised here. `in_parent()` runs here once the child is forked. A child that has
    not answered within LIMIT seconds is ended, and the failure shows its threads' stacks."""
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_fd)
            # Only a backstop, should the parent itself be gone: the parent ends a child that hangs.
            signal.alarm(2 * LIMIT)
            try:
                outcome = ("ok", work())
            except BaseException:
                outcome = ("failed", traceback.format_exc())
            with os.fdopen(write_fd, "wb") as out:
                out.write(pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(write_fd)
    in_parent()
    stacks = None
    with os.fdopen(read_fd, "rb") as answer:
        if not wait_for_fds([answer], [], [], LIMIT)[0]:
            stacks = stacks_of(pid)
            os.kill(pid, signal.SIGKILL)
        data = answer.read()
    _, status = os.waitpid(pid, 0)
    assert data, "the child ended with status {} and no answer; its stacks:\n{}".format(status, stacks)
    outcome, value = pickle.loads(data)
    assert outcome == "ok", value
    return value


def own_write_and_read(db, logged):
    """In a child: a row of its own written and read back; returns the child's warnings."""
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    sa.event.listen(db.engine, "connect",
                    lambda dbapi_connection, _: dbapi_connection.execute("PRAGMA busy_timeout = %d" % CHILD_BUSY_MS))
    own = "child {}".format(uuid.uuid4())
    with local_write(db) as session:
        session.add(models.User(id=own))
    with local_write(db, read_only=True) as session:
        assert session.get(models.User, own) is not None
    return logged


def user_count(db):
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    with local_write(db, read_only=True) as session:
        return session.execute(select(sa.func.count()).select_from(models.User)).scalar()


class Paused(threading.Thread):
    """Runs `steps(db, pause)` on a thread of its own, where `pause()` says it got there and waits
    for `go()`. The thread ends only at `finish()`, never while the test forks. A fork waits for
    the store's work, not for a thread's end; and under the sanitizers a thread that ends gives
    its share of the runtime's allocator back under the runtime's own locks, without the
    interpreter lock, while that runtime does nothing about forks: a child forked just then waits
    for such a lock for good at its first allocation."""

    def __init__(self, db, steps):
        super().__init__(daemon=True)
        self.db, self.steps, self.error = db, steps, None
        self.reached, self.released, self.may_end = threading.Event(), threading.Event(), threading.Event()
        self.start()
        assert self.reached.wait(LIMIT)

    def pause(self):
        self.reached.set()
        assert self.released.wait(LIMIT)

    def run(self):
        try:
            self.steps(self.db, self.pause)
        except BaseException:
            self.error = traceback.format_exc()
            self.reached.set()
        self.may_end.wait(LIMIT)

    def go(self):
        self.released.set()

    def finish(self):
        self.go()
        self.may_end.set()
        self.join(LIMIT)
        assert not self.is_alive() and self.error is None, self.error


def rows_still_to_fetch(db, pause, count=ROWS):
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    with local_write(db, read_only=True) as session:
        # Read through the connection: the session's own results fetch every row at once.
        rows = session.connection().execute(select(models.User.__table__.c.id))
        rows.fetchone()
        pause()
        assert len(rows.fetchall()) == count - 1


def write_transaction(db, pause):
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    with local_write(db) as session:
        session.add(models.User(id="parent"))
        session.flush()
        pause()


def nested_checkout_in_a_transaction(db, pause):
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    with local_write(db) as session:
        session.add(models.User(id="parent"))
        session.flush()
        pause()
        with local_write(db, read_only=True) as inner:  # a second checkout of the same thread
            assert inner.get(models.User, "row 0") is not None


def between_statements(db, pause):
    from norvo.providers.ofs import models

    # The registry's session keeps its connection checked out after the query, holding no lock.
    assert db.session.execute(select(sa.func.count()).select_from(models.User)).scalar() == ROWS
    pause()
    db.session.remove()


@pytest.mark.parametrize("steps, waited_for", [
    (rows_still_to_fetch, True),
    (write_transaction, True),
    (nested_checkout_in_a_transaction, True),
    (between_statements, False),
])
def test_a_child_forked_at_any_point_of_another_threads_work_has_a_store_of_its_own(store, logged, steps,
                                                                                      waited_for):
    thread = Paused(store, steps)
    try:
        if waited_for:
            # The thread goes on only once this one is forking: the fork must wait for it to end.
            thread.go()
        assert forked(lambda: own_write_and_read(store, logged)) == []
    finally:
        thread.finish()
    assert user_count(store) == ROWS + 1 + (steps in (write_transaction, nested_checkout_in_a_transaction))
    assert logged == []


def read_and_keep_the_result(db):
    """A read to its last row, whose result (and with it the cursor) the caller keeps."""
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    with local_write(db, read_only=True) as session:
        result = session.execute(select(models.User.id))
        assert len(result.all()) == ROWS
    return result


def read_and_keep_the_error(db):
    """A read closed before its end, then an error, whose traceback (and with it the frame that
    holds the result and the cursor) the caller keeps."""
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    try:
        with local_write(db, read_only=True) as session:
            rows = session.connection().execute(select(models.User.__table__.c.id))
            rows.fetchone()
            rows.close()
            raise LookupError(len(rows.keys()))
    except LookupError as error:
        return error


def on_a_thread_that_ends(work):
    """Runs `work()` on a new thread and returns what it returned once that thread has ended, all
    of it: `Thread.join` returns before the thread's last steps, which the sanitizer runtime's
    own are among (see Paused)."""
    outcome = []

    def run(_):
        try:
            outcome.append(("ok", work()))
        except BaseException:
            outcome.append(("failed", traceback.format_exc()))
        return 0

    libc = ctypes.CDLL(None, use_errno=True)
    start = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(run)
    thread = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(thread), None, start, None) == 0
    assert libc.pthread_join(thread, None) == 0
    ((result, value),) = outcome
    assert result == "ok", value
    return value


@pytest.mark.parametrize("read", [read_and_keep_the_result, read_and_keep_the_error])
@pytest.mark.parametrize("thread_ended", [False, True])
def test_a_fork_after_finished_reads_waits_for_nothing_and_says_nothing(store, logged, read, thread_ended):
    """What a read leaves behind for its caller to keep is no read under way, on a thread that
    goes on (and whose next calls a fork holds back) or on one that has ended."""
    if thread_ended:
        kept = on_a_thread_that_ends(lambda: read(store))
        assert forked(lambda: own_write_and_read(store, logged)) == []
    else:
        results = []
        thread = Paused(store, lambda db, pause: (results.append(read(db)), pause()))
        try:
            assert forked(lambda: own_write_and_read(store, logged)) == []
        finally:
            thread.finish()
        (kept,) = results
    assert kept is not None
    assert logged == []


SQLITE_MUTEX_STATIC_LRU = 6  # one of SQLite's own mutexes that no work on the store needs


class HeldSqliteMutex(threading.Thread):
    """Holds one of SQLite's own mutexes from the moment it is made until `release()`, on a thread
    that ends only at `finish()` (see Paused)."""

    def __init__(self, number=SQLITE_MUTEX_STATIC_LRU):
        super().__init__(daemon=True)
        sqlite = ctypes.CDLL(_sqlite3.__file__)  # its symbols are looked up in the library it uses
        sqlite.sqlite3_mutex_alloc.restype = ctypes.c_void_p
        sqlite.sqlite3_mutex_enter.argtypes = sqlite.sqlite3_mutex_leave.argtypes = [ctypes.c_void_p]
        self.sqlite, self.mutex = sqlite, sqlite.sqlite3_mutex_alloc(number)
        self.held, self.released, self.may_end = threading.Event(), threading.Event(), threading.Event()
        self.start()
        assert self.held.wait(LIMIT)

    def run(self):
        self.sqlite.sqlite3_mutex_enter(self.mutex)
        self.held.set()
        self.released.wait(LIMIT)
        self.sqlite.sqlite3_mutex_leave(self.mutex)
        self.may_end.wait(LIMIT)

    def release(self):
        self.released.set()

    def finish(self):
        self.release()
        self.may_end.set()
        self.join(LIMIT)


def store_and_warnings(root):
    """In a process of its own: a store opened under `root`, and the list that the database
    module's warnings go to from then on."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes"))
    from store_forks_stress import open_store

    seen = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: seen.append(record.getMessage())
    logging.getLogger("norvo.providers.ofs.database").addHandler(handler)
    return open_store(root), seen


def warnings_in_a_process_of_its_own(function, tmp_path):
    """Runs `function` of this module in a new interpreter with a store root under `tmp_path`;
    returns the warnings that it prints."""
    script = "import sys, test_store_forks; test_store_forks.{}(sys.argv[1])".format(function.__name__)
    tests = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "store")], cwd=tests, capture_output=True,
                         text=True, timeout=4 * LIMIT, env=dict(os.environ, PYTHONWARNINGS="ignore"))
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


def first_open_while_sqlite_is_held(root):
    """In a process of its own: the first store opened while another thread holds one of
    SQLite's own mutexes, then a fork while another thread holds it; prints the warnings of the
    parent and of the child."""
    at_open = HeldSqliteMutex()
    db, seen = store_and_warnings(root)
    at_open.release()
    at_fork = HeldSqliteMutex()
    try:
        in_child = forked(lambda: own_write_and_read(db, seen), in_parent=at_fork.release)
    finally:
        at_fork.finish()
        at_open.finish()
    print(json.dumps({"parent": seen, "child": in_child}))


def test_the_fork_takes_sqlites_own_locks_even_when_another_thread_held_one_at_the_first_open(tmp_path):
    """Whether a fork can take SQLite's mutexes is not judged on SQLite's own, which another
    thread may hold just then: a fork later tries for them, and says when it went on without."""
    warnings = warnings_in_a_process_of_its_own(first_open_while_sqlite_is_held, tmp_path)
    missed = "A fork went on after waiting 1000 ms for another thread to let go of SQLite's own locks"
    assert [line[:len(missed)] for line in warnings["parent"]] == [missed]
    assert [line[:len(missed)] for line in warnings["child"]] == [missed]


class Busy(threading.Thread):
    """Reads every row, or writes one row, again and again until told to stop; a writer pauses
    while `writing` is clear (one that never pauses would keep a child's write waiting)."""

    def __init__(self, db, kind):
        super().__init__(daemon=True)
        self.db, self.kind, self.rounds, self.error = db, kind, 0, None
        self.progress, self.stop, self.writing = threading.Condition(), threading.Event(), threading.Event()
        self.writing.set()
        self.start()

    def run(self):
        from norvo.providers import local_write
        from norvo.providers.ofs import models

        try:
            while not self.stop.is_set():
                assert self.writing.wait(LIMIT)
                if self.kind == "read":
                    with local_write(self.db, read_only=True) as session:
                        assert len(list(session.execute(select(models.User.id)))) >= ROWS
                else:
                    with local_write(self.db) as session:
                        session.add(models.User(id="parent {}".format(uuid.uuid4())))
                with self.progress:
                    self.rounds += 1
                    self.progress.notify_all()
        except BaseException:
            self.error = traceback.format_exc()
            with self.progress:
                self.progress.notify_all()

    def wait_for(self, rounds):
        with self.progress:
            assert self.progress.wait_for(lambda: self.rounds >= rounds or self.error, timeout=LIMIT)
        assert self.error is None, self.error

    def finish(self):
        self.stop.set()
        self.writing.set()
        self.join(LIMIT)
        assert not self.is_alive() and self.error is None, self.error


FORKS = 4


def test_children_forked_at_random_moments_of_reads_and_writes_have_stores_of_their_own(store, logged):
    reader, writer = Busy(store, "read"), Busy(store, "write")
    try:
        for n in range(FORKS):
            reader.wait_for(n + 1)
            writer.wait_for(n + 1)
            assert forked(lambda: own_write_and_read(store, logged), in_parent=writer.writing.clear) == []
            writer.writing.set()
    finally:
        reader.finish()
        writer.finish()
    assert user_count(store) == ROWS + writer.rounds + FORKS
    assert logged == []


def test_a_child_forked_while_another_thread_opens_and_closes_sqlite_files_has_a_store_of_its_own(
        store, logged, tmp_path):
    """SQLite's own process-wide locks, which every open and close of a database file takes (the
    application's own, or a connection of the store's that the collector frees in whichever
    thread collects), are taken outside any call the store sees: the fork takes them itself. So
    this thread is no danger at the fork under the sanitizers either (see Paused): SQLite takes
    one of those locks around each of its allocations, as it keeps memory statistics."""
    stop = threading.Event()

    def open_and_close():
        while not stop.is_set():
            connection = sqlite3.connect(str(tmp_path / "other.db"))
            connection.execute("SELECT count(*) FROM sqlite_master").fetchall()
            connection.close()

    thread = threading.Thread(target=open_and_close, daemon=True)
    thread.start()
    try:
        for _ in range(20):
            assert forked(lambda: own_write_and_read(store, logged)) == []
    finally:
        stop.set()
        thread.join(LIMIT)
    assert logged == []


def test_two_threads_forking_at_once_while_a_third_reads_each_get_a_store_of_their_own(store, logged):
    reader = Busy(store, "read")
    barrier, outcomes = threading.Barrier(2), []

    def fork_twice_with_the_other():
        # The same two threads fork in both rounds, and neither ends while the other may still
        # fork (see Paused).
        for n in range(2):
            reader.wait_for(n + 1)
            barrier.wait(LIMIT)
            try:
                outcomes.append(forked(lambda: own_write_and_read(store, logged)))
            except BaseException as error:
                outcomes.append(error)
            barrier.wait(LIMIT)

    forkers = [threading.Thread(target=fork_twice_with_the_other) for _ in range(2)]
    try:
        for thread in forkers:
            thread.start()
        for thread in forkers:
            thread.join(4 * LIMIT)
    finally:
        reader.finish()
    assert outcomes == [[]] * 4
    assert user_count(store) == ROWS + 4
    assert logged == []


class WrappedConnection(object):
    """An application's own DB-API connection around sqlite3's, which hands out cursors of its
    own: nothing of SQLite can be seen through either."""

    def __init__(self, connection, cursor_type):
        object.__setattr__(self, "_inner", connection)
        object.__setattr__(self, "_cursor_type", cursor_type)

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def __setattr__(self, name, value):
        setattr(self._inner, name, value)

    def cursor(self, *args):
        return self._cursor_type(self, self._inner.cursor(*args))


class CursorOfNoConnection(object):
    """Names no connection, which DB-API leaves optional."""

    def __init__(self, connection, cursor):
        self._inner = cursor

    def __getattr__(self, name):
        if name == "connection":
            raise AttributeError(name)
        return getattr(self._inner, name)


class WrappedCursor(CursorOfNoConnection):
    """Names the wrapper as its `connection`."""

    def __init__(self, connection, cursor):
        super().__init__(connection, cursor)
        self.connection = connection


_AT_FORK = []  # what the next fork runs as it begins
_AT_FORK_HOOKED = []


def run_at_fork():
    while _AT_FORK:
        _AT_FORK.pop()()


def as_the_next_fork_begins(action):
    """Runs `action()` as the next fork of this process begins, before the store's own hook:
    hooks run before a fork last registered first, and the store registered its own when the
    first store was opened, before any caller of this. A thread released so can only go on while
    the fork waits for it."""
    if not _AT_FORK_HOOKED:
        os.register_at_fork(before=run_at_fork)
        _AT_FORK_HOOKED.append(True)
    _AT_FORK.append(action)


@pytest.mark.parametrize("cursor_type", [WrappedCursor, CursorOfNoConnection])
def test_a_fork_waits_for_a_read_on_a_connection_it_cannot_look_into(store, logged, cursor_type):
    """A connection that the engine is given after the store was first opened, of a kind whose
    statements cannot be looked at: its reads count as under way while their cursors are there."""
    sa.event.listen(store.engine, "do_connect", lambda dialect, record, cargs, cparams: WrappedConnection(
        dialect.connect(*cargs, **cparams), cursor_type))
    store.engine.dispose()
    thread = Paused(store, rows_still_to_fetch)
    try:
        as_the_next_fork_begins(thread.go)
        assert forked(lambda: own_write_and_read(store, logged)) == []
    finally:
        thread.finish()
    assert user_count(store) == ROWS + 1
    assert logged == []


STORE_ROWS = 300  # in a store that open_store makes


def read_and_fork_in_multi_thread_mode(root):
    """In a process of its own, with SQLite in its multi-thread mode (no connection has a mutex):
    a store opened, then a fork while another thread has a query with rows still to fetch;
    prints the warnings of the parent and of the child."""
    sqlite = ctypes.CDLL(_sqlite3.__file__)
    sqlite_config_multithread = 2
    # Nothing has opened a database in this process yet, so SQLite may be set up again.
    assert (sqlite.sqlite3_shutdown(), sqlite.sqlite3_config(sqlite_config_multithread),
            sqlite.sqlite3_initialize()) == (0, 0, 0)
    db, seen = store_and_warnings(root)
    thread = Paused(db, lambda db, pause: rows_still_to_fetch(db, pause, count=STORE_ROWS))
    try:
        as_the_next_fork_begins(thread.go)
        in_child = forked(lambda: own_write_and_read(db, seen))
    finally:
        thread.finish()
    print(json.dumps({"parent": seen, "child": in_child}))


def test_in_sqlites_multi_thread_mode_a_fork_never_looks_at_other_threads_statements(tmp_path):
    """Without a connection mutex, another thread's statements may change while they are walked:
    reads are judged by their cursors, the log says so once, and a fork still waits for a read
    under way."""
    warnings = warnings_in_a_process_of_its_own(read_and_fork_in_multi_thread_mode, tmp_path)
    by_cursor = ("A fork judges a query's rows by its cursor alone (SQLite's connections have no mutex of their "
                 "own here, its multi-thread mode): it waits for every query whose cursor is still there.")
    assert warnings == {"parent": [by_cursor], "child": [by_cursor]}


def read_and_fork_with_connect_replaced(root):
    """In a process of its own, with the sqlite3 module's connect replaced by an application's
    before anything opened a database: a store opened on the wrapped connections it makes, then a
    fork while another thread has a query with rows still to fetch; prints the warnings of the
    parent and of the child."""
    import sqlite3

    connect = sqlite3.connect
    sqlite3.connect = lambda *args, **kwargs: WrappedConnection(connect(*args, **kwargs), WrappedCursor)
    db, seen = store_and_warnings(root)
    thread = Paused(db, lambda db, pause: rows_still_to_fetch(db, pause, count=STORE_ROWS))
    try:
        as_the_next_fork_begins(thread.go)
        in_child = forked(lambda: own_write_and_read(db, seen))
    finally:
        thread.finish()
    print(json.dumps({"parent": seen, "child": in_child}))


def test_with_the_sqlite3_modules_connect_replaced_a_fork_judges_reads_by_their_cursors(tmp_path):
    """The guard's own first connection is then no connection of SQLite's to look into."""
    warnings = warnings_in_a_process_of_its_own(read_and_fork_with_connect_replaced, tmp_path)
    by_cursor = ("A fork judges a query's rows by its cursor alone (the sqlite3 module's connect does not make "
                 "its own connections here): it waits for every query whose cursor is still there.")
    assert warnings == {"parent": [by_cursor], "child": [by_cursor]}


def inside_a_statement(db, pause):
    from norvo.providers import local_write

    with local_write(db, read_only=True) as session:
        connection = session.connection()
        connection.connection.dbapi_connection.create_function("pause_here", 0, pause)
        connection.execute(sa.text("SELECT pause_here()")).all()


def test_a_fork_waits_for_work_that_does_not_end_a_bounded_time_and_says_so(store, logged):
    """Takes as long as that wait. One thread's query has rows still to fetch, another's
    statement does not return: the child leaves them to the parent and says so. The parent's
    read goes on afterwards, and the store stays whole."""
    from norvo.providers import local_write
    from norvo.providers.ofs import models

    def read_only_child():
        with local_write(store, read_only=True) as session:
            assert session.get(models.User, "row 1") is not None
        return logged

    reading = Paused(store, rows_still_to_fetch)
    try:
        in_statement = Paused(store, inside_a_statement)
        try:
            (warning,) = forked(read_only_child)
        finally:
            in_statement.finish()
    finally:
        reading.finish()
    assert "forked while 2 transaction(s), read(s) or call(s) of the parent on an OFS DB were unfinished" in warning
    (warning,) = logged
    assert warning.startswith("A fork went on after waiting 5000 ms for other threads' work on an OFS DB")
    assert user_count(store) == ROWS
    with local_write(store) as session:
        assert session.execute(sa.text("PRAGMA integrity_check")).all() == [("ok",)]
