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

inline constexpr int PRIVATE_FILE = 0600;
inline constexpr int PRIVATE_DIR = 0700;

}  // namespace norvo::local_store
