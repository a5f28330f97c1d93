// The folders below the store's root are its owner's: each one the store enters is this user's,
// no link, and writable by nobody else, or the store makes it (0700). Another user who made a
// folder on a path that peers can work out (the database's follows from the user id) could
// otherwise fill it, link its files to her own, or move them aside.
//
// The folders are looked at top-down, each by name once the one above it is known sound: a
// folder that is this user's and that nobody else may write to can change under nobody else's
// hand, so the name of a folder in it means the same folder until this user changes it, and a
// folder found sound stays sound. The root itself was checked by `initialize` (its owner this
// user or the administrator; shared only with the sticky bit, which lets nobody rename or
// remove what is not theirs). A client remembers the folders it found sound since its
// `initialize`, so a store in use looks at each folder once.
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "burrow.hpp"

namespace norvo::burrow_module {

namespace {

// What a client remembers: the root it was initialised with, and the folders below it that it
// found sound. Past this many it starts afresh, which costs a look at each folder again.
constexpr std::size_t MAX_REMEMBERED_FOLDERS = 1 << 16;
constexpr const char* REMEMBERED = "norvo.burrow.sound_folders";  // the capsules' name

// Looked up by a view of the path, with no string made for it.
struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
};

struct SoundFolders {
    std::string root;
    std::unordered_set<std::string, PathHash, std::equal_to<>> folders;
};

py::object new_memory(std::string_view root) {
    auto* memory = new SoundFolders{std::string(root), {}};
    return py::capsule(memory, REMEMBERED, [](PyObject* capsule) {
        delete static_cast<SoundFolders*>(PyCapsule_GetPointer(capsule, REMEMBERED));
    });
}

py::object instance_dict_of(py::handle self) {
    return norvo::bind::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
}

// The client's memory of sound folders below `root`, held by `keep` for as long as it is used:
// another thread's `initialize` may replace it meanwhile. A client without one, or with one of
// another root (a root set by hand), gets a new one.
SoundFolders& memory_of(py::handle instance_dict, std::string_view root, py::object& keep) {
    py::handle key = NORVO_NAME("_sound_folders");
    PyObject* held = PyDict_GetItemWithError(instance_dict.ptr(), key.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    if (held && PyCapsule_IsValid(held, REMEMBERED)) {
        auto* memory = static_cast<SoundFolders*>(PyCapsule_GetPointer(held, REMEMBERED));
        if (memory->root == root) {
            keep = py::reinterpret_borrow<py::object>(held);
            return *memory;
        }
    }
    keep = new_memory(root);
    if (PyDict_SetItem(instance_dict.ptr(), key.ptr(), keep.ptr()) != 0) throw py::error_already_set();
    return *static_cast<SoundFolders*>(PyCapsule_GetPointer(keep.ptr(), REMEMBERED));
}

[[noreturn]] void refuse(const std::string& folder, py::str why, const Globals& g) {
    py::object name = g["os"].attr("fsdecode")(py::bytes(folder));
    norvo::bind::raise(py::handle(PyExc_PermissionError),
                       py::str("OFS folder {!r} refused: {}; the store keeps its files only in folders of its own "
                               "user that nobody else may write to.")
                           .format(name, why));
}

// Refuses the folder `path` whose status is `st` unless it is sound.
void require_sound(const std::string& path, const struct stat& st, const Globals& g) {
    const uid_t me = ::geteuid();
    if (S_ISLNK(st.st_mode)) refuse(path, py::str("it is a symbolic link"), g);
    if (st.st_uid != me)
        refuse(path,
               py::str("it is owned by uid {}, not this user (uid {})")
                   .format(static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(me)),
               g);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuse(path, py::str("its group or others may write to it (mode {:04o})").format(st.st_mode & 07777), g);
}

// Makes the folder `path` (its parent sound), 0700 whatever the umask, its entry synced in its
// parent; false when another process made it first. The calls are the `os` module's, looked up
// at call time.
bool make_folder(const std::string& path, const Globals& g) {
    py::object os = g["os"];
    py::object name = os.attr("fsdecode")(py::bytes(path));
    try {
        os.attr("mkdir")(name, PRIVATE_DIR);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
        return false;
    }
    // Opened without following a link, so the mode goes to the folder made here and nowhere else.
    norvo::local_store::open_with_mode(os, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, PRIVATE_DIR);
    const std::size_t slash = path.rfind('/');
    sync_directory(os.attr("fsdecode")(py::bytes(slash == 0 ? std::string("/") : path.substr(0, slash))), g);
    return true;
}

// How often a folder that another process makes and removes in turn is looked at again.
constexpr int MAX_FOLDER_ATTEMPTS = 10;

}  // namespace

void raise_errno(int error, const std::string& path, const Globals& g) {
    py::object name = g["os"].attr("fsdecode")(py::bytes(path));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

bool own_folders(py::handle instance_dict, std::string_view root, std::string_view folder, bool make,
                 const Globals& g) {
    if (folder == root) return false;  // judged by initialize
    const std::size_t below = root == "/" ? 1 : root.size() + 1;  // where the first name below the root starts
    if (folder.size() <= below || folder.substr(0, root.size()) != root || folder[below - 1] != '/') return false;
    py::object keep;
    SoundFolders* memory = &memory_of(instance_dict, root, keep);
    if (memory->folders.find(folder) != memory->folders.end()) return false;

    bool made = false;
    for (std::size_t end = below;; ++end) {
        end = folder.find('/', end);
        if (end == std::string_view::npos) end = folder.size();
        const std::string path(folder.substr(0, end));
        made = false;
        if (memory->folders.find(path) == memory->folders.end()) {
            struct stat st {};
            for (int attempt = 0; ::lstat(path.c_str(), &st) != 0; ++attempt) {
                if (errno != ENOENT) raise_errno(errno, path, g);
                if (!make) return false;  // nothing further down: what looks for it fails on its own
                if (attempt == MAX_FOLDER_ATTEMPTS)
                    refuse(path, py::str("it is made and removed again by another process"), g);
                // Made here, or by another process first: looked at like any other.
                made = make_folder(path, g);
            }
            if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
                if (!make) return false;  // a read or removal below it fails on its own
                raise_errno(end == folder.size() ? EEXIST : ENOTDIR, path, g);
            }
            require_sound(path, st, g);
            // Another thread's initialize may have replaced the memory meanwhile: the folder
            // stays sound all the same.
            memory = &memory_of(instance_dict, root, keep);
            if (memory->folders.size() >= MAX_REMEMBERED_FOLDERS) memory->folders.clear();
            memory->folders.insert(path);
        }
        if (end == folder.size()) return made;
    }
}

namespace {

// Whether `folder` lies below `prefix` (the root and a slash) by names alone: no "." or "..".
bool plainly_below(std::string_view folder, std::string_view prefix) {
    if (folder.size() <= prefix.size() || folder.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t at = prefix.size(); at <= folder.size();) {
        std::size_t end = folder.find('/', at);
        if (end == std::string::npos) end = folder.size();
        const std::size_t length = end - at;
        if (length == 0 || (length <= 2 && folder.substr(at, length) == std::string_view("..", length)))
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

bool own_folders(py::handle self, py::handle folder, bool make, const Globals& g) {
    const std::string root = fs_bytes(py::handle(self).attr("root"), g);
    std::string where = fs_bytes(folder, g);
    // A location that lies below the root only once its links and ".." are followed (one that a
    // subclass gives): its folders are those it resolves to.
    if (where != root && !plainly_below(where, root == "/" ? root : root + "/"))
        where = fs_bytes(py::handle(folder).attr("resolve")(), g);
    return own_folders(instance_dict_of(self), root, where, make, g);
}

void forget_sound_folders(py::handle self, std::string_view root) {
    py::object fresh = new_memory(root);
    if (PyDict_SetItem(instance_dict_of(self).ptr(), NORVO_NAME("_sound_folders").ptr(), fresh.ptr()) != 0)
        throw py::error_already_set();
}

}  // namespace norvo::burrow_module
