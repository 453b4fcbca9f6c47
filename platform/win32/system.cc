// The clock, and what this system offers without asking it.
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/common/ascii.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"

namespace tessaly::platform {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

} // namespace

// Drive roots ("C:\", "C:/", "C:") and the root of the current drive ("\" or
// "/"), each with or without the separator the caller appended.
bool is_root_path(const char *path) {
    if (path == nullptr || *path == '\0') return false;
    std::size_t length = std::strlen(path);
    if (path[length - 1] == kPathSeparator) --length;
    if (length == 0) return true;
    if (length == 1) return is_separator(path[0]);
    if (!ascii::is_letter(path[0]) || path[1] != ':') return false;
    return length == 2 || (length == 3 && is_separator(path[2]));
}

bool sharing_present() { return true; } // byte-range locks are always available

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void local_time(std::tm *out) {
    if (out == nullptr) return;
    if (pinned_time(out)) return;
    const std::time_t now = std::time(nullptr);
    if (localtime_s(out, &now) != 0) *out = std::tm{};
}

// The moment the system started, in seconds: now less the time since boot.
// Two processes of one boot agree on it to within a second or two.
void boot_id(std::uint8_t out[kBootIdSize]) {
    std::memset(out, 0, kBootIdSize);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    const std::uint64_t boot = ticks / 10000000u - GetTickCount64() / 1000u;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(boot >> (8 * i));
}

bool same_boot(const std::uint8_t a[kBootIdSize], const std::uint8_t b[kBootIdSize]) {
    std::uint64_t x = 0, y = 0;
    for (int i = 0; i < 8; ++i) {
        x |= std::uint64_t{a[i]} << (8 * i);
        y |= std::uint64_t{b[i]} << (8 * i);
    }
    return (x > y ? x - y : y - x) <= 5;
}

} // namespace tessaly::platform
