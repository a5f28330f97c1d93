// The folders below the store's root are its owner's: each one the store enters is this user's,
// no link, and writable by nobody else, or the store makes it (0700). Another user who made a
// folder on a path that peers can work out (the database's follows from the user id) could
// otherwise fill it, link its files to her own, or move them aside.
//
// The folders are entered top-down, each through the one above it and never through a link,
// and judged on what was entered. A folder that is this user's and that nobody else may write
// to changes under nobody else's hand, but its user, or the administrator, may remove it (a
// cleaner of a shared temporary folder, an application clearing its cache), and another user
// may then make one of her own in its place. So a client remembers the folders it found sound
// since its `initialize` with what it found (device, inode, owner, mode), and before it takes a
// remembered folder it makes sure, reaching it without a link, that it is still that folder;
// one that is not, or is gone, is judged again from the root down, or made again. Checking the
// deepest folder is enough: a folder has one parent, and a sound folder can be moved only by
// its user or the administrator, so a path without a link that reaches a remembered folder
// passes through the very folders found sound above it, the root included. The root itself was
// judged by `initialize` (its owner this user or the administrator; shared only with the sticky
// bit, which lets nobody rename or remove what is not theirs), and is judged again in the same
// way when it is found changed.
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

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

using norvo::local_store::FolderIdentity;
using norvo::local_store::status_of;

// What a client remembers of each folder: what it was when it was found sound.
struct SoundFolders {
    std::string root;
    std::optional<FolderIdentity> root_found;  // none for a root set by hand: taken as first found
    std::unordered_map<std::string, FolderIdentity, PathHash, std::equal_to<>> folders;
};

py::object new_memory(std::string_view root, const FolderIdentity* status) {
    auto* memory = new SoundFolders{std::string(root), {}, {}};
    if (status) memory->root_found.emplace(*status);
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
    keep = new_memory(root, nullptr);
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

// How often a folder that another process makes and removes in turn is looked at again.
constexpr int MAX_FOLDER_ATTEMPTS = 10;

// Makes the folder `path` in its parent, which was entered and found sound, so that the name
// means that folder; false when another process made it first. The call is the `os` module's,
// looked up at call time, as the syncs of the writes are.
bool make_folder(const std::string& path, const Globals& g) {
    try {
        g["os"].attr("mkdir")(g["os"].attr("fsdecode")(py::bytes(path)), PRIVATE_DIR);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
        return false;
    }
    return true;
}

// Opens the root for the walk below it, judged again (or made again, with `make`) when it is not
// the root that initialize entered, or the one first found for a root set by hand. -1 when it
// is gone and nothing is to be made.
Fd open_root(SoundFolders*& memory, py::handle instance_dict, const std::string& root, bool make, py::object& keep,
             const Globals& g) {
    for (int attempt = 0;; ++attempt) {
        Fd at(open_without_links(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.get() < 0 && errno == ENOSYS) at = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const int error = at.get() < 0 ? errno : 0;
        struct stat st {};
        FolderIdentity found;
        if (at.get() >= 0)
            if (const int failed = status_of(at.get(), st, found)) raise_errno(failed, root, g);
        if (at.get() < 0) {
            if (error != ENOENT) raise_errno(error, root, g);
            if (!make) return Fd();
            if (attempt == MAX_FOLDER_ATTEMPTS) raise_errno(error, root, g);
            // Gone since initialize: made again as initialize makes it, every folder above judged.
            bool made = false;
            make_root(g["Path"](g["os"].attr("fsdecode")(py::bytes(root))), g, made, found);
            memory = &memory_of(instance_dict, root, keep);
            memory->folders.clear();
            memory->root_found.emplace(found);
            continue;  // entered again: it must be the root just made
        }
        if (!memory->root_found) {
            memory->root_found.emplace(found);
        } else if (!memory->root_found->same(found)) {
            require_trusted_root_as_found(root, st, g);
            memory = &memory_of(instance_dict, root, keep);
            memory->folders.clear();  // below another root than the one they were found in
            memory->root_found.emplace(found);
        }
        return at;
    }
}

// The walk from the root down to `folder`: each folder entered through the one above it without
// following a link, made where it is missing (with `make`), and judged unless it is the very
// folder remembered.
bool walk(py::handle instance_dict, const std::string& root, std::string_view folder, bool make, const Globals& g) {
    py::object keep;
    SoundFolders* memory = &memory_of(instance_dict, root, keep);
    Fd at = open_root(memory, instance_dict, root, make, keep, g);
    if (at.get() < 0) return false;
    const std::size_t below = root == "/" ? 1 : root.size() + 1;  // where the first name below the root starts
    bool made = false;
    for (std::size_t start = below; start < folder.size();) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        const std::string path(folder.substr(0, end)), name(folder.substr(start, end - start));
        const bool last = end == folder.size();
        made = false;
        Fd next;
        for (int attempt = 0;; ++attempt) {
            next = Fd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() >= 0) break;
            int error = errno;
            if (error == ENOENT) {
                if (!make) return false;  // nothing further down: what looks for it fails on its own
                if (attempt == MAX_FOLDER_ATTEMPTS)
                    refuse(path, py::str("it is made and removed again by another process"), g);
                // Made here, or by another process first: entered and judged like any other.
                made = make_folder(path, g);
                continue;
            }
            struct stat st {};
            // A link opened with O_NOFOLLOW and O_DIRECTORY is ENOTDIR, as anything else than a folder.
            if (error == ENOTDIR && ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) refuse(path, py::str("it is a symbolic link"), g);
                if (!make) return false;  // a read or removal below it fails on its own
                error = last ? EEXIST : ENOTDIR;
            }
            raise_errno(error, path, g);
        }
        struct stat st {};
        FolderIdentity found;
        if (const int failed = status_of(next.get(), st, found)) raise_errno(failed, path, g);
        if (made && st.st_uid == ::geteuid()) {
            // This user's alone whatever the umask, which may have taken bits from the owner
            // too, set through what was entered; its entry on disk before anything is put in it.
            if (const int failed = set_folder_mode(next.get(), PRIVATE_DIR)) raise_errno(failed, path, g);
            if (const int failed = status_of(next.get(), st, found)) raise_errno(failed, path, g);
            const std::string above(folder.substr(0, start == 1 ? 1 : start - 1));
            sync_directory(g["os"].attr("fsdecode")(py::bytes(above)), g);
        }
        auto remembered = memory->folders.find(path);
        if (remembered == memory->folders.end() || !remembered->second.same(found)) {
            require_sound(path, st, g);
            // Another thread's initialize may have replaced the memory meanwhile: the folder
            // stays sound all the same.
            memory = &memory_of(instance_dict, root, keep);
            if (memory->folders.size() >= MAX_REMEMBERED_FOLDERS) memory->folders.clear();
            memory->folders.insert_or_assign(path, found);
        }
        if (last) return made;
        at = std::move(next);
        start = end + 1;
    }
    return false;  // the root itself: judged by open_root
}

}  // namespace

int set_folder_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return errno;
    // A descriptor that only passes the folder (O_PATH) takes no mode: the folder is reached
    // through it, never by its name, which may mean another folder by now.
    Fd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0) return ::fchmod(readable.get(), mode) == 0 ? 0 : errno;
    char through[64];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", fd);
    return ::chmod(through, mode) == 0 ? 0 : errno;
}

int sync_folder(int fd) {
    // Some file systems cannot sync a folder (EINVAL), and keep what they can.
    auto synced = [](int rc) { return rc == 0 || errno == EINVAL ? 0 : errno; };
    if (::fsync(fd) == 0) return 0;
    if (errno != EBADF) return synced(-1);
    Fd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0) return synced(::fsync(readable.get()));
    if (errno != EACCES) return errno;
    // A folder its user may write to but not list (0733, as some drop folders are) cannot be
    // opened to be synced, nor its file system through a descriptor that only passes it: all
    // that the system holds is synced instead, which a store rarely meets.
    ::sync();
    return 0;
}

void raise_errno(int error, const std::string& path, const Globals& g) {
    py::object name = g["os"].attr("fsdecode")(py::bytes(path));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

bool own_folders(py::handle instance_dict, std::string_view root, std::string_view folder, bool make,
                 const Globals& g, int folder_fd) {
    const std::size_t below = root == "/" ? 1 : root.size() + 1;  // where the first name below the root starts
    if (folder != root &&
        (folder.size() <= below || folder.substr(0, root.size()) != root || folder[below - 1] != '/'))
        return false;
    py::object keep;
    SoundFolders* memory = &memory_of(instance_dict, root, keep);
    // The folder remembered, and still the very one: nothing above it has changed either.
    const FolderIdentity* remembered = nullptr;
    if (folder == root) {
        if (memory->root_found) remembered = &*memory->root_found;
    } else if (auto at = memory->folders.find(folder); at != memory->folders.end()) {
        remembered = &at->second;
    }
    if (remembered && norvo::local_store::still_the_folder(folder, *remembered, folder_fd)) return false;
    return walk(instance_dict, std::string(root), folder, make, g);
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

void forget_sound_folders(py::handle self, std::string_view root, const FolderIdentity& status) {
    py::object fresh = new_memory(root, &status);
    if (PyDict_SetItem(instance_dict_of(self).ptr(), NORVO_NAME("_sound_folders").ptr(), fresh.ptr()) != 0)
        throw py::error_already_set();
}

}  // namespace norvo::burrow_module
