/*
 * Raises the library's limits and gives a clearer error when a directory area exceeds its own. The
 * limit is kept in a variable shared by the whole file: raise_area_limits sets it,
 * open_within_limits compares with it and AreaTooLarge prints it, so the raise belongs before the
 * first open.
 */
#include "prog/tessaly/area_limits.h"

#include "tessaly/maintenance.h"

namespace toolkit {

namespace {

// What set_directory_limit left in force.
std::uint32_t directory_limit = 32512;

// 65535 as "65,535".
std::string with_separators(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 65535 gets one at i = 2,
        // and 535 none, since i = 0 is excluded.
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

} // namespace

void raise_area_limits() {
    tessaly::raise_index_limit();
    directory_limit = tessaly::raise_directory_limit();
}

AreaTooLarge::AreaTooLarge(const std::string &path, std::size_t files)
    : tessaly::Error("opening area " + path, LIB_NO_MEMORY),
      text_("opening area " + path + ": more than " + with_separators(directory_limit) +
            " messages, the most a directory area can hold (" + with_separators(files) +
            " message files; two files for one number, such as 7.msg and 007.msg, count twice: "
            "`tessaly check` names them)") {}

tessaly::Area open_within_limits(const std::string &path, tessaly::Kind kind, tessaly::OpenMode mode, bool echo) {
    try {
        return tessaly::Area::open(path, kind, mode, echo);
    } catch (const tessaly::Error &e) {
        // Memory is not the cause when the directory holds more files than
        // the number list may take.
        if (e.code() != LIB_NO_MEMORY || kind != tessaly::Kind::directory) throw;
        // Counted only after a failed open; a count equal to the limit still fits.
        const std::size_t files = maint_message_files(path.c_str());
        if (files > directory_limit) throw AreaTooLarge(path, files);
        throw;
    }
}

} // namespace toolkit
