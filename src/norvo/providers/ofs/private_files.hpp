// What the local store's modules share: the files and folders they make are their owner's
// alone, whatever the umask, and a folder found sound is known again by what it was.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__linux__) && defined(SYS_openat2)
#include <linux/openat2.h>
#endif

#include "interpreter.hpp"

namespace norvo::local_store {

// What a folder is when it is found sound: the same folder shows the same all along (its
// entries come and go, which changes none of this), and one made again in its place differs at
// least by its birth, where the file system keeps one: inode numbers are given out again.
struct FolderIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t mode = 0;
    bool born = false;
    long long birth_sec = 0;
    unsigned birth_nsec = 0;
    bool same(const FolderIdentity& other) const {
        return dev == other.dev && ino == other.ino && uid == other.uid && mode == other.mode &&
               born == other.born && birth_sec == other.birth_sec && birth_nsec == other.birth_nsec;
    }
};

// The status of what `fd` holds open (a descriptor that only passes a folder, O_PATH, will do),
// in `st` (device, inode, owner, group, mode, size) and `identity`: one call, as fstat is.
// 0 or an errno.
inline int status_of(int fd, struct stat& st, FolderIdentity& identity) {
    identity = FolderIdentity{};
#if defined(STATX_BTIME)
    struct statx x {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &x) == 0) {
        st = {};
        st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
        st.st_ino = static_cast<ino_t>(x.stx_ino);
        st.st_uid = x.stx_uid;
        st.st_gid = x.stx_gid;
        st.st_mode = x.stx_mode;
        st.st_size = static_cast<off_t>(x.stx_size);
        st.st_nlink = x.stx_nlink;
        if (x.stx_mask & STATX_BTIME) {
            identity.born = true;
            identity.birth_sec = x.stx_btime.tv_sec;
            identity.birth_nsec = x.stx_btime.tv_nsec;
        }
    } else if (errno != ENOSYS || ::fstat(fd, &st) != 0) {
        return errno;
    }
#else
    if (::fstat(fd, &st) != 0) return errno;
#endif
    identity.dev = st.st_dev;
    identity.ino = st.st_ino;
    identity.uid = st.st_uid;
    identity.mode = st.st_mode;
    return 0;
}

// Opens `path` as `open(2)` would, refusing to pass through any symbolic link on the way (-1,
// errno ELOOP). -1 with ENOSYS where the system cannot do it.
inline int open_without_links(const std::string& path, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Opens the folder at the absolute `path` to pass it (O_PATH) without following a link anywhere
// on the way: at once where the system can, else one folder at a time from "/". -1 and errno
// when it cannot (gone, a link or something else than a folder on the way).
inline int open_folder_without_links(std::string_view path) {
    int fd = open_without_links(std::string(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOSYS || path.empty() || path.front() != '/') return fd;
    fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 1; fd >= 0 && start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string name(path.substr(start, end - start));
        const int next = name.empty() ? ::dup(fd)
                                      : ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        fd = next;
        errno = error;
        start = end + 1;
    }
    return fd;
}

// What the folder at `path` is, reached without following a link anywhere on the way, in
// `found`: through `fd` when the caller holds it open so, else opened here for the look alone.
// False when it cannot be had that way.
inline bool identity_without_links(std::string_view path, FolderIdentity& found, int fd = -1) {
    struct stat st {};
    if (fd >= 0) return status_of(fd, st, found) == 0;
    const int opened = open_folder_without_links(path);
    if (opened < 0) return false;
    const bool ok = status_of(opened, st, found) == 0;
    ::close(opened);
    return ok;
}

// Whether the folder standing at `path` (or held open as `fd`, reached without a link) is still
// the one remembered as `remembered` when it was found sound: the one look taken before a folder
// is trusted again. A path that passes no link and ends at a remembered folder passes through
// the very folders found sound above it (burrow/folders.cpp says why); a failed look is no.
inline bool still_the_folder(std::string_view path, const FolderIdentity& remembered, int fd = -1) {
    FolderIdentity now;
    return identity_without_links(path, now, fd) && remembered.same(now);
}

inline constexpr int PRIVATE_FILE = 0600;
inline constexpr int PRIVATE_DIR = 0700;

}  // namespace norvo::local_store
