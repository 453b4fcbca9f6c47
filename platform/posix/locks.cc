// Byte-range locks with DOS semantics.
//
// The system's locks are open-file-description locks: they belong to the
// open file, not to the process, so closing some other descriptor of the
// same file keeps them, and two opens of one file in this process exclude
// each other. Classic fcntl record locks would be dropped by any close of
// the file anywhere in the process and never conflict within it.
//
// DOS also refuses a second lock of a locked range from the very handle that
// holds it, and the stores rely on that (an inner lock attempt must fail so
// that the outer lock stays). The system would grant it, so this process
// keeps a table of the ranges it holds, by file identity, and refuses an
// overlap before asking the system.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/posix/internal.h"

namespace tessaly::platform {
namespace {

struct HeldRange {
    dev_t device;
    ino_t inode;
    File holder;
    std::uint64_t start;
    std::uint64_t end; // one past the last byte
};

std::vector<HeldRange> &held_ranges() {
    static std::vector<HeldRange> ranges;
    return ranges;
}

bool system_lock(File f, short type, std::uint32_t offset, std::uint32_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0; // required for open-file-description locks
    int rc;
    do rc = fcntl(static_cast<int>(f), F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// An exclusive lock needs a description open for writing; one opened only
// for reading can hold just a shared lock, which still keeps writers out.
short lock_type_for(File f) {
    int fl = fcntl(static_cast<int>(f), F_GETFL);
    return (fl >= 0 && (fl & O_ACCMODE) == O_RDONLY) ? F_RDLCK : F_WRLCK;
}

} // namespace

int lock_region(File f, std::uint32_t offset, std::uint32_t length) {
    if (f < 0 || f > INT_MAX || length == 0) return -1;
    if (posix::fault_due(FaultKind::kLock)) return -1;
    struct stat st;
    if (fstat(static_cast<int>(f), &st) != 0) return -1;
    const std::uint64_t start = offset;
    const std::uint64_t end = start + length;

    std::vector<HeldRange> &ranges = held_ranges();
    for (const HeldRange &r : ranges)
        if (r.device == st.st_dev && r.inode == st.st_ino && start < r.end && r.start < end) return -1;

    if (!system_lock(f, lock_type_for(f), offset, length)) return -1;
    try {
        ranges.push_back({st.st_dev, st.st_ino, f, start, end});
    } catch (const std::bad_alloc &) {
        system_lock(f, F_UNLCK, offset, length);
        return -1;
    }
    return 0;
}

int unlock_region(File f, std::uint32_t offset, std::uint32_t length) {
    // As on DOS, only a range locked exactly so, through this handle, can
    // be unlocked.
    std::vector<HeldRange> &ranges = held_ranges();
    const std::uint64_t start = offset;
    const std::uint64_t end = start + length;
    auto it = std::find_if(ranges.begin(), ranges.end(), [&](const HeldRange &r) {
        return r.holder == f && r.start == start && r.end == end;
    });
    if (it == ranges.end()) return -1;
    ranges.erase(it);
    return system_lock(f, F_UNLCK, offset, length) ? 0 : -1;
}

long lock_holder(File f, std::uint32_t offset, std::uint32_t length) {
    if (f < 0 || f > INT_MAX || length == 0) return -1;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    if (fcntl(static_cast<int>(f), F_OFD_GETLK, &fl) != 0) return -1;
    if (fl.l_type == F_UNLCK) return 0;
    return fl.l_pid > 0 ? static_cast<long>(fl.l_pid) : -1;
}

namespace posix {

void forget_locks(File f) {
    std::vector<HeldRange> &ranges = held_ranges();
    std::erase_if(ranges, [f](const HeldRange &r) { return r.holder == f; });
}

} // namespace posix
} // namespace tessaly::platform
