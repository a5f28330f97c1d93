// The targets of the file store: a caller's `path=` or a seeded location, never outside the
// root. A caller's path is checked as written and then with its links resolved; a seeded
// path of the library's own client is worked out here and opened refusing every link on the
// way, which needs no walk of its twelve folders.
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "burrow.hpp"

namespace norvo::burrow_module {

using norvo::bind::truthy;

namespace {

// An absolute path whose every part is a name: a root that `resolve()` gave, or that compares
// with what it gives. A root with "." or ".." parts, or none at all, goes the general way.
bool canonical_absolute(std::string_view text) {
    if (text.empty() || text.front() != '/') return false;
    if (text == "/") return true;
    std::size_t at = 1;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// Whether `self`'s attribute `name` is the one its class had at load: not replaced on the class,
// not shadowed on the instance.
bool own_method(PyObject* self, PyObject* instance_dict, py::handle name, py::handle stock) {
    if (_PyType_Lookup(Py_TYPE(self), name.ptr()) != stock.ptr()) return false;
    return PyDict_GetItemWithError(instance_dict, name.ptr()) == nullptr && !PyErr_Occurred();
}

// Whether the module's `name` is still what it bound at load. A name taken out of it is not,
// and the general path then raises the NameError where the methods read the name.
bool holds(const Globals& g, py::handle name, py::handle stock) {
    try {
        return g[name].is(stock);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NameError)) throw;
        return false;
    }
}

}  // namespace

std::optional<Seeded> seeded(const Stock& stock, py::handle self, py::handle seed) {
    PyObject* s = self.ptr();
    if (Py_TYPE(s) != reinterpret_cast<PyTypeObject*>(stock.cls.ptr())) return std::nullopt;
    const Globals& g = stock.g;
    if (!holds(g, NORVO_NAME("NorvoOFSClient"), stock.cls) || !holds(g, NORVO_NAME("SHA384"), stock.sha384) ||
        !holds(g, NORVO_NAME("sliced"), stock.sliced) || !holds(g, NORVO_NAME("Path"), stock.path))
        return std::nullopt;
    // The hash refuses a depth beyond the class's limit.
    PyObject* deepest = _PyType_Lookup(Py_TYPE(s), NORVO_NAME("MAX_LEVELS_DEEP").ptr());
    if (!deepest || !PyLong_CheckExact(deepest) || PyLong_AsLong(deepest) < MAX_LEVELS_DEEP) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object instance_dict = norvo::bind::steal(PyObject_GenericGetDict(s, nullptr));
    if (!own_method(s, instance_dict.ptr(), NORVO_NAME("get_file_path"), stock.get_file_path) ||
        !own_method(s, instance_dict.ptr(), NORVO_NAME("_hash_location"), stock.hash_location))
        return std::nullopt;
    PyObject* root = PyDict_GetItemWithError(instance_dict.ptr(), NORVO_NAME("root").ptr());
    if (!root) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    if (Py_TYPE(root) != reinterpret_cast<PyTypeObject*>(stock.path_type.ptr())) return std::nullopt;

    std::string_view seed_bytes;
    if (PyBytes_CheckExact(seed.ptr())) {
        seed_bytes = {PyBytes_AS_STRING(seed.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(seed.ptr()))};
    } else if (PyUnicode_CheckExact(seed.ptr())) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(seed.ptr(), &n);
        if (!text) {  // text that is no UTF-8 (a lone surrogate): the hash says so
            PyErr_Clear();
            return std::nullopt;
        }
        seed_bytes = {text, static_cast<std::size_t>(n)};
    } else {
        return std::nullopt;
    }

    py::object root_text = norvo::bind::steal(PyOS_FSPath(root));
    PyObject* encoded = PyUnicode_Check(root_text.ptr()) ? PyUnicode_EncodeFSDefault(root_text.ptr()) : nullptr;
    if (!encoded) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object root_bytes = norvo::bind::steal(encoded);
    std::string_view root_view(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    if (!canonical_absolute(root_view)) return std::nullopt;

    auto digest = norvo::core::sha384(
        {reinterpret_cast<const std::uint8_t*>(seed_bytes.data()), seed_bytes.size()});
    std::string hex = norvo::core::to_hex(digest);
    Seeded out{py::reinterpret_borrow<py::object>(root), instance_dict, std::string(root_view), 0, 0};
    if (!out.path.ends_with('/')) out.path += '/';
    out.relative_at = out.path.size();
    for (int level = 0; level < MAX_LEVELS_DEEP; ++level) {
        if (level) out.path += '/';
        out.name_at = out.path.size();
        out.path.append(hex, static_cast<std::size_t>(level) * MAX_FILE_NAME_LENGTH, MAX_FILE_NAME_LENGTH);
    }
    return out;
}

py::object Seeded::target() const {
    py::str relative(path.c_str() + relative_at, path.size() - relative_at);
    return norvo::bind::steal(PyNumber_TrueDivide(root.ptr(), relative.ptr()));
}

py::object read_all(int fd, std::size_t size_hint) {
    // One byte more than the file holds, so that the end shows in the same read.
    Py_ssize_t capacity = static_cast<Py_ssize_t>(size_hint) + 1;
    PyObject* buffer = PyBytes_FromStringAndSize(nullptr, capacity);
    if (!buffer) throw py::error_already_set();
    Py_ssize_t done = 0;
    for (;;) {
        if (done == capacity) {
            capacity += capacity / 2 + 1;
            if (_PyBytes_Resize(&buffer, capacity) != 0) throw py::error_already_set();
        }
        char* into = PyBytes_AS_STRING(buffer) + done;
        const std::size_t want = static_cast<std::size_t>(capacity - done);
        ssize_t n = -1;
        int error = 0;
        norvo::bind::bulk(want, [&] {
            n = ::read(fd, into, want);
            error = errno;
        });
        if (n > 0) {
            done += n;
            // A read that asked for more and brought the file to the size it had when it was
            // opened has met its end: a regular file's read is short only there. The read that
            // would only say so is spared.
            if (static_cast<std::size_t>(n) < want && static_cast<std::size_t>(done) == size_hint) break;
            continue;
        }
        if (n == 0) break;
        if (error == EINTR) {
            if (PyErr_CheckSignals() == 0) continue;
        } else {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
        }
        Py_DECREF(buffer);
        throw py::error_already_set();
    }
    if (_PyBytes_Resize(&buffer, done) != 0) throw py::error_already_set();
    return norvo::bind::steal(buffer);
}

namespace {

py::object target_of(py::object self, py::object seed, py::object path, const Globals& g) {
    py::object root = self.attr("root");
    if (path.is_none()) return self.attr("get_file_path")(py::arg("seed") = seed);
    py::object relative = g["Path"](path);
    // Paths are compared and reported as Python text: a name need not be valid UTF-8 (bytes
    // that are not arrive as surrogates), and such a name is used or refused like any other.
    if (truthy(relative.attr("is_absolute")()))
        norvo::bind::raise(py::handle(PyExc_ValueError),
                           py::str("OFS paths are relative to its root, not absolute: {!r}").format(py::str(relative)));
    py::str up("..");
    for (py::handle part : relative.attr("parts"))
        if (norvo::bind::compares(part, up))
            norvo::bind::raise(py::handle(PyExc_ValueError),
                               py::str("OFS paths may not climb out with '..': {!r}").format(py::str(relative)));
    return root / relative;
}

}  // namespace

// Refuses a target that resolves (symbolic links followed) to the root itself or outside it:
// the store must never write, read or remove anything its owner did not put below the root.
void require_below_root(py::object self, py::object target) {
    py::object root = self.attr("root");
    py::object resolved = target.attr("resolve")();
    if (norvo::bind::compares(resolved, root) || !truthy(resolved.attr("is_relative_to")(root)))
        refuse_outside_root(target);
}

void refuse_outside_root(py::handle path) {
    norvo::bind::raise(py::handle(PyExc_ValueError),
                       py::str("OFS path leads outside its root: {!r}").format(py::str(path)));
}

namespace {

// "it" for the root itself, else the folder above it, by name.
py::str which_folder(const std::string& root, const std::string& folder, const Globals& g) {
    if (folder == root) return py::str("it");
    return py::str("the folder {!r} above it").format(g["os"].attr("fsdecode")(py::bytes(folder)));
}

[[noreturn]] void refuse_root(const std::string& root, py::str why, const Globals& g) {
    norvo::bind::raise(py::handle(PyExc_PermissionError),
                       py::str("OFS root {!r} refused: {}; whoever may write there could move the store aside and put "
                               "another in its place.")
                           .format(g["os"].attr("fsdecode")(py::bytes(root)), why));
}

[[noreturn]] void refuse_unwritable(const std::string& root, const std::string& folder, int error, const Globals& g) {
    py::object os = g["os"];
    norvo::bind::raise(py::handle(PyExc_PermissionError),
                       py::str("OFS root {!r} refused: this user (uid {}) may not write to {} ({}).")
                           .format(os.attr("fsdecode")(py::bytes(root)), static_cast<unsigned long>(::geteuid()),
                                   which_folder(root, folder, g), os.attr("strerror")(error)));
}

// Refuses `folder` (the root or a folder above it, whose status is `st`) when another user
// owns it, or when others may write to it without the sticky bit.
void require_trusted(const std::string& root, const std::string& folder, const struct stat& st, const Globals& g) {
    const uid_t me = ::geteuid();
    const bool foreign = st.st_uid != me && st.st_uid != 0;
    const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!foreign && !shared) return;
    py::str which = which_folder(root, folder, g);
    refuse_root(root,
                foreign ? py::str("{} is owned by uid {}, neither this user (uid {}) nor the administrator")
                              .format(which, static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(me))
                        : py::str("its group or others may write to {} (mode {:04o}) and it has no sticky bit")
                              .format(which, st.st_mode & 07777),
                g);
}

// How often a missing folder that another process makes and removes in turn is tried again.
constexpr int MAX_ROOT_ATTEMPTS = 10;

}  // namespace

// A folder that another user owns, or that others may write to without the sticky bit, lets
// them move the store aside and put one of their own in its place, links out of it included:
// the root and every folder above it must be this user's or the administrator's, and written
// by no one else, as a secure shell asks of the folders that hold its keys. A sticky folder
// such as /tmp lets nobody rename what is not theirs, so it may be shared. Only folders that
// exist are looked at here; `make_root` judges each folder again as it enters it.
std::string require_trusted_root(py::object root, const Globals& g) {
    py::object resolved = root.attr("resolve")();
    const std::string path = fs_bytes(resolved, g);
    for (std::size_t end = 1;; end = path.find('/', end + 1)) {
        if (end == std::string::npos || end > path.size()) end = path.size();
        const std::string folder = path.substr(0, end);
        struct stat st {};
        // A folder that is missing is made by the store; one it cannot look at, or something
        // else than a folder, fails the making as it does.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
        require_trusted(path, folder, st, g);
        if (end == path.size()) return path;
    }
}

// The folders from "/" down to the root are entered one by one through the folder above,
// never through a link, and each is judged on what was opened: a folder that another user
// makes (or links) in a missing one's place between a look and the making is refused, never
// taken. The missing ones are made here, 0700, their entries synced. A folder is entered by a
// descriptor that asks only to pass it (O_PATH): its status, and the names in it, are all the
// walk needs, and a folder on the way that its user may pass through but not list (0711, as
// service folders and some home folders are) is then no obstacle.
py::object make_root(py::object root, const Globals& g, bool& made, norvo::local_store::FolderIdentity& status) {
    using norvo::local_store::status_of;
    const std::string path = require_trusted_root(root, g);
    made = false;
    Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) raise_errno(errno, "/", g);
    struct stat st {};
    if (const int failed = status_of(at.get(), st, status)) raise_errno(failed, "/", g);
    for (std::size_t start = 1; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start), folder = path.substr(0, end);
        made = false;
        int fd = -1;
        for (int attempt = 0;; ++attempt) {
            fd = ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) break;
            int error = errno;
            if (error == ENOENT) {
                if (attempt == MAX_ROOT_ATTEMPTS)
                    refuse_root(path, py::str("{} is made and removed again by another process")
                                          .format(which_folder(path, folder, g)), g);
                const std::string above = start == 1 ? std::string("/") : path.substr(0, start - 1);
                if (::mkdirat(at.get(), name.c_str(), PRIVATE_DIR) == 0) {
                    made = true;
                    // The new entry is on disk before anything is put below it.
                    if (const int failed = sync_folder(at.get())) raise_errno(failed, above, g);
                    continue;
                }
                error = errno;
                if (error == EEXIST) continue;  // another process made it first: judged below
                if (error == EACCES || error == EPERM || error == EROFS) refuse_unwritable(path, above, error, g);
                raise_errno(error, folder, g);
            }
            struct stat there {};
            // A link opened with O_NOFOLLOW and O_DIRECTORY is ENOTDIR, as anything else than a folder.
            if ((error == ELOOP || error == ENOTDIR) &&
                ::fstatat(at.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(there.st_mode))
                    refuse_root(path, py::str("{} is a symbolic link").format(which_folder(path, folder, g)), g);
                // Something else than a folder: at the root's place, what making a folder there gives.
                error = end == path.size() ? EEXIST : ENOTDIR;
            }
            raise_errno(error, folder, g);
        }
        Fd next(fd);
        if (const int failed = status_of(next.get(), st, status)) raise_errno(failed, folder, g);
        // Made here: this user's alone whatever the umask, which may have taken bits from the owner too.
        if (made && st.st_uid == ::geteuid()) {
            if (const int failed = set_folder_mode(next.get(), PRIVATE_DIR)) raise_errno(failed, folder, g);
            if (const int failed = status_of(next.get(), st, status)) raise_errno(failed, folder, g);
        }
        require_trusted(path, folder, st, g);
        at = std::move(next);
        start = end + 1;
    }
    // A root this user may not write to would fail only at the first file kept there, once an
    // account depends on it.
    if (::faccessat(at.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS) refuse_unwritable(path, path, error, g);
        raise_errno(error, path, g);
    }
    return g["Path"](g["os"].attr("fsdecode")(py::bytes(path)));
}

void require_trusted_root_as_found(const std::string& root, const struct stat& status, const Globals& g) {
    require_trusted_root(g["Path"](g["os"].attr("fsdecode")(py::bytes(root))), g);
    require_trusted(root, root, status, g);
}

py::object checked_target(py::object self, py::object seed, py::object path, const Globals& g) {
    py::object target = target_of(self, seed, path, g);
    require_below_root(self, target);
    return target;
}

}  // namespace norvo::burrow_module
