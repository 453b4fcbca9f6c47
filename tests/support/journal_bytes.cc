/*
 * Edits a rollback journal held as a string and builds segments by hand. The editing functions
 * walk the segments by their payload sizes, change header fields in place and then sign again, so
 * that the checksum matches the new bytes. The signature depends on the format field and the
 * payload size, so both must be in place before signing.
 */
#include "support/journal_bytes.h"

#include <cstdint>

#include "lib/base/journal_format.h"

namespace testing_support {
namespace {

std::uint32_t payload_at(const std::string &j, std::size_t at) {
    const auto *h = reinterpret_cast<const std::uint8_t *>(j.data() + at);
    // The top byte is widened first because shifting it as an int could reach the sign bit.
    return h[40] | h[41] << 8 | h[42] << 16 | std::uint32_t{h[43]} << 24;
}

void put_u32(std::string &s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The segment's checksum as its format field says.
std::uint32_t checksum(const std::string &journal, std::size_t at) {
    const auto *h = reinterpret_cast<const std::uint8_t *>(&journal[at]);
    const std::uint32_t payload = payload_at(journal, at);
    const auto format = static_cast<std::uint16_t>(h[14] | h[15] << 8);
    return tessaly::base::journal_format::segment_checksum(h, h + 48, payload, format);
}

// Signs the segment as its format field says.
void sign(std::string &journal, std::size_t at) {
    const std::uint32_t sum = checksum(journal, at);
    for (int i = 0; i < 4; ++i) journal[at + 44 + i] = static_cast<char>(sum >> (8 * i));
}

} // namespace

std::vector<std::size_t> segment_starts(const std::string &journal) {
    std::vector<std::size_t> starts;
    // Stops at the first header that is cut short or whose payload runs past the end. In a journal
    // of 100 bytes whose first payload has 20, the next start would be 68; only 32 bytes remain,
    // so the result is just 0.
    for (std::size_t at = 0; journal.size() - at >= 48 && payload_at(journal, at) <= journal.size() - at - 48;
         at += 48 + payload_at(journal, at))
        starts.push_back(at);
    return starts;
}

void resign_journal(std::string &journal) {
    for (std::size_t at : segment_starts(journal)) sign(journal, at);
}

void journal_from_another_boot(std::string &journal) {
    // The XOR with a nonzero value always changes the byte, whatever it was; doing it twice
    // restores it.
    for (std::size_t at : segment_starts(journal)) journal[at + 24] = static_cast<char>(journal[at + 24] ^ 0x5A);
    resign_journal(journal);
}

void journal_torn_in_another_boot(std::string &journal) {
    for (std::size_t at : segment_starts(journal)) {
        // payload_at reads 40 bytes past its argument, so at + 4 reaches the checksum. This is
        // tested before the boot id changes, to judge the segment as it was found.
        const bool whole = checksum(journal, at) == payload_at(journal, at + 4); // the u32 at 44
        journal[at + 24] = static_cast<char>(journal[at + 24] ^ 0x5A);
        if (whole) sign(journal, at);
    }
}

void journal_without_boot(std::string &journal) {
    for (std::size_t at : segment_starts(journal))
        for (int i = 0; i < 16; ++i) journal[at + 24 + i] = 0;
    resign_journal(journal);
}

void set_journal_format(std::string &journal, std::uint16_t format) {
    for (std::size_t at : segment_starts(journal)) {
        journal[at + 14] = static_cast<char>(format);
        journal[at + 15] = static_cast<char>(format >> 8);
    }
    resign_journal(journal);
}

std::string earlier_segment(std::uint32_t salt, std::uint32_t sequence, std::uint16_t kind, std::uint32_t length0,
                            std::uint32_t length1, const std::vector<EarlierRecord> &records,
                            const std::uint8_t *boot_id) {
    std::string payload;
    for (const EarlierRecord &r : records) {
        // A record is 12 bytes, type at 0, file at 1, offset at 4 and size at 8, followed directly
        // by its bytes without padding.
        std::string h(12, '\0');
        h[0] = static_cast<char>(r.type);
        h[1] = static_cast<char>(r.file);
        put_u32(h, 4, r.offset);
        put_u32(h, 8, static_cast<std::uint32_t>(r.bytes.size()));
        payload += h + r.bytes;
    }
    std::string s(48, '\0');
    put_u32(s, 0, 0x4A424654u);
    put_u32(s, 4, salt);
    put_u32(s, 8, sequence);
    s[12] = static_cast<char>(kind);
    s[14] = 2; // the earlier format wrote the number of files here
    put_u32(s, 16, length0);
    put_u32(s, 20, length1);
    // Without an id the sixteen bytes stay zero, as journal_without_boot leaves them.
    if (boot_id != nullptr)
        for (int i = 0; i < 16; ++i) s[24 + i] = static_cast<char>(boot_id[i]);
    put_u32(s, 40, static_cast<std::uint32_t>(payload.size()));
    s += payload;
    // Comes last because it reads the format and payload size back from the finished segment.
    sign(s, 0);
    return s;
}

} // namespace testing_support
