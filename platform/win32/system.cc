// The clock, and what this system offers without asking it.
#include <cstring>
#include <ctime>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"

namespace tessaly::platform {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

// Drive roots ("C:\", "C:/", "C:") and the root of the current drive ("\" or
// "/"), each with or without the separator the caller appended.
bool is_root_path(const char *path) {
    if (path == nullptr || *path == '\0') return false;
    std::size_t length = std::strlen(path);
    if (path[length - 1] == kPathSeparator) --length;
    if (length == 0) return true;
    if (length == 1) return is_separator(path[0]);
    if (!is_letter(path[0]) || path[1] != ':') return false;
    return length == 2 || (length == 3 && is_separator(path[2]));
}

int sharing_present() { return 1; } // byte-range locks are always available

void local_time(std::tm *out) {
    if (out == nullptr) return;
    if (pinned_time(out)) return;
    const std::time_t now = std::time(nullptr);
    if (localtime_s(out, &now) != 0) *out = std::tm{};
}

} // namespace tessaly::platform
