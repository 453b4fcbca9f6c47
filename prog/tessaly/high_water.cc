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

// Crashmail's mark in the open 1.msg lowered to highest when above it.
std::optional<std::string> settle_in_file(platform::File f, std::uint32_t highest, const std::string &name) {
    std::uint8_t h[kHeaderSize];
    if (platform::link_count(f) != 1) return name + " has another name (a hard link): its mark is left as it is";
    if (platform::read_at(f, 0, h, kHeaderSize) != static_cast<std::int32_t>(kHeaderSize)) return std::nullopt;
    if (!field_is(h + kFromAt, kFromSize, "CrashMail II") || !field_is(h + kSubjectAt, kSubjectSize, "HighWater mark"))
        return std::nullopt;
    const std::uint32_t mark = h[kReplyAt] | (std::uint32_t{h[kReplyAt + 1]} << 8);
    if (mark <= highest) return std::nullopt;
    const std::uint8_t word[2] = {static_cast<std::uint8_t>(highest & 0xFF), static_cast<std::uint8_t>(highest >> 8)};
    if (platform::write_at(f, kReplyAt, word, 2) != 2)
        return "cannot lower the high-water mark in " + name + ": " + std::strerror(errno);
    return std::nullopt;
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
    std::optional<std::string> failure;
    platform::File f = platform::open_in(d, "1.msg", platform::kReadWrite);
    if (f != platform::kNoFile) {
        failure = settle_in_file(f, highest, path + "/1.msg");
        platform::close_file(f);
    }
    platform::close_directory(d);
    return failure;
}

} // namespace toolkit
