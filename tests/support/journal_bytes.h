// The rollback journal's segments as bytes, for tests that change them:
// 48-byte headers (format at 14, the writer's boot id at 24, payload size at
// 40, checksum at 44) each followed by its payload; the checksum is the
// library's segment checksum for the segment's format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Recomputes every segment's checksum after its bytes were changed.
void resign_journal(std::string &journal);
// Makes every segment look written before a restart of the system.
void journal_from_another_boot(std::string &journal);
// The same for a journal a crash may have left torn: a segment whose
// checksum fails keeps failing (its boot id changed, its checksum not).
void journal_torn_in_another_boot(std::string &journal);
// Makes every segment look written where no boot id could be read.
void journal_without_boot(std::string &journal);
// Sets every segment's format field.
void set_journal_format(std::string &journal, std::uint16_t format);
// Where each whole segment begins.
std::vector<std::size_t> segment_starts(const std::string &journal);

// A segment of the earlier format (no identity, no facts), for a journal
// built by hand: records are (type, file, offset, bytes).
struct EarlierRecord {
    std::uint8_t type; // 1 image, 2 note
    std::uint8_t file;
    std::uint32_t offset;
    std::string bytes;
};
std::string earlier_segment(std::uint32_t salt, std::uint32_t sequence, std::uint16_t kind, std::uint32_t length0,
                            std::uint32_t length1, const std::vector<EarlierRecord> &records,
                            const std::uint8_t *boot_id /* 16 bytes; null: none */);

} // namespace testing_support
