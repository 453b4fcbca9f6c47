#include "fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc_hooks.h"
#include "tessaly/tessaly.h"

namespace fuzzing {

void check_failed(const char *file, int line, const char *condition, const char *format, ...) {
    std::fprintf(stderr, "%s:%d: broken: %s: ", file, line, condition);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

std::string Input::take(std::size_t n) {
    // With 3 bytes left, take(5) returns those 3; without the clamp size_ would wrap to a huge
    // value.
    if (n > size_) n = size_;
    std::string s(reinterpret_cast<const char *>(data_), n);
    data_ += n;
    size_ -= n;
    return s;
}

std::string Input::until(const std::string &separator) {
    const std::string all(reinterpret_cast<const char *>(data_), size_);
    const std::size_t at = all.find(separator);
    if (at == std::string::npos) return rest();
    std::string front = take(at);
    take(separator.size());
    return front;
}

void check_relative_walk(AreaHandle *area, std::uint32_t most) {
    const AreaOperations *ops = area->operations;
    for (std::uint32_t direction : {NUM_NEXT, NUM_PREVIOUS}) {
        std::uint32_t last = area->current_msg;
        const std::uint32_t bound = direction == NUM_NEXT ? most : last;
        for (std::uint32_t steps = 0;; ++steps) {
            FUZZ_CHECK(steps <= bound, "a relative walk does not end");
            MessageHandle *msg = ops->open_msg(area, MODE_READ, direction);
            if (msg == nullptr) break;
            const std::uint32_t now = area->current_msg;
            ops->close_msg(msg);
            FUZZ_CHECK(direction == NUM_NEXT ? now > last : now < last, "a relative step from %u went to %u", last,
                       now);
            last = now;
        }
    }
}

void start_library() { testing_support::start_counting_library(); }
long library_blocks() { return testing_support::alloc_stats().outstanding; }
void stop_library() { close_api(); }

void silence_stdout() {
    // The flag outlives a single input, so stdout is reopened once per process.
    static bool done = false;
    if (!done && std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    done = true;
}

} // namespace fuzzing
