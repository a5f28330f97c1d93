// norvo.providers.ofs.database: one SQLite database per user, kept inside the file store.
//
// `NorvoDatabase.initialize` finds the user's file at the store location of a seed made from
// the user id, opens an engine whose every connection enforces foreign keys, and keeps a
// scoped-session registry. Every open makes the tables declared on `Base` that the file lacks,
// so a file that lost one gets it back; a file that is new, or whose schema is behind the
// newest revision of the scripts in "alembic" beside this module, is then migrated to that
// revision, and one at the newest revision needs no migration. Asked to reopen, an object
// opened before on the same file keeps its engine while the file needs no migration, which
// spares a login most of the first open. The cells are encrypted by the column types of the
// models module; to SQLite this is a plain file.
//
// The database is a cache of what the broker holds, and the user's processes share it:
// - its file is private to its owner (SQLite gives its journal the file's own mode), and so
//   are the folders made for it; every folder on its way is its owner's own (the store refuses
//   any other); a file made for it is judged on what was opened, and the file and those SQLite
//   keeps beside it are judged, without following a link, to be regular files of their owner's
//   (never through a descriptor of their own, which would let go of the locks of the process's
//   connections), at initialize and again before each connection the engine opens, once its
//   folder is found to be the one the store judged (or the store has judged it again: a folder
//   removed meanwhile may have been made again by another user);
// - no cell's value reaches a log line or an error text through its engine;
// - the first open, which creates the tables and migrates them, is done by one process at a
//   time: each holds an advisory lock on the database's folder meanwhile, a folder no other
//   file of the store shares;
// - a file that SQLite cannot open as a database, or that fails its quick integrity check,
//   never keeps the user out: it is moved aside under a name that says why (never deleted,
//   its journal with it), and a new database takes its place, filled again from the broker;
// - a forked child opens connections of its own and leaves those it inherited to the parent
//   (database/forks.cpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classes.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "imports.hpp"
#include "interpreter.hpp"
#include "module.hpp"
#include "database/forks.hpp"
#include "private_files.hpp"

using norvo::bind::add_method;
using norvo::bind::Globals;
using norvo::bind::import;
using norvo::bind::truthy;

namespace {

constexpr const char* PROMPT = "Are you sure you want to delete the OFS's database? [y|N]";

constexpr const char* DELETED =
    "OFS DB has been removed; initialize the database again before using it.";

// ConfigParser reads "%" as the start of an interpolation, so a literal one is doubled.
py::str config_text(py::handle value) {
    return py::str(value).attr("replace")("%", "%%");
}

// Why a database file is moved aside: the suffix of its new name and the warning's words.
struct Damage {
    const char* suffix;
    const char* why;
};

constexpr Damage DAMAGES[] = {
    {"not-a-database", "is not a database that SQLite can open"},
    {"corrupt", "fails SQLite's integrity check"},
    {"other-key", "holds rows that do not open under this user's key"},
};
constexpr const Damage& NOT_A_DATABASE = DAMAGES[0];
constexpr const Damage& CORRUPT = DAMAGES[1];

// SQLite's primary result codes for a file that is no database, and for a damaged one.
constexpr long SQLITE_CORRUPT = 11;
constexpr long SQLITE_NOTADB = 26;

// The files SQLite keeps beside a database while it works on it, named by these endings.
constexpr const char* COMPANIONS[] = {"-journal", "-wal", "-shm"};

// An exclusive advisory lock on a folder, held while the object lives. The wait for another
// process to let go happens with the interpreter lock released, so that the other threads of
// this process, the one holding the lock among them, carry on. A file system that keeps no
// such locks (some network ones) gets no lock: opening then is as safe as it was before.
class FolderLock {
public:
    FolderLock(py::handle folder, const Globals& g) {
        py::object os = g["os"];
        fd_ = os.attr("open")(folder, os.attr("O_RDONLY").cast<int>() | O_DIRECTORY | O_CLOEXEC).cast<int>();
        for (;;) {
            int rc, error;
            norvo::bind::without_gil([&] {
                rc = ::flock(fd_, LOCK_EX);
                error = errno;
            });
            if (rc == 0) return;
            if (error == EINTR) {
                if (PyErr_CheckSignals() != 0) {
                    ::close(fd_);
                    throw py::error_already_set();
                }
                continue;
            }
            if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == EBADF) return;
            ::close(fd_);
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, folder.ptr());
            throw py::error_already_set();
        }
    }
    // Let go of by name: a child forked meanwhile shares the open file, and closing only this
    // copy would leave the folder locked for as long as the child lives.
    ~FolderLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

[[noreturn]] void refuse_file(py::handle path, const char* why, const Globals& g) {
    norvo::bind::raise(py::handle(PyExc_PermissionError),
                       py::str("OFS DB file {!r} refused: {}; the database is kept only in a regular file of its own "
                               "user.")
                           .format(g["os"].attr("fsdecode")(path), why));
}

// Judges the file just made and open as `fd` at `path`: a regular file of this user's, private
// to its owner whatever the umask, its mode set on what was opened. Closes `fd`.
void judge_made_file(py::object fd, py::handle path, const Globals& g) {
    py::object os = g["os"];
    try {
        py::object st = os.attr("fstat")(fd);
        if (!S_ISREG(st.attr("st_mode").cast<long>())) refuse_file(path, "it is not a regular file", g);
        if (st.attr("st_uid").cast<long long>() != static_cast<long long>(::geteuid()))
            refuse_file(path, "another user owns it", g);
        os.attr("fchmod")(fd, norvo::local_store::PRIVATE_FILE);
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

// Opens `path` without following a link and without waiting on a pipe put there: a link is
// refused, and a missing file is FileNotFoundError.
py::object open_no_link(py::handle path, int flags, const Globals& g) {
    py::object os = g["os"];
    try {
        return os.attr("open")(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                               norvo::local_store::PRIVATE_FILE);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) && py::int_(e.value().attr("errno")).cast<int>() == ELOOP)
            refuse_file(path, "it is a symbolic link", g);
        throw;
    }
}

// Judges what lies at `path` (file-system bytes): a regular file of this user's, no link,
// private to its owner (a file that others may read is made private), from its status alone: a
// descriptor of the database opened and closed here would let go of the locks that SQLite's
// connections in this process hold on it (POSIX locks belong to the process, and any of its
// descriptors of the file that closes takes them all). False when nothing lies there.
bool judge_unopened(const std::string& path, const Globals& g) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        py::object name = g["os"].attr("fsdecode")(py::bytes(path));
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw py::error_already_set();
    }
    py::bytes name(path);
    if (S_ISLNK(st.st_mode)) refuse_file(name, "it is a symbolic link", g);
    if (!S_ISREG(st.st_mode)) refuse_file(name, "it is not a regular file", g);
    if (st.st_uid != ::geteuid()) refuse_file(name, "another user owns it", g);
    if ((st.st_mode & 077) != 0 && ::fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 0700, AT_SYMLINK_NOFOLLOW) != 0)
        g["log"].attr("warning")("The OFS DB at %s is readable by others and cannot be made private: %s",
                                 g["os"].attr("fsdecode")(name), g["os"].attr("strerror")(errno));
    return true;
}

// Judges the files SQLite keeps beside the database at `path`, those that are there.
void judge_companions(py::handle path, const Globals& g) {
    const std::string base = g["os"].attr("fsencode")(path).cast<std::string>();
    for (const char* companion : COMPANIONS) judge_unopened(base + companion, g);
}

// Makes the database file where there is none, private to its owner whatever the umask, and
// judges the one there and the files beside it. SQLite opens them by name afterwards: their
// folders are this user's and nobody else may write to them (the store checked them), so
// nobody can put anything else in their place meanwhile, and a file that was there is judged
// by name for the same reason, without a descriptor that would take the locks of this
// process's connections with it.
void make_private_file(py::object path, const Globals& g) {
    try {
        judge_made_file(open_no_link(path, O_WRONLY | O_CREAT | O_EXCL, g), path, g);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
        const std::string there = g["os"].attr("fsencode")(path).cast<std::string>();
        if (!judge_unopened(there, g)) {  // removed meanwhile: as a missing file fails
            errno = ENOENT;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_FileNotFoundError, path.ptr());
            throw py::error_already_set();
        }
    }
    judge_companions(path, g);
}

// Moves the database file at `path` and its companions aside, to the first free name that
// says why; the caller holds the folder's lock. Returns the new path.
py::object move_aside(py::object path, const Damage& damage, const Globals& g) {
    py::object os = g["os"];
    py::object exists = os.attr("path").attr("lexists");
    py::str base = os.attr("fsdecode")(path);
    py::str aside = py::str("{}.{}").format(base, damage.suffix);
    for (int n = 1;; ++n) {
        bool taken = truthy(exists(aside));
        for (const char* companion : COMPANIONS) taken = taken || truthy(exists(aside + py::str(companion)));
        if (!taken) break;
        aside = py::str("{}.{}.{}").format(base, damage.suffix, n);
    }
    os.attr("rename")(base, aside);
    for (const char* companion : COMPANIONS) {
        py::str from = base + py::str(companion);
        if (truthy(exists(from))) os.attr("rename")(from, aside + py::str(companion));
    }
    g["log"].attr("warning")("The OFS DB at %s %s: it is moved aside to %s, and a new one takes its place.", base,
                             damage.why, aside);
    return g["Path"](aside);
}

// What is wrong with the database at the end of `engine`, if anything: a file that is no
// database, or one that SQLite finds damaged. Every other error (a busy or unreadable file)
// passes: it says nothing about the file itself.
std::optional<Damage> damage_of(py::object engine, const py::object& sa) {
    try {
        py::object connection = engine.attr("connect")();
        py::list rows;
        try {
            rows = connection.attr("exec_driver_sql")("PRAGMA quick_check").attr("fetchall")();
        } catch (py::error_already_set&) {
            connection.attr("close")();
            throw;
        }
        connection.attr("close")();
        if (rows.size() == 1 && norvo::bind::compares(rows[0][py::int_(0)], py::str("ok"))) return {};
        return CORRUPT;
    } catch (py::error_already_set& e) {
        if (!e.matches(sa.attr("exc").attr("DatabaseError"))) throw;
        py::object code = norvo::bind::getattr_or_none(e.value().attr("orig"), "sqlite_errorcode");
        if (code.is_none()) throw;
        long primary = code.cast<long>() & 0xff;
        if (primary == SQLITE_NOTADB) return NOT_A_DATABASE;
        if (primary == SQLITE_CORRUPT) return CORRUPT;
        throw;
    }
}

// The revision that the schema of the database at the end of `engine` was last migrated to, or
// None: a new file, or one made before the version table.
py::object stored_revision(py::object engine) {
    py::object connection = engine.attr("connect")();
    py::object revision = py::none();
    try {
        py::list tables = connection
                              .attr("exec_driver_sql")(
                                  "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'alembic_version'")
                              .attr("fetchall")();
        if (tables.size() == 1) {
            py::list rows = connection.attr("exec_driver_sql")("SELECT version_num FROM alembic_version")
                                .attr("fetchall")();
            if (rows.size() == 1) revision = rows[0][py::int_(0)];
        }
    } catch (py::error_already_set&) {
        connection.attr("close")();
        throw;
    }
    connection.attr("close")();
    return revision;
}

// The database's folder as the store last judged it for an engine: what it was, reached without
// a link.
struct Place {
    std::string folder;  // its file-system bytes
    bool known = false;
    norvo::local_store::FolderIdentity found;
};

using norvo::local_store::FolderIdentity;

// Where each connection keeps the folder it was opened in, among the pool's notes on it, which
// the pool clears when it opens the connection again.
constexpr const char* OPENED_IN = "norvo.opened_in";

// The folder that the connection with the notes `info` was opened in; none for one opened
// before it was noted.
const FolderIdentity* opened_in(py::handle info) {
    PyObject* held = PyDict_GetItemWithError(info.ptr(), NORVO_NAME(OPENED_IN).ptr());
    if (!held) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    return static_cast<const FolderIdentity*>(PyCapsule_GetPointer(held, OPENED_IN));
}

void note_opened_in(py::handle info, const FolderIdentity& folder) {
    py::capsule noted(new FolderIdentity(folder), OPENED_IN, [](PyObject* capsule) {
        delete static_cast<FolderIdentity*>(PyCapsule_GetPointer(capsule, OPENED_IN));
    });
    if (PyDict_SetItem(info.ptr(), NORVO_NAME(OPENED_IN).ptr(), noted.ptr()) != 0) throw py::error_already_set();
}

// The refusal this thread raised last before a statement, for the engine's error handler to
// recognise: its connection, and the pool's, are then let go of as lost.
thread_local const PyObject* refused_statement = nullptr;

// Judges the database's place for a connection about to be opened, as `place_judge` says, and
// notes the folder judged among the connection's notes (`record_info`, when there is one).
void judge_place(Place& place, py::handle client, py::handle path, const std::string& file, py::handle record_info,
                 const Globals& g) {
    if (!place.known || !norvo::local_store::still_the_folder(place.folder, place.found)) {
        place.known = false;
        client.attr("make_parents")(path);
        place.known = norvo::local_store::identity_without_links(place.folder, place.found);
    }
    // Removed under the engine, by its own delete or otherwise.
    if (!judge_unopened(file, g)) norvo::bind::raise(PyExc_RuntimeError, DELETED);
    for (const char* companion : COMPANIONS) judge_unopened(file + companion, g);
    if (place.known && !record_info.is_none()) note_opened_in(record_info, place.found);
}

// Listens on an engine for each new connection, before SQLite opens anything: the folder of the
// database must still be the one the store judged (a cleaner may have removed it, and another
// user made one of hers in its place), else the store judges it again, or makes it again; the
// file must be there (SQLite would make an empty one anywhere), a regular file of this user's,
// and so must each file SQLite keeps beside it. The folder is then this user's, and nobody else
// can put anything in it between this look and SQLite's opens. The connection keeps the folder
// it was opened in, for the looks before each use (`use_judges`).
py::object place_judge(std::shared_ptr<Place> place, py::object client, py::object path, const Globals& g) {
    const std::string file = g["os"].attr("fsencode")(path).cast<std::string>();
    return py::cpp_function(
        [place, client, path, file, g](py::args args) -> py::object {
            py::object record = args.size() > 1 ? py::object(args[1]) : py::none();
            judge_place(*place, client, path, file, record.is_none() ? record : record.attr("info"), g);
            return py::none();
        },
        py::name("judge_place"));
}

// Listens on an engine before each use of a connection: each time the pool hands one out, and
// before each statement that begins a transaction of SQLite's (one outside a transaction, which
// looks for a journal left beside the database, and plays it back into its open file when it
// finds one hot). SQLite finds the file and its journal by name, and the connection keeps its
// file open: once the database's folder has been cleared away (removed, or moved aside) and
// another user has made one of hers at its path, the names lead to her files while the open file
// is the user's. So the folder standing at the path, reached without a link, must be the very one
// the connection was opened in: one look (an open and a status) before each use. A connection
// that finds another is never used: the pool lets go of it and of every connection opened before,
// and opens a new one, judged as any new one is, which refuses the folder or the missing file as
// a new login does; a statement on a connection already handed out is refused with what that
// judgement says, and its connection let go of as lost.
py::list use_judges(std::shared_ptr<Place> place, py::object client, py::object path, const py::object& sa,
                    const Globals& g) {
    const std::string file = g["os"].attr("fsencode")(path).cast<std::string>();
    // The pool's own signal for a connection that must not be used, which also lets go of every
    // connection it opened before.
    py::object moved = sa.attr("exc").attr("InvalidatePoolError");
    py::list out;
    out.append(py::make_tuple(
        "checkout",
        py::cpp_function(
            [place, moved](py::handle /*dbapi_connection*/, py::handle record, py::handle /*proxy*/) {
                const FolderIdentity* folder = opened_in(record.attr(NORVO_NAME("info")));
                if (!folder || !norvo::local_store::still_the_folder(place->folder, *folder)) {
                    PyErr_SetString(moved.ptr(),
                                    "the folder of the OFS DB is no longer the one this connection was opened in");
                    throw py::error_already_set();
                }
            },
            py::name("confirm_folder_at_checkout"))));
    out.append(py::make_tuple(
        "before_cursor_execute",
        py::cpp_function(
            [place, client, path, file, g](py::args args) {
                // The DB-API connection as the pool holds it: a cursor need not name it (an
                // application's wrapper may hand out cursors of its own), and one whose state
                // cannot be read counts as outside a transaction, so it gets the look.
                py::handle connection = args[0];
                py::object dbapi = connection.attr(NORVO_NAME("connection")).attr(NORVO_NAME("dbapi_connection"));
                py::object in_transaction = norvo::bind::getattr_or_none(dbapi, NORVO_NAME("in_transaction"));
                if (!in_transaction.is_none() && truthy(in_transaction)) return;
                py::object info = connection.attr(NORVO_NAME("info"));
                const FolderIdentity* folder = opened_in(info);
                if (folder && norvo::local_store::still_the_folder(place->folder, *folder)) return;
                try {
                    judge_place(*place, client, path, file, py::none(), g);
                    norvo::bind::raise(PyExc_RuntimeError,
                                       "OFS DB connection let go of: the database's folder was replaced while it was "
                                       "open; the next use opens a new one.");
                } catch (py::error_already_set& e) {
                    refused_statement = e.value().ptr();
                    throw;
                }
            },
            py::name("confirm_folder_before_statement"))));
    out.append(py::make_tuple(
        "handle_error",
        py::cpp_function(
            [](py::handle context) {
                if (context.attr(NORVO_NAME("original_exception")).ptr() != refused_statement) return;
                refused_statement = nullptr;
                context.attr("is_disconnect") = true;
                context.attr("invalidate_pool_on_disconnect") = true;
            },
            py::name("let_go_of_a_refused_connection"))));
    return out;
}

// An engine on the database whose every connection, the first one included, enforces the
// foreign keys and cascades of the schema, and finds the database where the store judged it
// (`place_judge`). Its pool does not roll a connection back on return itself: the fork guard
// does, for the connections this process opened (see forks.cpp).
py::object open_engine(py::object url, py::object client, py::object path, const py::object& sa, const Globals& g) {
    // The cells' values stay out of log lines and error texts: the parameters sent are hidden,
    // and the rows read (which SQLAlchemy logs at DEBUG once the column types have opened them)
    // are never logged by this engine, whatever level the application sets on its loggers.
    py::object engine = sa.attr("create_engine")(url, py::arg("pool_reset_on_return") = py::none(),
                                                 py::arg("hide_parameters") = true);
    engine.attr("logger") = g["_EngineLog"](engine.attr("logger"));
    py::cpp_function set_sqlite_pragma(
        [](py::object dbapi_connection, py::object /*connection_record*/) {
            py::object cursor = dbapi_connection.attr("cursor")();
            cursor.attr("execute")("PRAGMA foreign_keys=ON");
            cursor.attr("close")();
        },
        py::name("set_sqlite_pragma"), py::arg("dbapi_connection"), py::arg("connection_record"));
    sa.attr("event").attr("listens_for")(engine, "connect")(set_sqlite_pragma);
    // Before the fork guard's own: a connection or statement refused here is no call under way.
    auto place = std::make_shared<Place>();
    place->folder = g["os"].attr("fsencode")(path.attr("parent")).cast<std::string>();
    place->known = norvo::local_store::identity_without_links(place->folder, place->found);
    py::object listen = sa.attr("event").attr("listen");
    listen(engine, "do_connect", place_judge(place, client, path, g));
    for (py::handle pair : use_judges(place, client, path, sa, g)) listen(engine, pair[py::int_(0)], pair[py::int_(1)]);
    norvo::database_forks::guard_engine(engine, g["log"]);
    return engine;
}

constexpr const char* CLASS_DOC = R"(The user's encrypted database, stored in the OFS.

initialize(user_id, reopen=False) opens (and where needed creates, private to its owner) the
database file of `user_id` and sets `path`, `engine`, `alembic_cfg` and `session`; a file that is
no sound database is moved aside first, and a new one made. The tables the file lacks are created
on every call; migrations run only for a file that is new or behind the newest revision. With
`reopen`, an object initialized before for the same file keeps its engine and configuration while
that file is still there, private, sound and at the newest revision; `session` is a new registry.
A process forked later opens connections of its own. delete(prompt=True) removes the file after
a confirmation on the console.
)";

}  // namespace

NORVO_MODULE(database, m, .doc = "The per-user SQLite database, placed in the OFS.", .signatures = false) {
    m.attr("sa") = import("sqlalchemy");
    py::object orm = import("sqlalchemy.orm");
    m.attr("Base") = orm.attr("declarative_base")();
    m.attr("log") = norvo::bind::logger("norvo.providers.ofs.database");
    m.attr("Config") = import("alembic.config").attr("Config");
    m.attr("upgrade") = import("alembic.command").attr("upgrade");
    m.attr("Path") = import("pathlib").attr("Path");
    m.attr("os") = import("os");

    Globals g(m);

    // The engine's log: its statement lines (INFO and above) go to SQLAlchemy's logger as ever;
    // DEBUG is never on, so that no row it reads is logged.
    {
        py::object logging = import("logging");
        py::dict ns = norvo::bind::class_namespace(
            m, "_EngineLog", "The database engine's logger: every level but DEBUG, whose lines hold the rows read.");
        py::object cls = norvo::bind::make_class("_EngineLog", py::make_tuple(logging.attr("LoggerAdapter")), ns);
        const int info = logging.attr("INFO").cast<int>();
        add_method(
            cls, "isEnabledFor",
            [info](py::object self, py::object level) {
                return norvo::bind::compares(level, py::int_(info), Py_GE) &&
                       truthy(self.attr("logger").attr("isEnabledFor")(level));
            },
            py::arg("level"));
        m.attr("_EngineLog") = cls;
    }

    // The newest revision of the migration scripts, read from them once: they ship with the
    // module and do not change while it is loaded.
    auto head = std::make_shared<std::optional<std::string>>();

    m.def(
        "get_file_path",
        [](py::object user_id) {
            // The provider package's client is read on every call: the store may be set up,
            // or replaced, after this module is loaded.
            py::object client = norvo::bind::import_from("norvo.providers.ofs", "client");
            py::object seed = py::str("{user_id}SdkDatabase").format(py::arg("user_id") = user_id);
            return client.attr("get_file_path")(py::arg("seed") = seed.attr("encode")("utf-8"));
        },
        py::arg("user_id"),
        "The path of the database file of `user_id` (a UUID or its text) in the OFS; creates nothing.");

    m.def(
        "_set_aside",
        [g](py::object path, py::str reason, py::object identity) -> py::object {
            const Damage* damage = nullptr;
            for (const Damage& d : DAMAGES)
                if (norvo::bind::compares(reason, py::str(d.suffix))) damage = &d;
            if (damage == nullptr)
                norvo::bind::raise(py::handle(PyExc_ValueError),
                                   py::str("Unknown reason to set a database aside: {!r}").format(reason));
            FolderLock lock(g["Path"](path).attr("parent"), g);
            if (!identity.is_none()) {
                py::object st;
                try {
                    st = g["os"].attr("lstat")(path);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_FileNotFoundError)) throw;
                    return py::none();
                }
                if (!norvo::bind::compares(py::make_tuple(st.attr("st_dev"), st.attr("st_ino")), identity))
                    return py::none();  // another process has set it aside already
            }
            return move_aside(path, *damage, g);
        },
        py::arg("path"), py::arg("reason"), py::arg("identity") = py::none(),
        "Moves the database file at `path` aside for `reason` (\"not-a-database\", \"corrupt\" or \"other-key\"),\n"
        "unless `identity` (its (st_dev, st_ino)) is given and another file lies there now; returns the new path\n"
        "or None. The next initialize makes a new database in its place.");

    // Listens on a deleted database's engine: a connection opened after the file was removed
    // would silently create a new, empty file in its place, so every later use fails instead.
    py::object refuse_deleted = py::cpp_function(
        [](py::args) -> py::object { norvo::bind::raise(PyExc_RuntimeError, DELETED); }, py::name("refuse_deleted"));

    py::object cls = norvo::bind::make_class("NorvoDatabase", py::make_tuple(norvo::bind::builtin(PyBaseObject_Type)),
                                             norvo::bind::class_namespace(m, "NorvoDatabase", CLASS_DOC));
    m.attr("NorvoDatabase") = cls;

    // Whether `revision` is the newest one of the migration scripts beside this module.
    auto at_head = [g, head](py::handle revision) {
        if (revision.is_none()) return false;
        if (!head->has_value()) {
            py::object here = g["Path"](g["__file__"]).attr("parent");
            py::object scripts = here / py::str("alembic");
            py::object newest = import("alembic.script")
                                    .attr("ScriptDirectory")(py::str(scripts))
                                    .attr("get_current_head")();
            if (newest.is_none()) return false;
            *head = newest.cast<std::string>();
        }
        return norvo::bind::compares(revision, py::str(**head));
    };

    // Sets the session registry, the last attribute initialize sets, and writes the debug line
    // that every initialize writes.
    auto opened = [g, orm](py::object self, py::object engine, py::object path) {
        py::object session = orm.attr("scoped_session")(orm.attr("sessionmaker")(engine));
        self.attr("session") = session;
        g["log"].attr("debug")(py::str("OFS DB has been created at @ {path}").format(py::arg("path") = path));
        return session;
    };

    // What an earlier initialize of `self` opened at `path` serves again when its file is still
    // there and needs no migration: sound, and at the newest revision. It is checked as a first
    // open checks it, without the folder lock; the tables that the file lost, if any, are made
    // again under it.
    auto reopened = [g, refuse_deleted, at_head, opened](py::object self, py::object path) {
        py::object engine = norvo::bind::getattr_or_none(self, "engine");
        py::object before = norvo::bind::getattr_or_none(self, "path");
        if (engine.is_none() || before.is_none() || !norvo::bind::compares(before, path)) return false;
        // A file deleted through this object: its engine refuses every connection from then on.
        py::object sa = g["sa"];
        if (truthy(sa.attr("event").attr("contains")(engine, "do_connect", refuse_deleted))) return false;
        py::object st;
        try {
            st = g["os"].attr("lstat")(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            return false;
        }
        // An empty file is a new database to SQLite, without tables; one that others may read is
        // made private again by a first open, which also refuses anything but a file of this user's.
        const long mode = st.attr("st_mode").cast<long>();
        if (!S_ISREG(mode) || st.attr("st_uid").cast<long long>() != static_cast<long long>(::geteuid()) ||
            st.attr("st_size").cast<long long>() == 0 || (mode & 077) != 0)
            return false;
        judge_companions(path, g);
        if (damage_of(engine, sa)) return false;
        py::object revision = stored_revision(engine);
        if (!at_head(revision)) return false;
        {
            FolderLock tables(path.attr("parent"), g);
            g["Base"].attr("metadata").attr("create_all")(engine);
        }
        norvo::database_forks::remember_database(self);
        opened(self, engine, path);
        g["log"].attr("info")("OFS DB Version: %s", revision);
        return true;
    };

    add_method(
        cls, "initialize",
        [g, at_head, opened, reopened](py::object self, py::object user_id, py::object reopen) {
            py::object path = g["get_file_path"](user_id);
            // The store makes the folders, private to the owner and synced, as it makes its own,
            // and refuses those on the way that are not the owner's own; its engine asks it
            // again when it finds the folder changed.
            py::object client = norvo::bind::import_from("norvo.providers.ofs", "client");
            client.attr("make_parents")(path);
            if (truthy(reopen) && reopened(self, path)) return;
            self.attr("path") = path;
            py::object folder = path.attr("parent");
            FolderLock first_open(folder, g);
            make_private_file(path, g);

            // The URL is rendered by SQLAlchemy itself, so that a "%", "?" or "#" in the store's
            // root is escaped and reads back as the same file name.
            py::object sa = g["sa"];
            py::object url_object = sa.attr("engine").attr("URL").attr("create")(
                "sqlite", py::arg("database") = py::str(path));
            py::object url = url_object.attr("render_as_string")(py::arg("hide_password") = false);

            py::object engine = open_engine(url, client, path, sa, g);
            self.attr("engine") = engine;
            py::object revision = py::none();
            if (g["os"].attr("stat")(path).attr("st_size").cast<long long>() > 0) {
                if (std::optional<Damage> damage = damage_of(engine, sa)) {
                    engine.attr("dispose")();
                    move_aside(path, *damage, g);
                    make_private_file(path, g);
                    engine = open_engine(url, client, path, sa, g);
                    self.attr("engine") = engine;
                } else {
                    revision = stored_revision(engine);
                }
            }
            norvo::database_forks::remember_database(self);
            // The folder lock is held: no other process migrates the file between this read and
            // the migration below. The tables are made on every open, so that a file that lost
            // one (a table dropped, a damaged copy) gets it back; the migration of a file at the
            // newest revision would change nothing more, and is spared.
            bool current = at_head(revision);

            g["Base"].attr("metadata").attr("create_all")(engine);

            py::object here = g["Path"](g["__file__"]).attr("parent");
            py::object scripts = here / py::str("alembic");
            py::object cfg = g["Config"]();
            self.attr("alembic_cfg") = cfg;
            cfg.attr("set_section_option")("alembic", "sqlalchemy.url", config_text(url));
            cfg.attr("set_section_option")("alembic", "here", config_text(here));
            cfg.attr("set_section_option")("alembic", "script_location", config_text(scripts));
            if (!current) g["upgrade"](cfg, "head");

            py::object session = opened(self, engine, path);
            py::object row =
                session.attr("execute")(sa.attr("text")("select version_num from alembic_version")).attr("fetchone")();
            py::object version = row.is_none() ? py::object(py::str("head")) : py::object(row[py::int_(0)]);
            g["log"].attr("info")("OFS DB Version: %s", version);
        },
        py::arg("user_id"), py::arg("reopen") = false);

    add_method(
        cls, "delete",
        [g, refuse_deleted](py::object self, py::object prompt) {
            py::object builtins = import("builtins");
            if (truthy(prompt)) {
                py::object answer = builtins.attr("input")(PROMPT);
                if (!norvo::bind::compares(answer.attr("casefold")(), py::str("y"))) {
                    builtins.attr("print")("OFS DB has not been removed.");
                    return;
                }
            }
            py::object path = self.attr("path");

            // Let go of every connection before the file goes. Until initialize opens a database
            // again, later use then fails, once the file is gone: a removal that fails leaves
            // the database as usable as it was. The attributes themselves stay.
            py::object session = norvo::bind::getattr_or_none(self, "session");
            if (!session.is_none()) session.attr("remove")();
            py::object engine = norvo::bind::getattr_or_none(self, "engine");
            if (!engine.is_none()) engine.attr("dispose")();

            auto remove = [](py::object file) {
                try {
                    file.attr("unlink")();
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_FileNotFoundError)) throw;
                }
            };
            remove(path);
            if (!engine.is_none()) {
                py::object event = g["sa"].attr("event");
                if (!truthy(event.attr("contains")(engine, "do_connect", refuse_deleted)))
                    event.attr("listen")(engine, "do_connect", refuse_deleted);
            }
            // A journal left by a write that died belongs to the removed file alone.
            py::str base = g["os"].attr("fsdecode")(path);
            for (const char* companion : COMPANIONS) remove(g["Path"](base + py::str(companion)));
            g["log"].attr("info")("Removed the OFS DB.");
            if (truthy(prompt)) builtins.attr("print")("OFS DB has been removed.");
        },
        py::arg("prompt") = true);
}
