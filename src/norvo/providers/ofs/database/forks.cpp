// Forks and the per-user databases. SQLite connections must never cross a fork: a child that
// used, rolled back or closed one it inherited would act on the parent's transaction (SQLite
// deletes the journal of a transaction it rolls back, under the parent that is still writing
// it). And a child inherits SQLite's record of the locks that the process holds on each file,
// which every connection of the process to that file shares, while the locks themselves (the
// system's record locks) stay with the parent. So what another thread was doing at the fork
// decides whether the child can use the file:
// - a statement being run or stepped (a fetch) holds the connection's mutex and may hold
//   SQLite's process-wide ones, which nothing in the child ever lets go of;
// - a query whose rows are still to be fetched holds a read lock, although pysqlite runs it
//   outside any transaction (`in_transaction` is false): in the child, SQLite believes another
//   connection of the process reads, lets the child's reads go on without a lock of their own,
//   and never lets a commit of the child through, which meanwhile, holding the file's pending
//   lock, keeps the parent's readers out;
// - a write transaction holds the write locks and a journal, to the same effect;
// - a connection checked out between statements holds no lock: the child need only leave it be.
// Besides, SQLite keeps process-wide mutexes that a thread takes outside any call the hooks
// see: its file system's and its main one, to open or close any database file, and its
// allocator's, at every allocation while memory statistics are on. A connection that the
// collector frees closes in whichever thread collects, and the application may use SQLite
// itself; a child forked while another thread held one of them would wait for it for ever at
// its first open.
//
// So around a fork:
// - before it, the parent waits, for at most FORK_WAIT, until no other thread is inside a call
//   on a connection (a statement, a connect, a close, a commit or rollback under way), has a
//   query whose rows may still be fetched, or holds a connection in a transaction. Meanwhile
//   a thread with none of that work is held back as it begins more (a checkout, a connect or
//   close, a statement), for at most HOLD_WAIT; a thread with such work is never held, so that
//   it can finish it. Forks from several threads at once each wait so, and the hold-back
//   lasts while any of them is under way. A query counts by the state of its statement, which
//   pysqlite resets once the last row is fetched or the cursor is closed or gone, never by the
//   objects that the caller keeps (a result, an error whose traceback holds the frame: they
//   keep the cursor); and the records of a thread end with the thread. Where the statements
//   cannot be looked at safely (a connection that is not pysqlite's, or SQLite in its
//   multi-thread mode, without a mutex to hold while another thread's statements are walked),
//   a query counts for as long as its cursor is there: a wait too long at worst, never a child
//   forked amid a read that it takes for finished;
// - inside the fork itself, once no other thread can take the interpreter lock, the forking
//   thread takes SQLite's own mutexes, and lets go of them on both sides. Their holders run
//   without the interpreter lock and need nothing of this thread's; had the mutexes been taken
//   in the Python hook, a thread that holds the interpreter lock while SQLite converts a value
//   of a row (it allocates) could be waiting for them while this thread waits for the lock.
//   Whether this SQLite lets a mutex be tried is found out on one of the guard's own, which
//   nobody else can hold; when a fork cannot take them, the log says so;
// - in the child, every connection the pools had opened is taken from them and kept, never
//   used or closed, for as long as the child lives, and so are the cursors of queries that
//   were still being read; a checked-out proxy of a connection points at a closed one from
//   then on, so a session that was in use at the fork fails plainly. Every open database's
//   engine then gets a new pool (`dispose(close=False)`, which leaves the old one alone) and
//   its session registry forgets the forking thread's session, so that the child's work opens
//   connections of its own; the hold-back starts afresh. When the fork went on amid the other
//   threads' work (a transaction, a read, a call under way), the child says so in its log;
// - a connection goes back to its pool rolled back, as the pool itself would, except one that
//   the process did not open: a child drops the sessions of the parent's other threads before
//   any hook can run, and the pool must not roll their transactions back then.
//
// Everything here is read and written with the interpreter lock held, so the hooks' view of
// the connections is whole; a wait gives the lock up while it sleeps.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "errors.hpp"
#include "forks.hpp"
#include "gil.hpp"
#include "imports.hpp"

namespace norvo::database_forks {

namespace {

// How long a fork waits, in all, for the other threads' work on the databases to end: as long
// as SQLite itself waits for a lock that another connection holds. The fork then goes on, and
// says so.
constexpr std::chrono::milliseconds FORK_WAIT{5000};
// How long a thread held back waits for the forks under way at most: hooks that were never
// paired (a before without an after) must not stop the process's work for good.
constexpr std::chrono::milliseconds HOLD_WAIT{2 * FORK_WAIT};
constexpr long POLL_NANOSECONDS = 200'000;
// How long a fork tries for SQLite's own mutexes, which are held for no more than a file's
// open or close.
constexpr std::chrono::milliseconds SQLITE_MUTEX_WAIT{1000};

using Clock = std::chrono::steady_clock;

struct Connection {
    py::weakref record;     // the pool's record of one DB-API connection
    long pid;               // the process that opened it
    unsigned long holder;   // the thread that has it checked out, or 0
};

// Set once the thread it belongs to has ended: a thread's own copy is destroyed at its end,
// whatever ends it, while the records of its work keep the flag.
struct Life {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    ~Life() { ended->store(true); }
};
thread_local Life life;

// One thread's work on the databases. The hooks that only the thread's own calls run (a
// connect, a checkout, a statement, a commit or rollback, the checkin of a connection it holds)
// show that its earlier calls have returned, and clear what those left marked; the collector
// may run the other hooks in the midst of one of its calls.
struct Worker {
    unsigned long thread;
    std::shared_ptr<std::atomic<bool>> ended;  // the thread's Life: thread ids are reused
    bool in_call = false;    // inside a statement, a connect, a close or a rollback of its own
    bool finishing = false;  // a commit or rollback begun and not seen to return yet
    std::vector<py::weakref> reads;  // cursors of queries that returned rows, judged by `reading`
};

struct Fork {
    unsigned long thread;
    bool went_on = false;  // it stopped waiting for other threads' work
};

struct State {
    std::vector<Connection> connections;
    std::vector<py::weakref> databases;
    std::vector<Worker> workers;
    std::vector<py::weakref> orphans;  // reads of threads that have ended, while they may be unfinished
    std::vector<Fork> forks;  // the forks under way, one for each forking thread
    std::vector<py::object> inherited;  // the parent's connections and cursors, kept from closing
    py::object closed;  // a closed sqlite3 connection
    py::object log;
    py::object listeners;  // (event name, function) pairs
};

// Never freed: a hook may run while the interpreter finalises.
State* S = nullptr;

// What the fork guard uses of SQLite's C interface, from the library that Python's own sqlite3
// module uses. Read by the handlers that run inside fork(), which may not touch an interpreter
// object.
struct SqliteApi {
    void* (*mutex_alloc)(int) = nullptr;
    void (*mutex_free)(void*) = nullptr;
    int (*mutex_try)(void*) = nullptr;  // SQLITE_OK (0) when taken
    void (*mutex_enter)(void*) = nullptr;
    void (*mutex_leave)(void*) = nullptr;
    int (*threadsafe)() = nullptr;
    void* (*db_mutex)(void*) = nullptr;
    void* (*next_stmt)(void*, void*) = nullptr;
    int (*stmt_busy)(void*) = nullptr;

    bool has_mutexes() const { return mutex_alloc && mutex_free && mutex_try && mutex_enter && mutex_leave; }
    bool has_statements() const { return db_mutex && next_stmt && stmt_busy && mutex_try && mutex_leave; }
};

SqliteApi sqlite_api;

constexpr int SQLITE_MUTEX_FAST = 0;

// SQLite's process-wide mutexes that a fork takes; none where that library has no mutexes or
// they cannot be tried.
struct SqliteMutexes {
    // Its static mutexes, all but the three it keeps for applications: the main one, the
    // allocator's, the shared cache's, the random generator's, the page caches', the file
    // systems'. Some of them are never taken with this library's settings; trying one is cheap.
    static constexpr int IDS[] = {2, 3, 4, 5, 6, 7, 11, 12, 13};
    static constexpr std::size_t COUNT = std::size(IDS);

    int (*try_enter)(void*) = nullptr;  // SQLITE_OK (0) when taken
    void (*leave)(void*) = nullptr;
    void* mutex[COUNT] = {};  // those that this SQLite has, the first `count`
    std::size_t count = 0;

    bool usable() const { return try_enter && leave && count > 0; }

    // All or none, and never waiting while holding one, so that the order in which SQLite
    // nests them cannot matter.
    bool try_take() const {
        for (std::size_t i = 0; i < count; ++i) {
            if (try_enter(mutex[i]) == 0) continue;
            while (i > 0) leave(mutex[--i]);
            return false;
        }
        return true;
    }

    // Tries for them until `until`, napping without holding anything.
    bool take_by(Clock::time_point until) const {
        while (!try_take()) {
            if (Clock::now() >= until) return false;
            timespec pause{0, POLL_NANOSECONDS};
            ::nanosleep(&pause, nullptr);
        }
        return true;
    }

    void give_back() const {
        for (std::size_t i = count; i > 0; --i) leave(mutex[i - 1]);
    }
};

SqliteMutexes sqlite_mutexes;
// Per thread, as forks are: whether this thread's fork holds them, and whether it went on
// without them. A child is a copy of the thread that forked it.
thread_local bool holds_sqlite_mutexes = false;
thread_local bool missed_sqlite_mutexes = false;

void take_sqlite_mutexes() {
    missed_sqlite_mutexes = false;
    if (!sqlite_mutexes.usable()) return;
    holds_sqlite_mutexes = sqlite_mutexes.take_by(Clock::now() + SQLITE_MUTEX_WAIT);
    missed_sqlite_mutexes = !holds_sqlite_mutexes;
}

constexpr const char* SQLITE_MUTEXES_MISSED =
    "A fork went on after waiting %d ms for another thread to let go of SQLite's own locks: the new process may "
    "wait for them at its first database.";

constexpr const char* SQLITE_MUTEXES_OFF =
    "A fork does not take SQLite's own locks (%s): a process forked while another thread opens or closes a "
    "database file may wait for them at its first database.";

void give_back_sqlite_mutexes() {
    if (!holds_sqlite_mutexes) return;
    holds_sqlite_mutexes = false;
    sqlite_mutexes.give_back();
}

// The library behind Python's sqlite3 module, or why there is none to use.
std::string find_sqlite_api() {
    py::object file = norvo::bind::getattr_or_none(norvo::bind::import("_sqlite3"), "__file__");
    if (file.is_none()) return "SQLite is built into the interpreter";
    const std::string path = py::str(norvo::bind::import("os").attr("fsdecode")(file));
    // A lookup through the module's own handle searches the library it was linked with.
    void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!module) return "SQLite was not found";
    auto find = [module](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(module, name));
    };
    SqliteApi api;
    find(api.mutex_alloc, "sqlite3_mutex_alloc");
    find(api.mutex_free, "sqlite3_mutex_free");
    find(api.mutex_try, "sqlite3_mutex_try");
    find(api.mutex_enter, "sqlite3_mutex_enter");
    find(api.mutex_leave, "sqlite3_mutex_leave");
    find(api.threadsafe, "sqlite3_threadsafe");
    find(api.db_mutex, "sqlite3_db_mutex");
    find(api.next_stmt, "sqlite3_next_stmt");
    find(api.stmt_busy, "sqlite3_stmt_busy");
    sqlite_api = api;
    return api.has_mutexes() && api.threadsafe ? "" : "SQLite's functions were not found";
}

// SQLite's static mutexes, once it is known that a mutex can be tried here: on one of the
// fork guard's own, which nobody else can hold (a static one may be held by another thread just
// now, for as long as a file's open takes). Returns why they cannot be used, or nothing.
std::string find_sqlite_mutexes() {
    const SqliteApi& api = sqlite_api;
    void* own = api.mutex_alloc(SQLITE_MUTEX_FAST);
    if (!own) return "SQLite gives no mutex";
    // Some builds cannot try a mutex and always answer busy: every fork would wait for nothing.
    const bool tries = api.mutex_try(own) == 0;
    if (tries) {
        api.mutex_leave(own);
        api.mutex_enter(own);
        api.mutex_leave(own);
    }
    api.mutex_free(own);
    if (!tries) return "SQLite cannot try a mutex";
    SqliteMutexes m;
    m.try_enter = api.mutex_try;
    m.leave = api.mutex_leave;
    for (int id : SqliteMutexes::IDS)
        if (void* mutex = api.mutex_alloc(id)) m.mutex[m.count++] = mutex;
    if (!m.usable()) return "SQLite gives none of its own mutexes";
    sqlite_mutexes = m;
    return "";
}

// How a read is judged: by the state of its connection's statements where they can be looked
// at safely, else (less well) by whether its cursor is still there. Whatever cannot be looked
// into counts as reading for as long as its cursor is there, never as done: a fork that takes a
// read under way for a finished one leaves the child a database it cannot write.
struct Reads {
    bool by_state = false;
    py::handle connection_type;  // sqlite3.Connection, kept alive by the module
};

Reads reads_judged;

// The SQLite handle of a pysqlite connection (null when it is closed) is kept first, right after
// the object's head, in every interpreter this library supports; a subclass made in Python keeps
// that layout ahead of its own. Anything else that the engine was given (an application's
// wrapper, through a creator or a connect listener) shows nothing of SQLite.
bool is_pysqlite(PyObject* connection) {
    return PyObject_TypeCheck(connection, reinterpret_cast<PyTypeObject*>(reads_judged.connection_type.ptr()));
}

void* handle_of(PyObject* connection) {
    return *reinterpret_cast<void**>(reinterpret_cast<char*>(connection) + sizeof(PyObject));
}

// Whether `connection` has a read under way: a statement that has begun to return rows and has
// not been reset (pysqlite resets it once its last row is fetched, when its cursor is closed and
// when the cursor goes). A connection inside a call of another thread's (its mutex held) counts
// as reading; so does one whose statements cannot be looked at safely: not pysqlite's, or
// without a mutex of its own (SQLite's multi-thread or single-thread mode), where another
// thread may be stepping, resetting or finalising a statement while the list is walked.
bool reading_on(py::handle connection) {
    if (!is_pysqlite(connection.ptr())) return true;
    void* db = handle_of(connection.ptr());
    if (!db) return false;  // closed, its statements finalised
    const SqliteApi& api = sqlite_api;
    void* mutex = api.db_mutex(db);
    if (!mutex || api.mutex_try(mutex) != 0) return true;
    bool busy = false;
    for (void* stmt = api.next_stmt(db, nullptr); stmt && !busy; stmt = api.next_stmt(db, stmt))
        busy = api.stmt_busy(stmt) != 0;
    api.mutex_leave(mutex);
    return busy;
}

// Whether the query run on the cursor behind `ref` may still have rows to fetch.
bool reading(const py::weakref& ref) {
    py::object cursor = ref();
    if (cursor.is_none()) return false;
    if (!reads_judged.by_state) return true;
    PyObject* connection = PyObject_GetAttrString(cursor.ptr(), "connection");
    if (!connection) {  // a cursor of some other kind: nothing to look into
        PyErr_Clear();
        return true;
    }
    const bool yes = reading_on(connection);
    Py_DECREF(connection);
    return yes;
}

// Whether reads are judged right on this interpreter: a query of its own, with rows left to
// fetch, then fetched to its end, then closed before its end. Returns why not, or nothing.
std::string check_reads(py::handle connection) {
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030F0000
    return "this interpreter's sqlite3 module is not known";
#endif
    if (!sqlite_api.has_statements()) return "SQLite's functions were not found";
    py::object type = norvo::bind::import("sqlite3").attr("Connection");
    reads_judged.connection_type = type.release();  // held for good, as the module holds it
    // An application may have put a connect of its own in the module's place: its connection
    // shows nothing of SQLite to look at.
    if (!is_pysqlite(connection.ptr())) return "the sqlite3 module's connect does not make its own connections here";
    // pysqlite opens every connection in SQLite's default mode, as it did this one.
    if (!sqlite_api.db_mutex(handle_of(connection.ptr())))
        return sqlite_api.threadsafe() == 0 ? "SQLite is built without mutexes"
                                            : "SQLite's connections have no mutex of their own here, its multi-thread mode";
    reads_judged.by_state = true;
    const char* query = "SELECT 1 UNION ALL SELECT 2";
    py::object rows = connection.attr("execute")(query);
    rows.attr("fetchone")();
    const bool open = reading_on(connection);
    rows.attr("fetchall")();
    const bool fetched = !reading_on(connection);
    rows = connection.attr("execute")(query);
    rows.attr("fetchone")();
    rows.attr("close")();
    const bool closed = !reading_on(connection);
    reads_judged.by_state = open && fetched && closed;
    return reads_judged.by_state ? "" : "SQLite's statements do not show it";
}

unsigned long this_thread() { return PyThread_get_thread_ident(); }

void nap() {
    norvo::bind::without_gil([] {
        timespec pause{0, POLL_NANOSECONDS};
        ::nanosleep(&pause, nullptr);
    });
}

bool alive(const py::weakref& ref) { return !ref().is_none(); }

Connection* find(py::handle record) {
    for (Connection& c : S->connections)
        if (c.record().ptr() == record.ptr()) return &c;
    return nullptr;
}

// Drops the records of threads that have ended: their calls are over, and their ids may be
// another thread's now. Their reads stay counted while they may be unfinished.
void drop_ended() {
    for (auto at = S->workers.begin(); at != S->workers.end();) {
        if (!at->ended->load()) {
            ++at;
            continue;
        }
        for (py::weakref& ref : at->reads)
            if (alive(ref)) S->orphans.push_back(std::move(ref));
        at = S->workers.erase(at);
    }
}

// The calling thread's record, or null.
Worker* find_me() {
    const unsigned long thread = this_thread();
    for (Worker& w : S->workers)
        if (w.thread == thread && w.ended == life.ended) return &w;
    return nullptr;
}

// The calling thread's record, made when it has none. The reference holds until the next call
// into Python.
Worker& me() {
    if (Worker* w = find_me()) return *w;
    drop_ended();
    S->workers.push_back(Worker{this_thread(), life.ended});
    return S->workers.back();
}

// Those of `refs` whose reads may be unfinished. Judged on a copy: a judgement reads
// attributes, and anything that runs the collector may run the hooks, which change the records.
std::vector<py::weakref> unfinished(std::vector<py::weakref> refs) {
    std::vector<py::weakref> out;
    for (py::weakref& ref : refs)
        if (reading(ref)) out.push_back(std::move(ref));
    return out;
}

// A hook of the calling thread's own calls begins: whatever call of its was marked has returned.
Worker& enter() {
    Worker& w = me();
    w.in_call = w.finishing = false;
    return w;
}

bool in_transaction(py::handle dbapi_connection) {
    PyObject* value = PyObject_GetAttrString(dbapi_connection.ptr(), "in_transaction");
    if (!value) {  // closed: in no transaction
        PyErr_Clear();
        return false;
    }
    const bool yes = value == Py_True;
    Py_DECREF(value);
    return yes;
}

// Whether a thread other than `thread` is forking.
bool forked_by_other(unsigned long thread) {
    return std::any_of(S->forks.begin(), S->forks.end(), [thread](const Fork& f) { return f.thread != thread; });
}

// Whether a connection of this process that a thread for which `counts(thread)` is true has
// checked out is in a transaction.
template <class Counts>
bool held_in_transaction(Counts counts) {
    std::vector<py::weakref> records;
    const long pid = ::getpid();
    for (const Connection& c : S->connections)
        if (c.pid == pid && c.holder != 0 && counts(c.holder)) records.push_back(c.record);
    // Read from a copy: reading a connection can run the collector, and with it the hooks.
    for (const py::weakref& ref : records) {
        py::object record = ref();
        if (record.is_none()) continue;
        py::object dbapi_connection = record.attr("dbapi_connection");
        if (!dbapi_connection.is_none() && in_transaction(dbapi_connection)) return true;
    }
    return false;
}

// Whether `w` has work on the databases under way that a fork must wait for.
bool busy(const Worker& w) { return w.in_call || w.finishing || !unfinished(w.reads).empty(); }

// Holds the calling thread back while another thread forks, unless it has work under way
// that the fork waits for.
void hold_back() {
    const unsigned long thread = this_thread();
    if (!forked_by_other(thread)) return;
    if (Worker* w = find_me(); w && busy(*w)) return;
    if (held_in_transaction([thread](unsigned long holder) { return holder == thread; })) return;
    const auto until = Clock::now() + HOLD_WAIT;
    while (forked_by_other(thread) && Clock::now() < until) {
        nap();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// Whether no thread but `thread` has work on the databases under way.
bool quiet(unsigned long thread) {
    drop_ended();
    std::vector<py::weakref> reads = S->orphans;
    for (const Worker& w : S->workers) {
        if (w.thread == thread) continue;
        if (w.in_call || w.finishing) return false;
        reads.insert(reads.end(), w.reads.begin(), w.reads.end());
    }
    if (!unfinished(std::move(reads)).empty()) return false;
    S->orphans.clear();  // all of them finished
    return !held_in_transaction([thread](unsigned long holder) { return holder != thread; });
}

void before_fork() {
    const unsigned long thread = this_thread();
    S->forks.push_back(Fork{thread});
    const auto until = Clock::now() + FORK_WAIT;
    while (!quiet(thread)) {
        if (Clock::now() >= until) {
            for (Fork& f : S->forks)
                if (f.thread == thread) f.went_on = true;
            return;
        }
        nap();
    }
}

void after_fork_in_parent() {
    const unsigned long thread = this_thread();
    auto at = std::find_if(S->forks.begin(), S->forks.end(), [thread](const Fork& f) { return f.thread == thread; });
    if (at == S->forks.end()) return;
    const bool went_on = at->went_on;
    S->forks.erase(at);
    if (went_on)
        S->log.attr("warning")(
            "A fork went on after waiting %d ms for other threads' work on an OFS DB to end: the new process "
            "may find that database locked.",
            static_cast<long>(FORK_WAIT.count()));
    if (missed_sqlite_mutexes) S->log.attr("warning")(SQLITE_MUTEXES_MISSED, static_cast<long>(SQLITE_MUTEX_WAIT.count()));
}

// Takes one of the parent's connections from its record (and from the proxy that has it
// checked out) and keeps it; returns whether it was in a transaction.
bool take_inherited(py::handle record) {
    py::object dbapi_connection = record.attr("dbapi_connection");
    if (dbapi_connection.is_none()) return false;
    record.attr("dbapi_connection") = py::none();
    py::object fairy_ref = record.attr("fairy_ref");
    if (!fairy_ref.is_none()) {
        py::object fairy = fairy_ref();
        if (!fairy.is_none()) fairy.attr("dbapi_connection") = S->closed;
    }
    S->inherited.push_back(dbapi_connection);
    return in_transaction(dbapi_connection);
}

void after_fork_in_child() {
    // Whatever the parent's threads were doing, and the forks under way there, are not this
    // process's: it starts with nothing under way.
    if (missed_sqlite_mutexes) S->log.attr("warning")(SQLITE_MUTEXES_MISSED, static_cast<long>(SQLITE_MUTEX_WAIT.count()));
    missed_sqlite_mutexes = false;
    std::vector<Connection> connections = std::move(S->connections);
    std::vector<Worker> workers = std::move(S->workers);
    S->connections.clear();
    S->workers.clear();
    S->forks.clear();
    int unfinished_work = 0;
    std::vector<unsigned long> in_transactions;  // the threads that held those transactions
    for (Connection& c : connections) {
        try {
            py::object record = c.record();
            if (!record.is_none() && take_inherited(record)) {
                ++unfinished_work;
                in_transactions.push_back(c.holder);
            }
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("taking an inherited database connection out of its pool");
        }
    }
    // A call that another thread was inside (a fork that waited its time out), outside any
    // transaction counted already: a statement under way holds the file's locks as a read does.
    const unsigned long forking = this_thread();
    for (const Worker& w : workers)
        if (w.thread != forking && (w.in_call || w.finishing) &&
            std::find(in_transactions.begin(), in_transactions.end(), w.thread) == in_transactions.end())
            ++unfinished_work;
    // A cursor let go of would reset its statement on the parent's connection.
    std::vector<py::weakref> reads = std::move(S->orphans);
    S->orphans.clear();
    for (Worker& w : workers) reads.insert(reads.end(), w.reads.begin(), w.reads.end());
    for (const py::weakref& ref : unfinished(std::move(reads)))
        if (py::object cursor = ref(); !cursor.is_none()) {
            S->inherited.push_back(cursor);
            ++unfinished_work;
        }
    for (const py::weakref& ref : S->databases) {
        try {
            py::object db = ref();
            if (db.is_none()) continue;
            py::object engine = norvo::bind::getattr_or_none(db, "engine");
            if (!engine.is_none()) engine.attr("dispose")(py::arg("close") = false);
            py::object session = norvo::bind::getattr_or_none(db, "session");
            if (!session.is_none()) session.attr("registry").attr("clear")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("giving a database new connections after a fork");
        }
    }
    if (unfinished_work)
        S->log.attr("warning")(
            "This process was forked while %d transaction(s), read(s) or call(s) of the parent on an OFS DB were "
            "unfinished: they are left to the parent, and this process may find that database locked.",
            unfinished_work);
}

// ---- the listeners, the same functions on every engine

void on_do_connect() {
    enter();
    hold_back();
    me().in_call = true;  // until the connection is set up (on_connect) or fails (on_error)
}

void on_connect(py::handle record) {
    const long pid = ::getpid();
    if (Connection* c = find(record)) {
        c->pid = pid;
        c->holder = 0;
    } else {
        py::weakref ref(record);
        std::erase_if(S->connections, [](Connection& c) { return c.record().is_none(); });
        S->connections.push_back({ref, pid, 0});
    }
    me().in_call = false;
}

void on_checkout(py::handle record) {
    enter();
    hold_back();
    if (Connection* c = find(record)) c->holder = this_thread();
}

void on_checkin(py::handle record) {
    Connection* c = find(record);
    if (!c) return;
    // A proxy that the collector returns may be another thread's, in the midst of that thread's
    // own call: only its holder's checkin says that the holder's calls have returned.
    const bool own = c->holder == this_thread();
    c->holder = 0;
    if (own) enter();
}

// Marks the calling thread inside a call of its own while `call` runs; the collector may run
// this in the midst of another call of the thread, which stays marked.
template <class F>
void as_call(F&& call) {
    const bool was = me().in_call;
    me().in_call = true;
    try {
        call();
    } catch (...) {
        me().in_call = was;
        throw;
    }
    me().in_call = was;
}

// The close is made here, inside the call that the hold-back sees, rather than by the pool
// just after: SQLite's process-wide locks are taken while a connection closes. The pool's own
// close then finds it closed, which it takes as done.
void on_close(py::handle dbapi_connection) {
    hold_back();
    as_call([&] {
        try {
            dbapi_connection.attr("close")();
        } catch (py::error_already_set&) {
            // The pool's own close meets the same error and reports it as it does.
        }
    });
}

void on_reset(py::handle dbapi_connection, py::handle record, py::handle state) {
    if (dbapi_connection.is_none() || dbapi_connection.is(S->closed)) return;
    if (Connection* c = find(record); c && c->pid != ::getpid()) return;  // the parent's
    if (!norvo::bind::truthy(state.attr("asyncio_safe")) || norvo::bind::truthy(state.attr("transaction_was_reset")))
        return;
    as_call([&] { dbapi_connection.attr("rollback")(); });
}

void on_statement(py::handle cursor) {
    enter();
    // A statement of a transaction under way goes on: the transaction is what a fork waits for.
    if (forked_by_other(this_thread()) && !in_transaction(cursor.attr("connection"))) hold_back();
    me().in_call = true;
}

void on_statement_done(py::handle cursor) {
    // pysqlite has reset a statement that returned no row; one that describes rows may still
    // have some to fetch, until they are all fetched or its cursor is closed or gone.
    if (!cursor.attr("description").is_none()) {
        std::vector<py::weakref> reads = unfinished(std::move(me().reads));
        reads.emplace_back(cursor);
        Worker& w = me();
        w.reads.insert(w.reads.end(), reads.begin(), reads.end());
    }
    me().in_call = false;
}

void on_error() {
    Worker& w = me();
    w.in_call = w.finishing = false;
}

void on_end_of_transaction() { enter().finishing = true; }

py::object listeners() {
    auto fn = [](auto body, const char* name) { return py::cpp_function(body, py::name(name)); };
    py::list out;
    auto add = [&](const char* event, py::object f) { out.append(py::make_tuple(event, f)); };
    add("do_connect", fn([](py::args) -> py::object { on_do_connect(); return py::none(); }, "hold_back_connect"));
    add("connect", fn([](py::args a) { on_connect(a[1]); }, "remember_connection"));
    add("checkout", fn([](py::args a) { on_checkout(a[1]); }, "hold_back_checkout"));
    add("checkin", fn([](py::args a) { on_checkin(a[1]); }, "note_checkin"));
    add("close", fn([](py::args a) { on_close(a[0]); }, "hold_back_close"));
    add("close_detached", fn([](py::args a) { on_close(a[0]); }, "hold_back_close_detached"));
    add("reset", fn([](py::args a) { on_reset(a[0], a[1], a[2]); }, "reset_own_connection"));
    add("before_cursor_execute", fn([](py::args a) { on_statement(a[1]); }, "note_statement"));
    add("after_cursor_execute", fn([](py::args a) { on_statement_done(a[1]); }, "note_statement_done"));
    add("handle_error", fn([](py::args) { on_error(); }, "note_statement_failed"));
    add("commit", fn([](py::args) { on_end_of_transaction(); }, "note_commit"));
    add("rollback", fn([](py::args) { on_end_of_transaction(); }, "note_rollback"));
    return out;
}

}  // namespace

void guard_engine(py::handle engine, py::handle log) {
    if (!S) {
        auto* state = new State();
        state->log = py::reinterpret_borrow<py::object>(log);
        // Made here, not in a child: opening even an empty database there could wait on a
        // lock of SQLite's that a thread of the parent held at the fork.
        py::object probe = norvo::bind::import("sqlite3").attr("connect")(":memory:");
        const std::string no_api = find_sqlite_api();
        if (!no_api.empty()) {
            state->log.attr("warning")(SQLITE_MUTEXES_OFF, no_api);
        } else if (sqlite_api.threadsafe() == 0) {
            state->log.attr("info")("SQLite has no locks of its own in this process: a fork has none to take.");
        } else if (const std::string no_mutexes = find_sqlite_mutexes(); !no_mutexes.empty()) {
            state->log.attr("warning")(SQLITE_MUTEXES_OFF, no_mutexes);
        } else {
            ::pthread_atfork(take_sqlite_mutexes, give_back_sqlite_mutexes, give_back_sqlite_mutexes);
        }
        std::string no_states = no_api;
        if (no_states.empty()) {
            try {
                no_states = check_reads(probe);
            } catch (py::error_already_set&) {
                reads_judged.by_state = false;
                no_states = "a query of its own failed";
            }
        }
        if (!no_states.empty())
            state->log.attr("warning")(
                "A fork judges a query's rows by its cursor alone (%s): it waits for every query whose cursor is "
                "still there.",
                no_states);
        probe.attr("close")();
        state->closed = probe;
        state->listeners = listeners();
        norvo::bind::import("os").attr("register_at_fork")(
            py::arg("before") = py::cpp_function([] { before_fork(); }, py::name("before_fork")),
            py::arg("after_in_parent") = py::cpp_function([] { after_fork_in_parent(); }, py::name("after_fork")),
            py::arg("after_in_child") = py::cpp_function([] { after_fork_in_child(); }, py::name("after_fork")));
        S = state;
    }
    py::object listen = norvo::bind::import("sqlalchemy.event").attr("listen");
    for (py::handle pair : S->listeners) listen(engine, pair[py::int_(0)], pair[py::int_(1)]);
}

void remember_database(py::handle db) {
    if (!S) return;
    for (const py::weakref& ref : S->databases)
        if (ref().ptr() == db.ptr()) return;
    std::erase_if(S->databases, [](const py::weakref& ref) { return ref().is_none(); });
    S->databases.push_back(py::weakref(db));
}

}  // namespace norvo::database_forks
