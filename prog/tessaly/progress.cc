/*
 * Redraws one line in place: update() starts its output with a carriage return, and the destructor
 * erases the line only if something was drawn.
 */
#include "prog/tessaly/progress.h"

#include <cstdio>

#include "prog/tessaly/terminal_text.h"

namespace toolkit {

Progress::Progress(std::string what, std::uint64_t total, Shape shape)
    : what_(std::move(what)), total_(total), shape_(shape), active_(is_terminal(stderr)) {}

Progress::~Progress() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
}

void Progress::update(std::uint64_t done) {
    if (!active_) return;
    if (shape_ == Shape::percent) {
        // Nothing is drawn while the total is 0, which also guards the division below.
        if (total_ == 0) return;
        const int percent = static_cast<int>(done * 100 / total_);
        if (percent == last_percent_) return;
        last_percent_ = percent;
        std::fprintf(stderr, "\r%s: %3d%%", what_.c_str(), percent);
    } else {
        auto now = std::chrono::steady_clock::now();
        // Calls too close to the last drawing are dropped, so the final count may never appear.
        if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        std::fprintf(stderr, "\r%s %llu/%llu", what_.c_str(), static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total_));
    }
    shown_ = true;
    std::fflush(stderr);
}

} // namespace toolkit
