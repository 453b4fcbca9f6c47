/*
 * Runs a supplied removal function either at once or on a single worker thread, whichever the
 * measured times favour. start hands a name over through name_ and pending_; work takes it,
 * removes the entry with the mutex released and stores the result, and finish collects that. The
 * average and the choice of thread belong to the caller's side alone: the worker only leaves its
 * time in taken_, which finish feeds to timed.
 */
#include "platform/posix/background_delete.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/common/test_hooks.h"

namespace tessaly::platform::posix {

BackgroundDelete::BackgroundDelete(std::function<int(const char *)> remove)
    : remove_(std::move(remove)), owner_(getpid()) {}

// From an average of zero, one unlink of 1600 microseconds gives 200, so the next goes to the
// thread; between 100 and 150 the choice stays as it was.
void BackgroundDelete::timed(std::chrono::steady_clock::duration taken) {
    // An average over the last eight or so.
    average_ += (taken - average_) / 8;
    if (on_thread_ && average_ < kFastUnlink) on_thread_ = false;
    else if (!on_thread_ && average_ > kSlowUnlink && !thread_failed_) on_thread_ = true;
}

bool BackgroundDelete::made_here() const { return owner_ == getpid(); }

BackgroundDelete::~BackgroundDelete() {
    if (!thread_.joinable()) return;
    {
        // Set under the mutex, or the worker could miss it between testing its condition and going
        // to sleep, and join would wait forever.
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
        thread_failed_ = true; // no thread to be had: each runs at once
        on_thread_ = false;
        return false;
    }
}

void BackgroundDelete::start(const char *name) {
    bool beside = (on_thread_ || background_deletes_forced()) && name != nullptr && ensure_thread();
    if (beside) {
        try {
            const std::lock_guard<std::mutex> hold(mutex_);
            // The copy may throw, so it comes before pending_ is set: the worker then never sees a
            // half-made request.
            name_ = name;
            pending_ = true;
            handed_over_ = true;
        } catch (const std::bad_alloc &) {
            beside = false; // the name not copied: run here instead
        }
    }
    if (!beside) {
        if (name == nullptr) {
            result_ = -1;
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        result_ = remove_(name);
        timed(std::chrono::steady_clock::now() - started);
        return;
    }
    changed_.notify_all();
}

bool BackgroundDelete::done() {
    if (background_deletes_forced()) return false;
    const std::lock_guard<std::mutex> hold(mutex_);
    return !pending_;
}

int BackgroundDelete::finish() {
    std::unique_lock<std::mutex> hold(mutex_);
    // handed_over_ outlasts pending_, so a deletion that has already returned is still timed, and
    // only once.
    if (!pending_ && !handed_over_) return result_; // ran at once, timed then
    changed_.wait(hold, [this] { return !pending_; });
    handed_over_ = false;
    timed(taken_);
    return result_;
}

void BackgroundDelete::work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        changed_.wait(hold, [this] { return pending_ || stopping_; });
        // Tested before stopping_, so a deletion handed over just before destruction still runs.
        if (pending_) {
            const std::string name = std::move(name_);
            hold.unlock();
            const auto started = std::chrono::steady_clock::now();
            const int result = remove_(name.c_str());
            const auto taken = std::chrono::steady_clock::now() - started;
            hold.lock();
            result_ = result;
            taken_ = taken;
            pending_ = false;
            changed_.notify_all();
        } else {
            return; // stopping, with nothing handed over
        }
    }
}

} // namespace tessaly::platform::posix
