/*
 * Repeats an attempt at a lock until it succeeds, the patience runs out or the refusal turns out
 * to have another cause than a busy lock. The patience is one value for the whole process, read by
 * the wait and again by the failure text. That text also depends on lib_error as the last refusal
 * left it.
 */
#include "prog/tessaly/lock_wait.h"

#include <thread>

#include "prog/tessaly/area_arg.h"
#include "tessaly/maintenance.hpp"

namespace toolkit {

namespace {

std::chrono::milliseconds patience{std::chrono::seconds(kDefaultLockWaitSeconds)};
constexpr std::chrono::milliseconds kRetry{20};

std::string seconds_text(std::chrono::milliseconds d) {
    // Whole seconds, cut down: 1500 ms reads as "1 second".
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

} // namespace

void set_lock_wait(std::chrono::milliseconds p) { patience = p; }
std::chrono::milliseconds lock_wait() { return patience; }

bool wait_while_busy(const std::function<bool()> &attempt, const std::function<bool()> &busy) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + patience;
    for (;;) {
        // Tried before the clock is read, so a patience of 0 still asks once.
        if (attempt()) return true;
        const auto now = Clock::now();
        if (now >= give_up || !busy()) return false;
        // The last sleep is cut to what is left: with 5 ms to go it asks for 5, not 20, and one
        // more attempt follows.
        std::this_thread::sleep_for(std::min<Clock::duration>(kRetry, give_up - now));
    }
}

bool lock_waiting(tessaly::Area &area) {
    return wait_while_busy(
        [&area] {
            // Cleared before each try, or an error from an earlier call would pass for the cause
            // of this refusal and end the wait.
            lib_error = LIB_OK;
            return area.try_lock();
        },
        [] { return lib_error == LIB_OK; });
}

bool base_locked_elsewhere(const std::string &path) { return tessaly::lock_holder(path) != 0; }

std::string lock_failure(const std::string &path) {
    std::string text = lock_refusal(path);
    if (lib_error != LIB_OK) return text;
    text += patience.count() == 0 ? " (not waited for: --wait 0)" : " (waited " + seconds_text(patience) + ")";
    const std::int64_t holder = tessaly::lock_holder(path);
    if (holder > 0) return text + "; process " + std::to_string(holder) + " holds the lock";
    return text + "; the system does not say which process holds the lock";
}

} // namespace toolkit
