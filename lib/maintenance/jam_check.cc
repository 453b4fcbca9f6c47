// The JAM base check (jam_check.h): the index read whole, each header it
// names read where it lies, the text file's length only.
#include "lib/maintenance/jam_check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "lib/jam/records.h"
#include "lib/maintenance/jam_files.h"
#include "platform/platform.h"

namespace tessaly::maint {
namespace {

using jam::FixedHeader;
using jam::IndexRecord;

// What a reader that takes the bytes 0 to 2 of a 32-bit field as signed
// makes of it: each byte of 0x80 or more lowers the byte above it by one.
std::uint32_t signed_reading(std::uint32_t v) {
    // The tests look at v and not at r, so a borrow already taken does not change which later
    // bytes count as high. Byte 3 is not tested, since its borrow would fall outside the 32 bits.
    // For example 210 (0xD2) gives 0xD2 - 0x100 = 0xFFFFFFD2, which is 4294967250.
    std::uint32_t r = v;
    for (int k = 0; k < 3; ++k)
        if (((v >> (8 * k)) & 0xFF) >= 0x80) r -= 0x100u << (8 * k);
    return r;
}

} // namespace

// Works by trial: each of the seven non-empty choices of borrows is added back to v, and a
// candidate stays when signed_reading turns it into v again. The empty choice is left out, since
// it would offer v itself. For 4294967250, adding 0x100 wraps round to 210, which reads as
// 4294967250 and so is kept.
std::vector<std::uint32_t> signed_byte_originals(std::uint32_t v) {
    std::vector<std::uint32_t> out;
    for (unsigned subset = 1; subset < 8; ++subset) {
        std::uint32_t x = v;
        for (int k = 0; k < 3; ++k)
            if (subset & (1u << k)) x += 0x100u << (8 * k);
        if (signed_reading(x) == v && std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// limit is the room the value has to fit in, so an original is offered just when it would have
// fitted there. For 4294967250 a limit of 1000 gives 210, a limit of 200 gives nothing.
std::optional<std::uint32_t> signed_original(std::uint32_t v, std::uint64_t limit) {
    for (std::uint32_t x : signed_byte_originals(v))
        if (x <= limit) return x;
    return std::nullopt;
}

namespace {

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
    // One round turns 0xFFFFFFFF into 0xFEFEFEFF, a second into 0xFDFDFDFF, where b1 is 0xFD and
    // the result 0xFF - 0xFD = 2. An untouched word has b1 at 0xFF and gives 0, as does one whose
    // upper three bytes differ.
    const unsigned low = v & 0xFF, b1 = (v >> 8) & 0xFF;
    if (low != 0xFF || b1 == 0xFF || ((v >> 16) & 0xFF) != b1 || (v >> 24) != b1) return 0;
    return 0xFF - b1;
}

// What one pass over the index gathers; check_jam_files reads the totals once the loop is done. It
// fills this struct from a braced list in member order, so a member added or moved here has to be
// matched there.
struct HeaderWalk {
    const JamFiles &files;
    Findings &findings;
    std::uint32_t live = 0;
    std::uint32_t other_crcs = 0;
    std::set<std::uint32_t> seen;
    std::map<std::uint32_t, std::uint32_t> offsets; // how far headers' numbers are off: how many
    std::uint32_t numbered = 0;                     // headers that name their record's number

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
        const std::uint64_t size = files.header_length();
        const std::uint32_t at = r.header_offset;
        ReadHeader read;
        // The sum is taken in 64 bits so that an offset near 4 GiB cannot wrap back into range.
        // read_header makes the same test, but making it here first tells a bad offset apart from
        // a missing signature.
        if (at < jam::kBaseHeaderSize || at + std::uint64_t{jam::kFixedHeaderSize} > size)
            return damage(number, at, "the index record points outside the header file");
        if (!files.read_header(at, &read))
            return damage(number, at, "the index record points at bytes without a header's signature");
        const FixedHeader &h = read.fixed;
        // Taken before the remaining checks, so that a deleted message with further damage still
        // stays out of the live count.
        const bool deleted = (h.attribute & jam::kMsgDeleted) != 0;
        if (signed_rewrites_of_no_crc(h.reply_crc) != 0 || signed_rewrites_of_no_crc(h.password_crc) != 0)
            findings.push_back({Severity::kWarning, number, at,
                                "the header was rewritten by a program that takes bytes as signed (its \"no CRC\" "
                                "words lowered): its dates and counts may have been changed"});
        // Two records that name one undeleted header add two to live, but the header's number and
        // lengths are checked for the first record alone.
        if (!seen.insert(at).second) {
            damage(number, at, "another index record points at this header");
            return deleted;
        }
        if (h.message_number != number) {
            damage(number, at, "the header names message " + std::to_string(h.message_number));
            // The difference is unsigned: header 13 under record 10 is counted under 3, header 10
            // under record 13 under 4294967293.
            ++offsets[h.message_number - number];
            return deleted;
        }
        ++numbered;
        // Cannot wrap below zero, because the range test above found the whole fixed part inside
        // the file.
        const std::uint64_t room = size - at - jam::kFixedHeaderSize;
        if (h.subfield_len > room) {
            damage(number, at, overrun("subfields", h.subfield_len, room, "header file"));
            return deleted;
        }
        // The offset is clamped to the file's length, so one past the end leaves room 0 instead of
        // a huge wrapped value. In a text file of 1000 bytes, offset 900 leaves 100 and offset
        // 5000 leaves 0.
        const std::uint64_t text_room = files.text_length() - std::min<std::uint64_t>(h.offset, files.text_length());
        if (h.txt_len > text_room) damage(number, at, overrun("a text", h.txt_len, text_room, "text file"));
        subfields(number, at, read, deleted, r);
        return deleted;
    }

    // Expects subfield_len to have been found to fit, so that h.subfields is the whole block and a
    // cut-short read means a bad length inside it. When several subfields carry a receiver name,
    // the last one is compared with the index.
    void subfields(std::uint32_t number, std::uint32_t at, const ReadHeader &h, bool deleted, const IndexRecord &r) {
        jam::SubfieldReader reader(h.subfields.data(), static_cast<std::uint32_t>(h.subfields.size()));
        jam::Subfield s{};
        std::string receiver;
        while (reader.next(&s))
            if (s.lo_id == jam::kReceiverName) receiver.assign(reinterpret_cast<const char *>(s.data), s.length);
        if (reader.cut_short()) damage(number, at, "a subfield reaches past the header's subfields");
        if (!deleted && r.to_crc != jam::lowered_crc(receiver.data(), receiver.size())) ++other_crcs;
    }
};

} // namespace

Findings check_jam_files(const JamFiles &files) {
    Findings findings;
    // Message numbers and the active count both come from the base header, so without one the
    // check stops here.
    if (!files.has_base_header()) {
        findings.push_back({Severity::kDamage, {}, 0u, "the header file does not start with a JAM base header"});
        return findings;
    }
    const jam::BaseHeader &base = files.base();
    if (const unsigned n = signed_rewrites_of_no_crc(base.password_crc))
        findings.push_back({Severity::kWarning, {}, 0u,
                            "the base header was rewritten " + std::to_string(n) +
                                " times by a program that takes bytes as signed (its \"no password\" word "
                                "lowered): its creation date may have drifted"});
    if (files.index_bytes().size() % jam::kIndexRecordSize != 0)
        findings.push_back({Severity::kDamage, {}, {}, "the index ends in a part of a record (" +
                                                            std::to_string(files.index_bytes().size()) + " bytes)"});
    HeaderWalk walk{files, findings, 0, 0, {}, {}, 0};
    // A slot's place gives the message number: with base number 10, slot 3 is message 13. Holes
    // are skipped but keep their slot, so the numbers after them stay right. Bytes of a partial
    // last record are not visited, since records() rounds down.
    for (std::uint32_t slot = 0; slot < files.records(); ++slot) {
        const IndexRecord r = files.record(slot);
        if (!jam::is_hole(r)) walk.message(base.base_msg_num + slot, r);
    }
    // Needs a single shared difference and no header that matches its record. If a pack drops the
    // first 3 slots of a base numbered from 10 and stops before raising that number, slot 0 is
    // taken for message 10 while its header says 13, and so on with 3 throughout.
    if (walk.numbered == 0 && walk.offsets.size() == 1)
        findings.push_back({Severity::kDamage, {}, {},
                            "every header the index names is numbered " + std::to_string(walk.offsets.begin()->first) +
                                " above its record, as when a pack stopped between shifting the index and raising "
                                "the base number; repair rebuilds the index from the headers"});
    if (base.active_msgs != walk.live)
        findings.push_back({Severity::kDamage, {}, {}, "the base header counts " + std::to_string(base.active_msgs) +
                                                           " active messages, the index " + std::to_string(walk.live)});
    if (walk.other_crcs != 0)
        findings.push_back({Severity::kWarning, {}, {},
                            "index records with a recipient CRC other than the format's: " +
                                std::to_string(walk.other_crcs) +
                                " (crashmail writes its own; the library never trusts it)"});
    return findings;
}

CheckReport check_jam_area(const std::string &path, const Progress &) {
    CheckReport report;
    // Asked before opening, because a failed open tells only that it failed, while this gives the
    // system's reason.
    if (auto why = jam_refusal(path, platform::Access::kRead)) {
        report.outcome = Outcome::kFailed;
        report.error = *why;
        return report;
    }
    JamFiles files;
    // Opened for reading, which takes no lock, so another process may change the base during the
    // check.
    if (files.open(path, false) != JamFiles::Open::kOk) {
        report.outcome = Outcome::kFailed;
        report.error = "cannot read the files of " + path;
        return report;
    }
    report.findings = check_jam_files(files);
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
    if (files.open(path, false) != JamFiles::Open::kOk || !files.has_base_header()) return -1;
    const jam::BaseHeader &base = files.base();
    // The first comparison keeps the subtraction in the second from wrapping for numbers below the
    // base.
    if (number < base.base_msg_num || number - base.base_msg_num >= files.records()) return -1;
    const IndexRecord r = files.record(number - base.base_msg_num);
    ReadHeader h;
    // The header must also name the number asked for, so a record left pointing at another
    // message's header gives -1 and not the wrong message.
    if (jam::is_hole(r) || !files.read_header(r.header_offset, &h) || h.fixed.message_number != number) return -1;
    std::uint8_t fixed[jam::kFixedHeaderSize];
    jam::encode_fixed_header(h.fixed, fixed);
    // The full length, even when size is smaller and out holds just the beginning; a caller can
    // compare the two to see that it was cut. It counts the subfield bytes the file really holds,
    // which can be fewer than subfield_len.
    const std::uint64_t length = jam::kFixedHeaderSize + std::uint64_t{h.subfields.size()};
    const std::uint32_t head = std::min<std::uint32_t>(jam::kFixedHeaderSize, size);
    std::copy_n(fixed, head, out);
    if (size > head) std::copy_n(h.subfields.data(), std::min<std::uint64_t>(h.subfields.size(), size - head), out + head);
    return static_cast<std::int32_t>(length);
}

} // namespace tessaly::maint
