// The deletions of one directory that run beside the caller
// (start_delete_in): one at a time, on a thread made when first needed and
// ended with the object. Handing an unlink to the thread and learning that
// it returned costs two wake-ups (tens of microseconds on a busy machine);
// that pays only where unlinks wait for the device far longer (a busy
// machine makes the wake-ups slower still). So each runs at once in the
// caller's thread while the unlinks themselves, as timed, take less than
// kSlowUnlink on average, and on the thread while they take more, until
// they fall below kFastUnlink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessaly::platform::posix {

class BackgroundDelete {
public:
    static constexpr std::chrono::microseconds kSlowUnlink{150};
    static constexpr std::chrono::microseconds kFastUnlink{100};

    // remove(name) deletes an entry of the directory, giving 0 or -1.
    explicit BackgroundDelete(std::function<int(const char *)> remove);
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
    // False in a child made by fork: it has none of the parent's threads,
    // and the lock and condition copied from the parent may be in any
    // state, so the object is neither used nor destroyed there.
    bool made_here() const;

private:
    void work();
    bool ensure_thread();
    // Takes the time of one deletion into the average, and decides where
    // the next one runs.
    void timed(std::chrono::steady_clock::duration taken);

    std::function<int(const char *)> remove_;
    bool on_thread_ = false;
    bool thread_failed_ = false;
    std::chrono::steady_clock::duration average_{};
    std::chrono::steady_clock::duration taken_{}; // by the last unlink on the thread
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    bool pending_ = false; // a deletion handed over, not yet returned
    bool handed_over_ = false; // the one started last went to the thread
    bool stopping_ = false;
    int result_ = 0;
    std::thread thread_;
    long owner_; // the process that made it
};

} // namespace tessaly::platform::posix
