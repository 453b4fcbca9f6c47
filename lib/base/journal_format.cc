#include "lib/base/journal_format.h"

#include <cstring>

#include "lib/coding.h"

namespace tessaly::base::journal_format {

using coding::put_u16;
using coding::put_u32;

std::uint32_t checksum(const std::uint8_t *bytes, std::size_t count, std::uint32_t h) {
    for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

void append_record(std::vector<std::uint8_t> &to, std::uint8_t type, int file, std::uint32_t offset,
                   const void *bytes, std::uint32_t length) {
    const std::size_t at = to.size();
    to.resize(at + kRecordHeaderSize + length);
    std::uint8_t *p = to.data() + at;
    p[0] = type;
    p[1] = static_cast<std::uint8_t>(file);
    put_u16(p + 2, 0);
    put_u32(p + 4, offset);
    put_u32(p + 8, length);
    if (length != 0) std::memcpy(p + kRecordHeaderSize, bytes, length);
}

std::vector<std::uint8_t> encode_segment(std::uint32_t salt, std::uint32_t sequence, std::uint16_t kind,
                                         const std::uint32_t lengths[2], const std::uint8_t *payload,
                                         std::uint32_t size, const std::uint8_t boot[platform::kBootIdSize],
                                         std::uint16_t format) {
    std::vector<std::uint8_t> s(kSegmentHeaderSize + size);
    std::uint8_t *h = s.data();
    put_u32(h, kMagic);
    put_u32(h + 4, salt);
    put_u32(h + 8, sequence);
    put_u16(h + 12, kind);
    put_u16(h + 14, format);
    put_u32(h + 16, lengths[0]);
    put_u32(h + 20, lengths[1]);
    std::memcpy(h + 24, boot, platform::kBootIdSize);
    put_u32(h + 40, size);
    if (size != 0) std::memcpy(h + kSegmentHeaderSize, payload, size);
    std::uint32_t sum = checksum(h, 44);
    sum = checksum(h + kSegmentHeaderSize, size, sum);
    put_u32(h + 44, sum);
    return s;
}

const std::uint8_t *this_boot() {
    static std::uint8_t id[platform::kBootIdSize];
    static bool known = false;
    if (!known) {
        platform::boot_id(id);
        known = true;
    }
    return id;
}

bool write_at(platform::File f, std::uint32_t offset, const std::uint8_t *bytes, std::uint32_t count) {
    while (count > 0) {
        const std::int32_t done = platform::write_at(f, offset, bytes, count);
        if (done <= 0) return false;
        bytes += done;
        offset += static_cast<std::uint32_t>(done);
        count -= static_cast<std::uint32_t>(done);
    }
    return true;
}

std::int64_t read_at(platform::File f, std::uint32_t offset, std::uint8_t *bytes, std::uint32_t count) {
    std::uint32_t done = 0;
    while (done < count) {
        const std::int32_t got = platform::read_at(f, offset + done, bytes + done, count - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::uint32_t>(got);
    }
    return done;
}

bool checksum_of_range(platform::File f, std::uint32_t offset, std::uint32_t count, std::uint32_t *sum) {
    std::uint8_t piece[16384];
    std::uint32_t h = kChecksumStart;
    while (count > 0) {
        const std::uint32_t want = count < sizeof piece ? count : static_cast<std::uint32_t>(sizeof piece);
        if (read_at(f, offset, piece, want) != want) return false;
        h = checksum(piece, want, h);
        offset += want;
        count -= want;
    }
    *sum = h;
    return true;
}

} // namespace tessaly::base::journal_format
