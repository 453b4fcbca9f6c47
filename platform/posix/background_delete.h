// The deletions of one directory that run beside the caller
// (start_delete_in): one at a time, on a thread made at the first one and
// ended with the object. Where the file system keeps its files in memory
// (tmpfs, ramfs) an unlink costs less than handing it over, and each runs
// at once in the caller's thread instead.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessaly::platform::posix {

class BackgroundDelete {
public:
    // remove(name) deletes the entry name of the directory open as
    // directory_fd, giving 0 or -1.
    BackgroundDelete(int directory_fd, std::function<int(const char *)> remove);
    ~BackgroundDelete();
    BackgroundDelete(const BackgroundDelete &) = delete;
    BackgroundDelete &operator=(const BackgroundDelete &) = delete;

    // Begins the deletion of name; null: one already refused (result -1).
    // The one begun before must have been finished.
    void start(const char *name);
    // True once the deletion begun last has returned.
    bool done();
    // Waits for it; its result.
    int finish();

private:
    void work();
    bool ensure_thread();

    std::function<int(const char *)> remove_;
    bool on_thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    bool pending_ = false; // a deletion handed over, not yet returned
    bool stopping_ = false;
    int result_ = 0;
    std::thread thread_;
};

} // namespace tessaly::platform::posix
