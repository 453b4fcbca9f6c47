/*
 * Draws a percentage on standard error and redraws it only when the whole number changes, so
 * frequent calls print little. The destructor blanks the line if one was drawn.
 */
#include "prog/tessaly/maint/progress.h"

#include <cstdio>

#include "platform/platform.h"

namespace tessaly::maint {

Progress::Progress(const char *what) : what_(what), enabled_(platform::stderr_is_terminal()) {}

Progress::~Progress() {
    if (printed_) std::fprintf(stderr, "\r%*s\r", 40, "");
}

void Progress::update(std::uint64_t done, std::uint64_t total) {
    if (!enabled_ || total == 0) return;
    // Rounded down: 199 of 200 gives 99, and 100 appears only when done reaches total.
    int percent = static_cast<int>(done * 100 / total);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    printed_ = true;
    std::fprintf(stderr, "\r%s: %3d%%", what_, percent);
    std::fflush(stderr);
}

} // namespace tessaly::maint
