// The journal's bytes (journal.h describes the layout): constants, the
// segment and record codecs and the positioned I/O that the writer
// (journal.cc) and the recovery (journal_recovery.cc) share.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace tessaly::base::journal_format {

inline constexpr std::uint32_t kMagic = 0x4A424654u; // "TFBJ"
inline constexpr std::uint32_t kSegmentHeaderSize = 48;
inline constexpr std::uint32_t kRecordHeaderSize = 12;
inline constexpr std::uint16_t kStepSegment = 1;
inline constexpr std::uint16_t kCommitSegment = 2;
// The segment header's format field (offset 14). The earlier format wrote
// the number of files there, always 2. The previous format (3) is this one
// but for the segment checksum, which it summed a byte at a time (checksum
// below); this one sums segments as written ranges are summed (RangeSum).
inline constexpr std::uint16_t kEarlierFormat = 2;
inline constexpr std::uint16_t kByteSummedFormat = 3;
inline constexpr std::uint16_t kFormat = 4;

// A format that opens a batch with the identity and ends commits with facts.
[[nodiscard]] inline bool has_facts(std::uint16_t format) {
    return format == kFormat || format == kByteSummedFormat;
}
[[nodiscard]] inline bool known_format(std::uint16_t format) {
    return has_facts(format) || format == kEarlierFormat;
}

inline constexpr std::uint8_t kImageRecord = 1;  // saved bytes of a file
inline constexpr std::uint8_t kNoteRecord = 2;   // a note of a commit
inline constexpr std::uint8_t kIntentRecord = 3; // ranges about to be written (step)
inline constexpr std::uint8_t kFactsRecord = 4;  // lengths and checksums after a step (commit)
inline constexpr std::uint32_t kIntentSize = 9;  // file, offset, length
inline constexpr std::uint32_t kWrittenSize = 13; // file, offset, length, checksum
// Facts flags: the step writes its outcome after the commit; the commit is a
// recovery's summary, which stands for every step before it.
inline constexpr std::uint32_t kOutcomeFollows = 1;
inline constexpr std::uint32_t kRecoverySummary = 2;

// The first segment of a batch: a commit holding one note, the identity.
// It is a note (a kind the earlier format's replay does not know) so that a
// reader of that format refuses the journal instead of misreading it.
inline constexpr std::uint8_t kIdentityNote = 'V';
inline constexpr std::uint32_t kIdentitySize = 1 + 2 * 20 + 1;
// File 0's head: the bytes a header merge outside a batch may rewrite.
inline constexpr std::uint32_t kHeadBytes = 256;

// A length not measured: the file is not cut back to it.
inline constexpr std::uint32_t kNotMeasured = 0xFFFFFFFFu;

// FNV-1a, a byte at a time: the segment checksum of the formats before this one.
inline constexpr std::uint32_t kChecksumStart = 2166136261u;
[[nodiscard]] std::uint32_t checksum(const std::uint8_t *bytes, std::size_t count, std::uint32_t h = kChecksumStart);
// The checksum of a segment: the header's first 44 bytes, then the payload,
// as the format sums them.
[[nodiscard]] std::uint32_t segment_checksum(const std::uint8_t *header, const std::uint8_t *payload,
                                             std::uint32_t size, std::uint16_t format);

// A record's 12-byte header at p: type, file, offset, length.
void put_record_header(std::uint8_t *p, std::uint8_t type, int file, std::uint32_t offset, std::uint32_t length);
// Appends the record, header and bytes; throws std::bad_alloc.
void append_record(std::vector<std::uint8_t> &to, std::uint8_t type, int file, std::uint32_t offset,
                   const void *bytes, std::uint32_t length);

// Appends the segment (header, then payload) to out; throws std::bad_alloc.
void append_segment(std::vector<std::uint8_t> &out, std::uint32_t salt, std::uint32_t sequence, std::uint16_t kind,
                    const std::uint32_t lengths[2], const std::uint8_t *payload, std::uint32_t size,
                    const std::uint8_t boot[platform::kBootIdSize], std::uint16_t format = kFormat);

// The boot this process runs in, asked for once.
const std::uint8_t *this_boot();

// All of count bytes at offset, in positioned writes.
[[nodiscard]] bool write_at(platform::File f, std::uint32_t offset, const std::uint8_t *bytes, std::uint32_t count);
// count bytes at offset; fewer only at the end of the file. -1 on an error.
[[nodiscard]] std::int64_t read_at(platform::File f, std::uint32_t offset, std::uint8_t *bytes, std::uint32_t count);
// The checksum of what a step wrote: four lanes of 8-byte words, fast
// enough to run over every message's text at its commit (it finds bytes that
// did not reach the disk, not a forger).
class RangeSum {
public:
    void add(const std::uint8_t *bytes, std::size_t count);
    [[nodiscard]] std::uint32_t finish() const;

private:
    std::uint64_t lanes_[4] = {0x243F6A8885A308D3u, 0x13198A2E03707344u, 0xA4093822299F31D0u,
                               0x082EFA98EC4E6C89u};
    std::uint8_t pending_[32] = {};
    std::size_t held_ = 0;   // bytes in pending_
    std::uint64_t total_ = 0;
};
[[nodiscard]] std::uint32_t range_checksum(const std::uint8_t *bytes, std::size_t count);
// The range checksum of count bytes at offset, read in pieces; false when
// the file holds fewer.
[[nodiscard]] bool checksum_of_range(platform::File f, std::uint32_t offset, std::uint32_t count, std::uint32_t *sum);

} // namespace tessaly::base::journal_format
