// The clock, and what this system offers without asking it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"

namespace tessaly::platform {

bool is_root_path(const char *path) { return path != nullptr && std::strcmp(path, "/") == 0; }

bool sharing_present() { return true; } // byte-range locks are always available

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void local_time(std::tm *out) {
    if (out == nullptr) return;
    if (pinned_time(out)) return;
    std::time_t now = std::time(nullptr);
    if (localtime_r(&now, out) == nullptr) *out = std::tm{};
}

// Linux gives every boot a random id; elsewhere the bytes stay zero and
// every process counts as one of the same boot.
void boot_id(std::uint8_t out[kBootIdSize]) {
    std::memset(out, 0, kBootIdSize);
    std::FILE *f = std::fopen("/proc/sys/kernel/random/boot_id", "r");
    if (f == nullptr) return;
    char text[64] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    int n = 0;
    for (std::size_t i = 0; i < got && n < 2 * kBootIdSize; ++i) {
        const char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        out[n / 2] = static_cast<std::uint8_t>(out[n / 2] | (n % 2 == 0 ? v << 4 : v));
        ++n;
    }
}

bool same_boot(const std::uint8_t a[kBootIdSize], const std::uint8_t b[kBootIdSize]) {
    return std::memcmp(a, b, kBootIdSize) == 0;
}

} // namespace tessaly::platform
