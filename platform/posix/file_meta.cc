// Which file a handle is, what a name holds, and the calls that make, move
// and sync directory entries without following links or replacing anything.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/internal.h"

namespace tessaly::platform {
namespace {

std::string parent_of(const std::string &path) {
    const std::size_t at = path.find_last_of('/');
    if (at == std::string::npos) return ".";
    return at == 0 ? "/" : path.substr(0, at);
}

} // namespace

int file_identity(File f, FileIdentity *out) {
    struct stat st;
    if (f < 0 || fstat(static_cast<int>(f), &st) != 0) return -1;
    out->device = static_cast<std::uint64_t>(st.st_dev);
    out->index = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

bool names_file(const char *path, File f) {
    struct stat a, b;
    return f >= 0 && fstat(static_cast<int>(f), &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

EntryKind entry_kind(const char *path, std::int64_t *length) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? EntryKind::kMissing : EntryKind::kUnknown;
    if (!S_ISREG(st.st_mode)) return EntryKind::kOther;
    if (length != nullptr) *length = static_cast<std::int64_t>(st.st_size);
    return EntryKind::kPlainFile;
}

File create_file_like(const char *path, File like) {
    if (posix::fault_due(FaultKind::kOpen)) return kNoFile;
    struct stat st;
    if (like < 0 || fstat(static_cast<int>(like), &st) != 0) return kNoFile;
    int fd;
    do fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    // Root gives the file the owner and group of the other; anyone else
    // keeps the owner and gets the group where a member of it.
    bool ok = true;
    if (geteuid() == 0)
        ok = fchown(fd, st.st_uid, st.st_gid) == 0;
    else if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Not a member of that group: the file keeps the caller's.
    }
    ok = ok && fchmod(fd, st.st_mode & 0777) == 0;
    if (!ok) {
        unlink(path);
        close(fd);
        return kNoFile;
    }
    return fd;
}

int rename_no_replace(const char *from, const char *to) {
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return 1;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // A file system without the flag: a second name, then the first one
    // dropped (link makes a name for a symbolic link itself, never its target).
    if (link(from, to) != 0) return errno == EEXIST ? 1 : -1;
    if (unlink(from) != 0) {
        unlink(to);
        return -1;
    }
    return 0;
}

int sync_entry(const char *path) {
    try {
        int fd;
        do fd = open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return -1;
        const int synced = fsync(fd);
        close(fd);
        return synced == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

} // namespace tessaly::platform
