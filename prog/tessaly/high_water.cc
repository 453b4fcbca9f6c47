#include "prog/tessaly/high_water.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace toolkit {

namespace {

namespace platform = tessaly::platform;

// The fields of a *.msg header that name crashmail's mark, and its reply
// word, which holds the mark.
constexpr std::uint32_t kHeaderSize = 190, kFromAt = 0, kFromSize = 36, kSubjectAt = 72, kSubjectSize = 72,
                        kReplyAt = 184;

bool field_is(const std::uint8_t *field, std::size_t size, const char *text) {
    return std::strlen(text) < size && std::memcmp(field, text, std::strlen(text) + 1) == 0;
}

// Whether the open file is crashmail's mark and lies above highest.
bool mark_above(platform::File f, std::uint32_t highest) {
    std::uint8_t h[kHeaderSize];
    if (platform::read_at(f, 0, h, kHeaderSize) != static_cast<std::int32_t>(kHeaderSize)) return false;
    if (!field_is(h + kFromAt, kFromSize, "CrashMail II") || !field_is(h + kSubjectAt, kSubjectSize, "HighWater mark"))
        return false;
    return (h[kReplyAt] | (std::uint32_t{h[kReplyAt + 1]} << 8)) > highest;
}

// Crashmail's mark in 1.msg of d lowered to highest when above it. Read
// first, so that an area whose 1.msg the user may not write but need not
// change is no failure.
std::optional<std::string> settle_in(platform::Directory *d, std::uint32_t highest, const std::string &name) {
    platform::File f = platform::open_in(d, "1.msg", platform::kRead);
    if (f == platform::kNoFile) return std::nullopt;
    const bool above = mark_above(f, highest);
    platform::close_file(f);
    if (!above) return std::nullopt;
    const std::string failed = "cannot lower the high-water mark in " + name;
    errno = 0;
    f = platform::open_in(d, "1.msg", platform::kReadWrite);
    if (f == platform::kNoFile) return failed + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    std::optional<std::string> failure;
    const std::uint8_t word[2] = {static_cast<std::uint8_t>(highest & 0xFF), static_cast<std::uint8_t>(highest >> 8)};
    if (platform::link_count(f) != 1)
        failure = failed + ": it has another name (a hard link)";
    else if (mark_above(f, highest) && platform::write_at(f, kReplyAt, word, 2) != 2)
        failure = failed + ": " + std::strerror(errno);
    platform::close_file(f);
    return failure;
}

} // namespace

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
    platform::Directory *d = platform::open_directory(path.c_str());
    if (d == nullptr) return std::nullopt;
    std::optional<std::string> failure = settle_in(d, highest, path + "/1.msg");
    platform::close_directory(d);
    return failure;
}

} // namespace toolkit
