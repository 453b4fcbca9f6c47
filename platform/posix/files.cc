// Files: open, read, write, seek, close, and the directory entries they live
// in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "platform/common/exact_io.h"
#include "platform/posix/internal.h"

// Every offset below 4 GiB must reach the system: on a 32-bit build the
// project compiles with _FILE_OFFSET_BITS=64 (CMakeLists.txt).
static_assert(sizeof(off_t) >= 8, "file offsets must be 64-bit");

namespace tessaly::platform {
namespace {

bool valid(File f) { return f >= 0 && f <= INT_MAX; }
int fd_of(File f) { return static_cast<int>(f); }

// Opens a plain file, never through a symbolic link as the last part of the
// path: -1 for anything else (a link, a directory, a FIFO, a device), with
// errno set. Truncation waits until the file is known to be a plain file
// with no other name, so that it never empties a file reached by a hard
// link; kSoleName refuses such a file for every use.
int open_plain(const char *path, unsigned flags) {
    int fd;
    do fd = open(path, (posix::open_flags(flags) & ~O_TRUNC) | O_NOFOLLOW, 0666);
    while (fd < 0 && errno == EINTR);
    struct stat st;
    fd = posix::plain_or_close(fd, posix::open_flags(flags), &st);
    if (fd < 0 || (flags & (kSoleName | kTruncate)) == 0) return fd;
    if (st.st_nlink != 1) {
        close(fd);
        errno = EMLINK;
        return -1;
    }
    if ((flags & kTruncate) != 0) {
        int rc;
        do rc = ftruncate(fd, 0);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

} // namespace

File open_file(const char *path, unsigned flags) {
    if (path == nullptr || *path == '\0') return kNoFile;
    if (posix::fault_due(FaultKind::kOpen)) return kNoFile;
    // The name as given first: then the usual open costs no look-up. Not
    // when creating, which must find a file of the name in another case
    // before it makes one.
    if ((flags & kCreate) == 0) {
        const int fd = open_plain(path, flags);
        if (fd >= 0) return fd;
        if (errno != ENOENT) return kNoFile;
    }
    try {
        // When the name exists in another case, that file is opened (and
        // truncated), so no second file appears beside it.
        const posix::ResolvedPath target = posix::resolve_path(path);
        const int fd = open_plain(target.path.c_str(), flags);
        return fd < 0 ? kNoFile : fd;
    } catch (const std::bad_alloc &) {
        return kNoFile;
    }
}

int link_count(File f) {
    if (!valid(f)) return -1;
    struct stat st;
    if (fstat(fd_of(f), &st) != 0) return -1;
    return st.st_nlink > INT_MAX ? INT_MAX : static_cast<int>(st.st_nlink);
}

void close_file(File f) {
    if (!valid(f)) return;
    posix::forget_locks(f);
    close(fd_of(f)); // not retried on EINTR: the descriptor is gone either way
}

std::int32_t read_file(File f, void *buffer, std::uint16_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0)) return -1;
    if (posix::fault_due(FaultKind::kRead)) return -1;
    auto *p = static_cast<char *>(buffer);
    std::uint16_t done = 0;
    while (done < count) {
        const std::uint16_t wanted = static_cast<std::uint16_t>(count - done);
        ssize_t n = read(fd_of(f), p + done, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done = static_cast<std::uint16_t>(done + n);
        // Only plain files are opened, and a plain file gives less than was
        // asked for only at its end: no further call is needed to learn that.
        if (n < wanted) break;
    }
    return done;
}

std::int32_t write_file(File f, const void *buffer, std::uint16_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0)) return -1;
    if (posix::fault_due(FaultKind::kCrash)) _exit(kCrashExitStatus);
    if (posix::fault_due(FaultKind::kWrite)) return -1;
    const auto *p = static_cast<const char *>(buffer);
    std::uint16_t done = 0;
    while (done < count) {
        ssize_t n = write(fd_of(f), p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return -1;
        done = static_cast<std::uint16_t>(done + n);
    }
    return done;
}

namespace {

// A positioned range the 32-bit positions of the formats can address, in
// counts the calls can return.
bool addressable(std::uint32_t offset, std::uint32_t count) { return addressable_range(offset, count); }

} // namespace

std::int32_t read_at(File f, std::uint32_t offset, void *buffer, std::uint32_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0) || !addressable(offset, count)) return -1;
    if (posix::fault_due(FaultKind::kRead)) return -1;
    auto *p = static_cast<char *>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        const std::uint32_t wanted = count - done;
        const ssize_t n = pread(fd_of(f), p + done, wanted, static_cast<off_t>(std::uint64_t{offset} + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::uint32_t>(n);
        if (static_cast<std::uint32_t>(n) < wanted) break; // the end of a plain file
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t write_at(File f, std::uint32_t offset, const void *buffer, std::uint32_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0) || !addressable(offset, count)) return -1;
    if (posix::fault_due(FaultKind::kCrash)) _exit(kCrashExitStatus);
    if (posix::fault_due(FaultKind::kWrite)) return -1;
    const auto *p = static_cast<const char *>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        const ssize_t n = pwrite(fd_of(f), p + done, count - done, static_cast<off_t>(std::uint64_t{offset} + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return -1;
        done += static_cast<std::uint32_t>(n);
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t write_pieces_at(File f, std::uint32_t offset, const Piece *pieces, int count) {
    constexpr int kMostPieces = 8;
    if (!valid(f) || count < 0 || count > kMostPieces || (pieces == nullptr && count != 0)) return -1;
    iovec vectors[kMostPieces];
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].bytes == nullptr && pieces[i].count != 0) return -1;
        vectors[i] = iovec{const_cast<void *>(pieces[i].bytes), pieces[i].count};
        total += pieces[i].count;
    }
    if (!addressable_range(offset, total)) return -1;
    if (posix::fault_due(FaultKind::kWrite)) return -1;
    iovec *next = vectors;
    int left = count;
    std::uint64_t done = 0;
    while (done < total) {
        const ssize_t n = pwritev(fd_of(f), next, left, static_cast<off_t>(std::uint64_t{offset} + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return -1;
        done += static_cast<std::uint64_t>(n);
        // A short write: step past what went out and go on with the rest.
        auto moved = static_cast<std::size_t>(n);
        for (; left > 0 && moved >= next->iov_len; --left, ++next) moved -= next->iov_len;
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + moved;
            next->iov_len -= moved;
        }
    }
    return static_cast<std::int32_t>(total);
}

std::int32_t seek_file(File f, std::int32_t offset, Whence whence) {
    if (!valid(f)) return -1;
    if (posix::fault_due(FaultKind::kSeek)) return -1;
    // The target is worked out first, so that a position a 32-bit offset
    // cannot express is refused without moving the file.
    std::int64_t base = 0;
    if (whence == Whence::kCurrent) {
        off_t now = lseek(fd_of(f), 0, SEEK_CUR);
        if (now < 0) return -1;
        base = now;
    } else if (whence == Whence::kEnd) {
        struct stat st;
        if (fstat(fd_of(f), &st) != 0) return -1;
        base = st.st_size;
    }
    std::int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return -1;
    if (lseek(fd_of(f), static_cast<off_t>(target), SEEK_SET) < 0) return -1;
    return static_cast<std::int32_t>(target);
}

std::int32_t tell_file(File f) {
    if (!valid(f)) return -1;
    off_t now = lseek(fd_of(f), 0, SEEK_CUR);
    if (now < 0 || now > INT32_MAX) return -1;
    return static_cast<std::int32_t>(now);
}

// On DOS the size of a file written through one handle reaches its directory
// entry, where other processes read it, only when a handle is closed; the
// stores call this after writing a header or an index for that. Here every
// process sees the current size at once, so there is nothing to do. It
// deliberately neither closes a duplicate (that would gain nothing) nor
// calls fsync: one disk flush per header write would turn a purge of a
// thousand messages into seconds of waiting.
void flush_file(File) {}

std::int64_t file_length(File f) {
    if (!valid(f)) return -1;
    struct stat st;
    if (fstat(fd_of(f), &st) != 0) return -1;
    return st.st_size;
}

int sync_file(File f) {
    if (!valid(f)) return -1;
    int rc;
    do rc = fsync(fd_of(f));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int set_file_length(File f, std::uint32_t length) {
    if (!valid(f)) return -1;
    if (posix::fault_due(FaultKind::kCrash)) _exit(kCrashExitStatus);
    if (posix::fault_due(FaultKind::kWrite)) return -1;
    int rc;
    do rc = ftruncate(fd_of(f), static_cast<off_t>(length));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int make_directory(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    try {
        // An entry whose name differs only in case already is this one.
        const posix::ResolvedPath target = posix::resolve_path(path);
        if (target.exists) {
            errno = EEXIST; // as mkdir says it
            return -1;
        }
        return mkdir(target.path.c_str(), 0777) == 0 ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int delete_file(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    // The usual case, a plain file under the name as given, needs no look-up.
    struct stat exact;
    if (lstat(path, &exact) == 0 && S_ISREG(exact.st_mode)) return unlink(path) == 0 ? 0 : -1;
    try {
        const posix::ResolvedPath target = posix::resolve_path(path);
        struct stat st;
        if (!target.exists || lstat(target.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        return unlink(target.path.c_str()) == 0 ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

namespace posix {

int open_flags(unsigned flags) {
    int access = O_RDONLY;
    if ((flags & kReadWrite) == kReadWrite) access = O_RDWR;
    else if ((flags & kWrite) != 0) access = O_WRONLY;
    // O_NONBLOCK keeps an open of a FIFO that happens to carry a message
    // file's name from hanging; it changes nothing for regular files.
    int oflags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if ((flags & kCreate) != 0) oflags |= O_CREAT;
    if ((flags & kTruncate) != 0) oflags |= O_TRUNC;
    return oflags;
}

int plain_or_close(int fd, int oflags, struct stat *st) {
    if (fd < 0) return -1;
    struct stat own;
    if (st == nullptr) st = &own;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    // Opened without waiting (a FIFO would have blocked the open); a plain
    // file is used the ordinary way from here on. Of the flags F_SETFL
    // sets, the open gave only O_NONBLOCK. Linux ignores that flag for the
    // reads of a plain file (open(2)), so a file opened for reading only
    // keeps it and costs no further call.
#if defined(__linux__)
    if ((oflags & O_ACCMODE) == O_RDONLY) return fd;
#else
    (void)oflags;
#endif
    if (fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace posix
} // namespace tessaly::platform
