// 16-bit words of a directory area's message file changed in place, every
// other byte left as it is (the header writer would also rewrite the dates
// and names in its own form): the reply words that link rebuilds, and a
// tosser's high-water mark in 1.msg. Only a plain file that has no second
// name is written, never through a link, and only while the words are
// still those read.
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/maintenance/maintenance.h"
#include "platform/platform.h"
#include "tessaly/maintenance.h"

namespace tessaly::maint {
namespace {

// Where a message file keeps its reply words, and the fields of its header
// that name a tosser's high-water mark.
constexpr std::uint32_t kHeaderSize = 190, kFromAt = 0, kFromSize = 36, kSubjectAt = 72, kSubjectSize = 72;
constexpr std::uint32_t kReplyTo = 184, kNextReply = 188;

std::string system_reason() { return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string(); }

// The file name of the directory dir, opened with flags; kNoFile with errno
// set when the directory or the file cannot be opened.
platform::File open_message_file(const std::string &dir, const std::string &name, unsigned flags,
                                 bool *no_directory) {
    errno = 0;
    platform::Directory *d = platform::open_directory(dir.empty() ? "." : dir.c_str());
    *no_directory = d == nullptr;
    if (d == nullptr) return platform::kNoFile;
    const platform::File f = platform::open_in(d, name.c_str(), flags);
    const int error = errno;
    platform::close_directory(d);
    errno = error;
    return f;
}

[[nodiscard]] bool read_word(platform::File f, std::uint32_t at, std::uint16_t *word) {
    std::uint8_t bytes[2];
    if (platform::read_at(f, at, bytes, 2) != 2) return false;
    *word = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    return true;
}

[[nodiscard]] bool write_word(platform::File f, std::uint32_t at, std::uint16_t word) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8)};
    return platform::write_at(f, at, bytes, 2) == 2;
}

bool field_is(const std::uint8_t *field, std::size_t size, const char *text) {
    return std::strlen(text) < size && std::memcmp(field, text, std::strlen(text) + 1) == 0;
}

// Whether the open file is the tosser's mark and lies above highest.
bool mark_above(platform::File f, std::uint32_t highest) {
    std::uint8_t h[kHeaderSize];
    if (platform::read_at(f, 0, h, kHeaderSize) != static_cast<std::int32_t>(kHeaderSize)) return false;
    if (!field_is(h + kFromAt, kFromSize, "CrashMail II") || !field_is(h + kSubjectAt, kSubjectSize, "HighWater mark"))
        return false;
    return (h[kReplyTo] | (std::uint32_t{h[kReplyTo + 1]} << 8)) > highest;
}

struct Words {
    std::uint16_t reply_to, next_reply;
};

// The reply words of the open file path set from was to wanted; the
// failure, or "".
// "WHAT PATH: REASON", as link reports a failure.
std::string failed_on(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

std::string patch_reply_words(platform::File f, const std::string &path, Words was, Words wanted) {
    Words stored{};
    if (platform::link_count(f) != 1) return path + " has another name (a hard link): not written";
    if (!read_word(f, kReplyTo, &stored.reply_to) || !read_word(f, kNextReply, &stored.next_reply))
        return failed_on("cannot read", path);
    if (stored.reply_to != was.reply_to || stored.next_reply != was.next_reply)
        return path + " was changed by another program since it was read: not written";
    if (wanted.reply_to != was.reply_to && !write_word(f, kReplyTo, wanted.reply_to)) return failed_on("cannot write", path);
    if (wanted.next_reply != was.next_reply && !write_word(f, kNextReply, wanted.next_reply))
        return failed_on("cannot write", path);
    return "";
}

std::string set_reply_words(const std::string &dir, std::uint32_t number, Words was, Words wanted) {
    const std::string path = dir + "/" + std::to_string(number) + ".msg"; // as the library names a message file
    bool no_directory = false;
    const platform::File f = open_message_file(dir, std::to_string(number) + ".msg",
                                               platform::kReadWrite | platform::kSoleName, &no_directory);
    if (no_directory) return failed_on("cannot open the directory of", path);
    if (f == platform::kNoFile) return failed_on("cannot open", path);
    std::string failure = patch_reply_words(f, path, was, wanted);
    platform::close_file(f);
    return failure;
}

std::string lower_tosser_mark(const std::string &dir, std::uint32_t highest) {
    bool no_directory = false;
    platform::File f = open_message_file(dir, "1.msg", platform::kRead, &no_directory);
    if (f == platform::kNoFile) return "";
    const bool above = mark_above(f, highest);
    platform::close_file(f);
    if (!above) return "";
    const std::string failed = "cannot lower the high-water mark in " + dir + "/1.msg";
    f = open_message_file(dir, "1.msg", platform::kReadWrite, &no_directory);
    if (f == platform::kNoFile) return failed + system_reason();
    std::string failure;
    if (platform::link_count(f) != 1)
        failure = failed + ": it has another name (a hard link)";
    else if (mark_above(f, highest) && !write_word(f, kReplyTo, static_cast<std::uint16_t>(highest)))
        failure = failed + ": " + std::strerror(errno);
    platform::close_file(f);
    return failure;
}

} // namespace
} // namespace tessaly::maint

using namespace tessaly::maint;

extern "C" {

TESSALY_API int16_t maint_set_reply_words(const char *directory, uint32_t number, uint16_t reply_to_was,
                                          uint16_t next_reply_was, uint16_t reply_to, uint16_t next_reply,
                                          char *reason, uint32_t size) {
    copy_reason("", reason, size);
    if (directory == nullptr || number == 0) return -1;
    const std::string failure =
        set_reply_words(directory, number, {reply_to_was, next_reply_was}, {reply_to, next_reply});
    copy_reason(failure, reason, size);
    return failure.empty() ? 0 : -1;
}

TESSALY_API int16_t maint_lower_tosser_mark(const char *directory, uint32_t highest, char *reason, uint32_t size) {
    copy_reason("", reason, size);
    if (directory == nullptr) return -1;
    if (highest > 0xFFFF) return 0; // a 16-bit mark lies above no such number
    const std::string failure = lower_tosser_mark(directory, highest);
    copy_reason(failure, reason, size);
    return failure.empty() ? 0 : -1;
}

} // extern "C"
