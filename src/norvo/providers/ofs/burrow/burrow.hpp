// What the parts of norvo.providers.ofs.burrow share: the store's limits, the checks on its
// targets, and its writes. `g` is the module's globals: the names the store uses from it
// (os, Path, log, SHA384, ...) are read when they are used, and one taken out of the module
// is the interpreter's NameError.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "callable.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "imports.hpp"
#include "interpreter.hpp"
#include "module.hpp"
#include "norvo/core/crypto.hpp"
#include "../private_files.hpp"

namespace norvo::burrow_module {

inline constexpr int MAX_FILE_CREATION_ATTEMPTS = 10;
inline constexpr int MAX_FILE_NAME_LENGTH = 8;
// Whole pieces of a SHA-384 hex digest: 96 digits, twelve pieces of eight.
inline constexpr int MAX_LEVELS_DEEP = static_cast<int>(norvo::core::SHA384_DIGEST_SIZE) * 2 / MAX_FILE_NAME_LENGTH;

using norvo::bind::Globals;
using norvo::local_store::PRIVATE_DIR;
using norvo::local_store::PRIVATE_FILE;

class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

   private:
    int fd_;
};

// ---- targets (paths.cpp)

// What the module binds at load, kept to recognise that none of it was replaced since: only
// then may a seeded path be worked out here instead of by the methods and names it replaces.
struct Stock {
    Globals g;
    py::object cls, get_file_path, hash_location, sha384, sliced, path, path_type, log;
};

// A seeded location below the root, worked out as `get_file_path(seed=...)` works it out.
struct Seeded {
    py::object root;
    py::object instance_dict;  // the client's own attributes
    // The file-system bytes of the whole path: the root's (absolute, without "." or ".."
    // parts), then the twelve hashed folder and file names, each after a "/".
    std::string path;
    std::size_t relative_at;  // where the hashed names start
    std::size_t name_at;      // where the file's name starts
    std::string folder() const { return path.substr(0, name_at - 1); }
    const char* name() const { return path.c_str() + name_at; }
    py::object target() const;  // the Path `get_file_path` gives
};

// The seeded location of `seed` for a client of the library's own class whose methods, limits
// and module names are those bound at load, and whose root is a resolved Path; else nothing,
// and the caller takes the general path, which raises whatever is wrong.
std::optional<Seeded> seeded(const Stock& stock, py::handle self, py::handle seed);

// Below a resolved root, a hashed path holds no ".." and the store makes no link, so a path
// opened without passing a link is below the root.
using norvo::local_store::open_without_links;

// The whole content of the open regular file `fd`, whose size was `size_hint` when it was opened.
py::object read_all(int fd, std::size_t size_hint);

// The target of a write or removal: `path` below the root when given (the seed is then
// ignored), else the seeded or random location; refused when it leads outside the root.
py::object checked_target(py::object self, py::object seed, py::object path, const Globals& g);
void require_below_root(py::object self, py::object target);
// The refusal of a `path` that leads outside the root.
[[noreturn]] void refuse_outside_root(py::handle path);

// Refuses, before anything is made, a root (`root`: the folder the store is to begin in) that
// another user could move aside or fill, naming the folder and why; returns the file-system
// bytes of the root resolved.
std::string require_trusted_root(py::object root, const Globals& g);

// Makes the root and the folders above it that are missing, judging each folder on the way as
// it is entered, and refuses a root this user may not write to; returns the resolved root, in
// `made` whether the root itself was made here, and in `status` what the root was as entered.
// Of the folders above the root it asks only what passing them takes, so a root below a folder
// that its user may pass through but not list is accepted.
py::object make_root(py::object root, const Globals& g, bool& made, norvo::local_store::FolderIdentity& status);

// Refuses the root `root` (its file-system bytes), whose status as entered is `status`, as
// `make_root` refuses it: it, or a folder above it, is another user's, or others may write to
// it without the sticky bit.
void require_trusted_root_as_found(const std::string& root, const struct stat& status, const Globals& g);

// The folder open as `fd`, a descriptor that may ask no read permission (O_PATH): its mode set,
// and its entries made durable. Each returns 0 or an errno.
int set_folder_mode(int fd, mode_t mode);
int sync_folder(int fd);

// ---- folders below the root (folders.cpp)

// The OSError of `error` (an errno) for `path`, given as its file-system bytes.
[[noreturn]] void raise_errno(int error, const std::string& path, const Globals& g);

// Refuses, with a PermissionError naming it, a folder on the way from the root of `self` (its
// file-system bytes `root`) to `folder` that is not this user's own: a link, another user's, or
// one that others may write to. With `make`, the missing folders are made (0700, synced), the
// root too when it is gone; without, the look ends at the first missing one. Returns whether
// `folder` itself was made. A folder found sound is remembered by the client (device, inode,
// owner and mode) until its next initialize, and each call makes sure that `folder` is still
// the folder remembered before it takes it, through `folder_fd` when the caller holds it open
// (a descriptor reached without a link), else by opening it without a link; any other is judged
// again. `instance_dict` holds the client's attributes.
bool own_folders(py::handle instance_dict, std::string_view root, std::string_view folder, bool make,
                 const Globals& g, int folder_fd = -1);
bool own_folders(py::handle self, py::handle folder, bool make, const Globals& g);
// Starts the client's memory of sound folders afresh, for the root `root` whose status as
// `initialize` entered it is `status`.
void forget_sound_folders(py::handle self, std::string_view root, const norvo::local_store::FolderIdentity& status);

// ---- writes (writes.cpp)

bool is_temporary_name(std::string_view name);
std::string fs_bytes(py::handle path, const Globals& g);

// Removes the dead temporary files in `folder` (and `levels` levels of the hashed tree below
// it), saying which.
void remove_abandoned_temporaries(py::object folder, int levels, const Globals& g);
// The same for the folder open as `dir_fd` (left open), named `folder()` when there is
// anything to say.
void remove_abandoned_temporaries_at(int dir_fd, const std::function<py::object()>& folder, const Globals& g);

// Makes a folder's entry in its parent durable: the entry, not only the folder's content.
void sync_directory(py::object dir, const Globals& g);
void write_atomically(py::object target, py::str folder, py::str name, py::object view, const Globals& g);
void require_root_dir(py::handle root_dir, const Globals& g);

}  // namespace norvo::burrow_module
