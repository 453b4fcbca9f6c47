// The clock, and what this system offers without asking it.
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace tessaly::platform {
namespace {

bool clock_pinned = false;
std::tm pinned_time{};

} // namespace

bool is_root_path(const char *path) { return path != nullptr && std::strcmp(path, "/") == 0; }

int sharing_present() { return 1; } // byte-range locks are always available

void local_time(std::tm *out) {
    if (out == nullptr) return;
    if (clock_pinned) {
        *out = pinned_time;
        return;
    }
    std::time_t now = std::time(nullptr);
    if (localtime_r(&now, out) == nullptr) *out = std::tm{};
}

void pin_clock(const std::tm *fixed) {
    clock_pinned = fixed != nullptr;
    if (fixed != nullptr) pinned_time = *fixed;
}

} // namespace tessaly::platform
