/*
 * Checks a directory area file by file and gathers what is wrong as findings. The entries are
 * sorted by name, and each message file is filed under its number or turned away, mostly with a
 * finding. The checks of counts, shared numbers and the high-water mark then work from that map,
 * so a file turned away plays no part in them. The separate count makes its own pass over the
 * directory with the same tests and reports nothing.
 */
#include "lib/maintenance/dir_check.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "lib/dirarea/dir_internal.h"
#include "platform/common/ascii.h"

namespace tessaly::maint {

namespace fs = std::filesystem;
using dirarea::kFileHeaderSize;

namespace {

struct MessageFile {
    std::string name;
    std::uint64_t size;
};

bool ends_with_msg(const std::string &name) {
    return name.size() >= 4 && ascii::equal_ignoring_case(name.c_str() + name.size() - 4, ".msg");
}

// The name the library gives message number: digits without leading zeros.
bool is_plain_name(const std::string &name, std::uint16_t number) {
    // For number 7, 007.msg fails because its stem is 007, while 7.MSG passes, as the ending is
    // cut off without being compared.
    return name.size() > 4 && name.substr(0, name.size() - 4) == std::to_string(number);
}

[[nodiscard]] bool read_header(const fs::path &file, MessageHeader *header) {
    std::ifstream in(file, std::ios::binary);
    std::uint8_t bytes[kFileHeaderSize];
    // A short read counts as failure before anything is decoded, so the caller's header is never
    // half filled.
    if (!in.read(reinterpret_cast<char *>(bytes), sizeof bytes)) return false;
    dirarea::decode_file_header(bytes, header);
    return true;
}

enum class MarkKind { kNone, kLibrary, kTosser };

// The library's own mark message, or a tosser's (a from name starting
// "CrashMail" and the subject "HighWater mark"), or an ordinary message.
MarkKind mark_kind(const MessageHeader &h) {
    // The bound keeps the comparison inside the field even if the name fills it without an ending
    // zero.
    if (std::strncmp(h.from, dirarea::kMarkerName, sizeof h.from) == 0) return MarkKind::kLibrary;
    if (std::strncmp(h.from, "CrashMail", 9) == 0 && std::strncmp(h.subject, "HighWater mark", sizeof h.subject) == 0)
        return MarkKind::kTosser;
    return MarkKind::kNone;
}

void damage(Findings *out, std::optional<std::uint32_t> n, std::string text) {
    out->push_back({Severity::kDamage, n, std::nullopt, std::move(text)});
}
void warning(Findings *out, std::optional<std::uint32_t> n, std::string text) {
    out->push_back({Severity::kWarning, n, std::nullopt, std::move(text)});
}

using ByNumber = std::map<std::uint16_t, std::vector<MessageFile>>;

// The directory's entries in name order; false when it cannot be listed.
[[nodiscard]] bool sorted_entries(const std::string &directory, std::vector<fs::directory_entry> *entries, Findings *out) {
    std::error_code ec;
    fs::directory_iterator it(directory.empty() ? fs::path(".") : fs::path(directory), ec);
    if (ec) {
        damage(out, {}, "cannot list the directory: " + ec.message());
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries->push_back(*it);
    }
    // A listing that breaks off is reported, yet the entries read so far are kept and the result
    // is true, so they are still checked.
    if (ec) damage(out, {}, "listing the directory failed: " + ec.message());
    // Directory order depends on the file system; sorting fixes the order of the findings and of
    // the files held under one number.
    std::sort(entries->begin(), entries->end(),
              [](const auto &a, const auto &b) { return a.path().filename() < b.path().filename(); });
    return true;
}

// One *.msg entry: taken into by_number, or what is wrong with it.
void take_entry(const fs::directory_entry &e, ByNumber *by_number, Findings *out) {
    std::error_code ec;
    std::string name = e.path().filename().string();
    if (!ends_with_msg(name)) return;
    std::uint16_t number = dirarea::file_number(name.c_str());
    auto n = number != 0 ? std::optional<std::uint32_t>(number) : std::nullopt;
    // Looks at the entry itself, not at what a link points to; otherwise a link to a plain file
    // would pass both tests below.
    fs::file_status link_status = e.symlink_status(ec);
    if (!ec && fs::is_symlink(link_status))
        return damage(out, n, name + ": a symbolic link, which the library does not follow");
    if (ec || !fs::is_regular_file(link_status)) return warning(out, n, name + ": not a plain file");
    if (number == 0) return warning(out, {}, name + ": not a message name (no message number)");
    std::uint64_t size = e.file_size(ec);
    if (ec) return damage(out, n, name + ": cannot be measured: " + ec.message());
    if (size < kFileHeaderSize)
        return damage(out, n, name + ": " + std::to_string(size) + " bytes, shorter than a message header (190)");
    // An odd name only draws a warning and the file is still taken, so 07.msg beside 7.msg lands
    // under number 7 and is later reported as a pair.
    if (!is_plain_name(name, number))
        warning(out, n, name + ": read as message " + std::to_string(number) + " though not named so");
    (*by_number)[number].push_back({name, size});
}

// More files than the library opens an area with; two files for one number.
void count_findings(const ByNumber &by_number, Findings *out) {
    std::size_t listed = 0;
    for (const auto &[number, files] : by_number) listed += files.size();
    const std::string held = std::to_string(listed) + " message files: ";
    // Ties the figures spelled out in the texts below to the constants: a changed limit stops the
    // build instead of leaving a wrong text.
    static_assert(dirarea::kHighestNumber == 65535 && dirarea::kDefaultListLimit == 32512);
    // The larger limit is tested first so that at most one of the two findings is given: 65,535
    // files draw the warning, 65,536 the damage.
    if (listed > dirarea::kHighestNumber)
        damage(out, {}, held + "more than the 65,535 messages a directory area can hold; the library cannot "
                               "open it, the toolkit included (two files for one number count twice)");
    else if (listed > dirarea::kDefaultListLimit)
        warning(out, {}, held + "more than the 32,512 that the purge program, and any program keeping the "
                                "library's default limit, can open; the toolkit opens the area");
    for (const auto &[number, files] : by_number) {
        if (files.size() < 2) continue;
        std::string names;
        for (const MessageFile &f : files) names += (names.empty() ? "" : ", ") + f.name;
        damage(out, number, "files for one message number: " + names);
    }
}

// What 1.msg holds: a high-water mark, and where it points.
void high_water_findings(const std::string &directory, const ByNumber &by_number, Findings *out) {
    auto first = by_number.find(1);
    if (first == by_number.end()) return;
    MessageHeader h;
    // When several files share number 1, the first in name order is read, so 01.msg goes before
    // 1.msg.
    if (!read_header(fs::path(directory.empty() ? "." : directory) / first->second.front().name, &h))
        return damage(out, 1, first->second.front().name + ": cannot be read");
    MarkKind kind = mark_kind(h);
    // The map is ordered by number and is not empty here, so its last key is the highest number.
    std::uint16_t highest = by_number.rbegin()->first;
    if (kind == MarkKind::kNone)
        return warning(out, 1, "an ordinary message where tossers keep their high-water mark: "
                               "a tosser that keeps one there will not export it and will write over it");
    std::uint32_t mark = h.reply_to & 0xFFFFu;
    // When 1.msg is alone, top is 0 and even a mark of 1 is damage; with 5.msg as the highest, a
    // mark of 5 passes and 6 does not.
    std::uint32_t top = highest == 1 ? 0 : highest;
    if (mark > top)
        damage(out, 1, "high-water mark " + std::to_string(mark) + " is beyond the highest message " +
                           std::to_string(top) + ": new messages below it would not be scanned");
}

} // namespace

Findings check_dir_area(const std::string &directory) {
    Findings findings;
    std::vector<fs::directory_entry> entries;
    if (!sorted_entries(directory, &entries, &findings)) return findings;
    ByNumber by_number;
    for (const fs::directory_entry &e : entries) take_entry(e, &by_number, &findings);
    count_findings(by_number, &findings);
    high_water_findings(directory, by_number, &findings);
    return findings;
}

std::size_t count_message_files(const std::string &directory) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(directory.empty() ? fs::path(".") : fs::path(directory), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ends_with_msg(name) || dirarea::file_number(name.c_str()) == 0) continue;
        std::error_code status_ec;
        // is_regular_file() follows links, so a link to a plain file has to be turned away by a
        // test of its own.
        if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
        // A failed file_size() returns the largest possible value, which would pass the size test;
        // the error code keeps such a file out of the count.
        if (it->file_size(status_ec) >= kFileHeaderSize && !status_ec) ++count;
    }
    return count;
}

} // namespace tessaly::maint
