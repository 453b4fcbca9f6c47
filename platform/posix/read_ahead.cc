// Read-ahead on POSIX: a thread opens each file ahead of the reader and
// asks the kernel to start reading its pages (posix_fadvise WILLNEED),
// which returns without waiting for the disk. Where the system can tell
// whether a file's first page is in memory already (Linux: a read that
// refuses to wait), files found there are not advised, and after each one
// found the helper looks at fewer of the next ones: a warm cache, or a file
// system in memory, then costs the helper a few hundred look-ups, not one
// per file.
#include "platform/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/common/ascii.h"

namespace tessaly::platform {

struct ReadAhead {
    int directory = -1;
    std::vector<std::string> names;
    std::size_t window = 0;
    std::atomic<std::size_t> reached{0};
    std::atomic<bool> stopping{false};
    std::thread helper;
};

namespace {

// How long the helper sleeps when it is a window ahead of the reader: long
// enough to cost nothing, short against the time the reader takes for a
// window of files from the disk.
constexpr std::chrono::microseconds kPause{500};

// At most this many files are passed over after files found in memory.
constexpr std::size_t kLongestStride = 64;

// True when the first page of the plain file fd is in memory (a read of
// one byte that may not wait for the disk succeeds); false when it is not
// or the system cannot tell.
bool first_page_cached(int fd) {
#ifdef RWF_NOWAIT
    char byte;
    iovec one{&byte, 1};
    return preadv2(fd, &one, 1, 0, RWF_NOWAIT) >= 0;
#else
    (void)fd;
    return false;
#endif
}

int open_for_advice(int directory, const std::string &name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(directory, name.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    std::string upper = name;
    for (char &c : upper) c = ascii::to_upper(c);
    return upper == name ? -1 : openat(directory, upper.c_str(), kFlags);
}

// True when the directory's files live in memory (tmpfs, ramfs): there is
// nothing to read ahead.
bool in_memory(int directory) {
#if defined(__linux__)
    struct statfs fs;
    return fstatfs(directory, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
#else
    (void)directory;
    return false;
#endif
}

void run(ReadAhead *r) {
    std::size_t stride = 1;
    for (std::size_t i = 0; i < r->names.size(); i += stride) {
        while (i > r->reached.load(std::memory_order_relaxed) + r->window) {
            if (r->stopping.load(std::memory_order_relaxed)) return;
            std::this_thread::sleep_for(kPause);
        }
        if (r->stopping.load(std::memory_order_relaxed)) return;
        const int fd = open_for_advice(r->directory, r->names[i]);
        if (fd < 0) continue;
        // Nothing but a plain file is read from, not even a byte: a FIFO
        // under the name keeps what another program wrote into it.
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        if (first_page_cached(fd)) {
            stride = stride * 2 > kLongestStride ? kLongestStride : stride * 2;
        } else {
            stride = 1;
            posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        }
        close(fd);
    }
}

} // namespace

ReadAhead *start_read_ahead(const char *directory, std::vector<std::string> names, std::size_t window) {
    if (directory == nullptr || names.empty()) return nullptr;
    auto *r = new (std::nothrow) ReadAhead{};
    if (r == nullptr) return nullptr;
    r->directory = open(*directory == '\0' ? "." : directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r->directory < 0 || in_memory(r->directory)) {
        if (r->directory >= 0) close(r->directory);
        delete r;
        return nullptr;
    }
    r->names = std::move(names);
    r->window = window;
    try {
        r->helper = std::thread(run, r);
    } catch (const std::system_error &) {
        close(r->directory);
        delete r;
        return nullptr;
    }
    return r;
}

void read_ahead_reached(ReadAhead *r, std::size_t index) {
    if (r != nullptr) r->reached.store(index, std::memory_order_relaxed);
}

void stop_read_ahead(ReadAhead *r) {
    if (r == nullptr) return;
    r->stopping.store(true, std::memory_order_relaxed);
    r->helper.join();
    close(r->directory);
    delete r;
}

} // namespace tessaly::platform
