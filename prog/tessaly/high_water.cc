#include "prog/tessaly/high_water.h"

#include <cstring>

#include "tessaly/maintenance.hpp"

namespace toolkit {

bool is_high_water_message(const MessageHeader &h) {
    static const char kLibraryMark[] = "-=|\xff" "Brindlemar\xff|=-";
    return std::strcmp(h.from, kLibraryMark) == 0 ||
           (std::strcmp(h.from, "CrashMail II") == 0 && std::strcmp(h.subject, "HighWater mark") == 0);
}

std::optional<std::string> settle_high_water(tessaly::Area &area, const std::string &path) {
    const std::uint32_t highest = area.highest();
    if (highest > 0xFFFF) return std::nullopt;
    try {
        const std::uint32_t own = area.high_water();
        if (own != 0 && own > highest) area.set_high_water(highest);
    } catch (const tessaly::Error &e) {
        return "cannot lower the high-water mark of " + path + ": " + e.what();
    }
    // Crashmail's mark in 1.msg, read first, so that an area whose 1.msg
    // the user may not write but need not change is no failure.
    return tessaly::lower_tosser_mark(path, highest);
}

} // namespace toolkit
