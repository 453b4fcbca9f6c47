#include "prog/tessaly/progress.h"

#include <cstdio>

#include "prog/tessaly/terminal_text.h"

namespace toolkit {

Progress::Progress(std::string what, std::uint64_t total)
    : what_(std::move(what)), total_(total), active_(is_terminal(stderr)) {}

Progress::~Progress() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
}

void Progress::update(std::uint64_t done) {
    if (!active_) return;
    auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r%s %llu/%llu", what_.c_str(), static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_));
    std::fflush(stderr);
}

} // namespace toolkit
