// The clock, and what this system offers without asking it.
#include <cstring>
#include <ctime>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"

namespace tessaly::platform {

bool is_root_path(const char *path) { return path != nullptr && std::strcmp(path, "/") == 0; }

int sharing_present() { return 1; } // byte-range locks are always available

void local_time(std::tm *out) {
    if (out == nullptr) return;
    if (pinned_time(out)) return;
    std::time_t now = std::time(nullptr);
    if (localtime_r(&now, out) == nullptr) *out = std::tm{};
}

} // namespace tessaly::platform
