// The JAM base check (jam_check.h): the header and index files read whole,
// the text file's length only.
#include "lib/maintenance/jam_check.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "lib/jam/records.h"
#include "platform/platform.h"

namespace tessaly::maint {
namespace {

using jam::FixedHeader;
using jam::IndexRecord;

struct JamFiles {
    std::vector<std::uint8_t> header, index;
    std::uint64_t text_length = 0;
};

// The whole plain file path (with its length capped where read_at stops);
// false when it cannot be opened or read.
[[nodiscard]] bool read_whole(const std::string &path, std::vector<std::uint8_t> *out, std::uint64_t *length) {
    const platform::File f = platform::open_file(path.c_str(), platform::kRead);
    if (f == platform::kNoFile) return false;
    const std::int64_t size = platform::file_length(f);
    bool ok = size >= 0 && size <= 0x7FFFFFFF;
    if (ok) *length = static_cast<std::uint64_t>(size);
    if (ok && out != nullptr) {
        out->resize(static_cast<std::size_t>(size));
        ok = size == 0 || platform::read_at(f, 0, out->data(), static_cast<std::uint32_t>(size)) == size;
    }
    platform::close_file(f);
    return ok;
}

// What a reader that takes the bytes 0 to 2 of a 32-bit field as signed
// makes of it: each byte of 0x80 or more lowers the byte above it by one.
std::uint32_t signed_reading(std::uint32_t v) {
    std::uint32_t r = v;
    for (int k = 0; k < 3; ++k)
        if (((v >> (8 * k)) & 0xFF) >= 0x80) r -= 0x100u << (8 * k);
    return r;
}

// The value a signed-byte rewrite turned into v and that fits limit, if
// there is one.
std::optional<std::uint32_t> signed_original(std::uint32_t v, std::uint64_t limit) {
    for (unsigned subset = 1; subset < 8; ++subset) {
        std::uint32_t x = v;
        for (int k = 0; k < 3; ++k)
            if (subset & (1u << k)) x += 0x100u << (8 * k);
        if (signed_reading(x) == v && x <= limit) return x;
    }
    return std::nullopt;
}

// "subfields of 4294967250 bytes reach past the header file", and what a
// signed-byte rewrite explains.
std::string overrun(const char *what, std::uint32_t length, std::uint64_t room, const char *file) {
    std::string text = std::string(what) + " of " + std::to_string(length) + " bytes reach past the " + file;
    if (auto was = signed_original(length, room))
        text += " (the length reads as a program that takes bytes as signed rewrites it; it was " +
                std::to_string(*was) + ")";
    return text;
}

// "no CRC" (all ones) as a signed-byte reader writes it back after n
// read-and-rewrite rounds: each lowers bytes 1 to 3 by one. 0 for none.
unsigned signed_rewrites_of_no_crc(std::uint32_t v) {
    const unsigned low = v & 0xFF, b1 = (v >> 8) & 0xFF;
    if (low != 0xFF || b1 == 0xFF || ((v >> 16) & 0xFF) != b1 || (v >> 24) != b1) return 0;
    return 0xFF - b1;
}

struct HeaderWalk {
    const JamFiles &files;
    Findings &findings;
    std::uint32_t live = 0;
    std::uint32_t other_crcs = 0;
    std::set<std::uint32_t> seen;

    // false: the message is not known to be deleted.
    bool damage(std::uint32_t number, std::uint32_t at, std::string text) {
        findings.push_back({Severity::kDamage, number, at, std::move(text)});
        return false;
    }

    // The header of message number at index record r. A message the index
    // holds counts as live unless its header says it is deleted.
    void message(std::uint32_t number, const IndexRecord &r) {
        if (!header(number, r)) ++live;
    }

    // Whether the header says it is deleted.
    bool header(std::uint32_t number, const IndexRecord &r) {
        const std::uint64_t size = files.header.size();
        const std::uint32_t at = r.header_offset;
        FixedHeader h{};
        if (at < jam::kBaseHeaderSize || at + std::uint64_t{jam::kFixedHeaderSize} > size)
            return damage(number, at, "the index record points outside the header file");
        if (!jam::decode_fixed_header(files.header.data() + at, &h))
            return damage(number, at, "the index record points at bytes without a header's signature");
        const bool deleted = (h.attribute & jam::kMsgDeleted) != 0;
        if (signed_rewrites_of_no_crc(h.reply_crc) != 0 || signed_rewrites_of_no_crc(h.password_crc) != 0)
            findings.push_back({Severity::kWarning, number, at,
                                "the header was rewritten by a program that takes bytes as signed (its \"no CRC\" "
                                "words lowered): its dates and counts may have been changed"});
        if (!seen.insert(at).second) {
            damage(number, at, "another index record points at this header");
            return deleted;
        }
        if (h.message_number != number) {
            damage(number, at, "the header names message " + std::to_string(h.message_number));
            return deleted;
        }
        const std::uint64_t room = size - at - jam::kFixedHeaderSize;
        if (h.subfield_len > room) {
            damage(number, at, overrun("subfields", h.subfield_len, room, "header file"));
            return deleted;
        }
        const std::uint64_t text_room = files.text_length - std::min<std::uint64_t>(h.offset, files.text_length);
        if (h.txt_len > text_room) damage(number, at, overrun("a text", h.txt_len, text_room, "text file"));
        subfields(number, at, h, deleted, r);
        return deleted;
    }

    void subfields(std::uint32_t number, std::uint32_t at, const FixedHeader &h, bool deleted, const IndexRecord &r) {
        jam::SubfieldReader reader(files.header.data() + at + jam::kFixedHeaderSize, h.subfield_len);
        jam::Subfield s{};
        std::string receiver;
        while (reader.next(&s))
            if (s.lo_id == jam::kReceiverName) receiver.assign(reinterpret_cast<const char *>(s.data), s.length);
        if (reader.cut_short()) damage(number, at, "a subfield reaches past the header's subfields");
        if (!deleted && r.to_crc != jam::lowered_crc(receiver.data(), receiver.size())) ++other_crcs;
    }
};

void check_files(const JamFiles &files, Findings &findings) {
    jam::BaseHeader base{};
    if (files.header.size() < jam::kBaseHeaderSize || !jam::decode_base_header(files.header.data(), &base)) {
        findings.push_back({Severity::kDamage, {}, 0u, "the header file does not start with a JAM base header"});
        return;
    }
    if (const unsigned n = signed_rewrites_of_no_crc(base.password_crc))
        findings.push_back({Severity::kWarning, {}, 0u,
                            "the base header was rewritten " + std::to_string(n) +
                                " times by a program that takes bytes as signed (its \"no password\" word "
                                "lowered): its creation date may have drifted"});
    if (files.index.size() % jam::kIndexRecordSize != 0)
        findings.push_back({Severity::kDamage, {}, {}, "the index ends in a part of a record (" +
                                                            std::to_string(files.index.size()) + " bytes)"});
    HeaderWalk walk{files, findings, 0, 0, {}};
    const std::size_t records = files.index.size() / jam::kIndexRecordSize;
    for (std::size_t slot = 0; slot < records; ++slot) {
        IndexRecord r{};
        jam::decode_index_record(files.index.data() + slot * jam::kIndexRecordSize, &r);
        if (!jam::is_hole(r)) walk.message(base.base_msg_num + static_cast<std::uint32_t>(slot), r);
    }
    if (base.active_msgs != walk.live)
        findings.push_back({Severity::kDamage, {}, {}, "the base header counts " + std::to_string(base.active_msgs) +
                                                           " active messages, the index " + std::to_string(walk.live)});
    if (walk.other_crcs != 0)
        findings.push_back({Severity::kWarning, {}, {},
                            "index records with a recipient CRC other than the format's: " +
                                std::to_string(walk.other_crcs) +
                                " (crashmail writes its own; the library never trusts it)"});
}

} // namespace

CheckReport check_jam_area(const std::string &path, const Progress &) {
    CheckReport report;
    if (auto why = jam_refusal(path, platform::Access::kRead)) {
        report.outcome = Outcome::kFailed;
        report.error = *why;
        return report;
    }
    JamFiles files;
    std::uint64_t ignored = 0;
    if (!read_whole(path + ".jhr", &files.header, &ignored) || !read_whole(path + ".jdx", &files.index, &ignored) ||
        !read_whole(path + ".jdt", nullptr, &files.text_length)) {
        report.outcome = Outcome::kFailed;
        report.error = "cannot read the files of " + path;
        return report;
    }
    check_files(files, report.findings);
    return report;
}

std::optional<std::string> jam_refusal(const std::string &path, platform::Access access) {
    for (const char *extension : {".jhr", ".jdt", ".jdx"})
        if (auto why = platform::file_refusal(path + extension, access)) return why;
    return std::nullopt;
}

std::int32_t jam_stored_message(const std::string &path, std::uint32_t number, std::uint8_t *out,
                                std::uint32_t size) {
    JamFiles files;
    std::uint64_t ignored = 0;
    jam::BaseHeader base{};
    if (!read_whole(path + ".jhr", &files.header, &ignored) || !read_whole(path + ".jdx", &files.index, &ignored) ||
        files.header.size() < jam::kBaseHeaderSize || !jam::decode_base_header(files.header.data(), &base) ||
        number < base.base_msg_num || number - base.base_msg_num >= files.index.size() / jam::kIndexRecordSize)
        return -1;
    IndexRecord r{};
    jam::decode_index_record(files.index.data() + std::size_t{number - base.base_msg_num} * jam::kIndexRecordSize, &r);
    FixedHeader h{};
    const std::uint64_t at = r.header_offset;
    if (jam::is_hole(r) || at < jam::kBaseHeaderSize || at + jam::kFixedHeaderSize > files.header.size() ||
        !jam::decode_fixed_header(files.header.data() + at, &h) || h.message_number != number)
        return -1;
    const std::uint64_t length = std::min<std::uint64_t>(jam::kFixedHeaderSize + std::uint64_t{h.subfield_len},
                                                         files.header.size() - at);
    std::copy_n(files.header.data() + at, std::min<std::uint64_t>(length, size), out);
    return static_cast<std::int32_t>(length);
}

} // namespace tessaly::maint
