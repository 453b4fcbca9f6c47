#include "platform/posix/background_delete.h"

#include <system_error>
#include <utility>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "platform/common/test_hooks.h"

namespace tessaly::platform::posix {
namespace {

// False for a file system in memory, where an unlink returns at once.
bool deletions_wait(int directory_fd) {
#if defined(__linux__)
    struct statfs fs;
    if (fstatfs(directory_fd, &fs) != 0) return false;
    return fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
#else
    (void)directory_fd;
    return true;
#endif
}

} // namespace

BackgroundDelete::BackgroundDelete(int directory_fd, std::function<int(const char *)> remove)
    : remove_(std::move(remove)), on_thread_(background_deletes_forced() || deletions_wait(directory_fd)) {}

BackgroundDelete::~BackgroundDelete() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool BackgroundDelete::ensure_thread() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] { work(); });
        return true;
    } catch (const std::system_error &) {
        on_thread_ = false; // no thread to be had: each runs at once
        return false;
    }
}

void BackgroundDelete::start(const char *name) {
    if (name == nullptr || !on_thread_ || !ensure_thread()) {
        result_ = name == nullptr ? -1 : remove_(name);
        return;
    }
    try {
        const std::lock_guard<std::mutex> hold(mutex_);
        name_ = name;
        pending_ = true;
    } catch (const std::bad_alloc &) {
        result_ = remove_(name); // the name not copied: run here instead
        return;
    }
    changed_.notify_all();
}

bool BackgroundDelete::done() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return !pending_;
}

int BackgroundDelete::finish() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return !pending_; });
    return result_;
}

void BackgroundDelete::work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        changed_.wait(hold, [this] { return pending_ || stopping_; });
        if (pending_) {
            const std::string name = std::move(name_);
            hold.unlock();
            const int result = remove_(name.c_str());
            hold.lock();
            result_ = result;
            pending_ = false;
            changed_.notify_all();
        } else {
            return; // stopping, with nothing handed over
        }
    }
}

} // namespace tessaly::platform::posix
