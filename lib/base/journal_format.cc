/*
 * Lays out journal segments and records in memory, and computes the checksums that vouch for them
 * and for ranges of the base's files. A payload is built record by record, then append_segment
 * puts a header before it and seals both with one checksum. RangeSum carries its state from one
 * add to the next, so a range sums the same whether it is handed over whole or read from a file
 * piece by piece.
 */
#include "lib/base/journal_format.h"

#include <bit>
#include <cstring>

#include "lib/coding.h"
#include "platform/common/exact_io.h"

namespace tessaly::base::journal_format {

using coding::put_u16;
using coding::put_u32;

// FNV-1a steps from h, so a sum can go on where another ended: passing the sum of one piece as h
// gives the sum of both pieces joined. With count 0 it returns h.
std::uint32_t checksum(const std::uint8_t *bytes, std::size_t count, std::uint32_t h) {
    for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

void put_record_header(std::uint8_t *p, std::uint8_t type, int file, std::uint32_t offset, std::uint32_t length) {
    p[0] = type;
    p[1] = static_cast<std::uint8_t>(file);
    put_u16(p + 2, 0);
    put_u32(p + 4, offset);
    put_u32(p + 8, length);
}

// bytes must not point into to, whose storage the resize may move; it is not read when length is
// 0.
void append_record(std::vector<std::uint8_t> &to, std::uint8_t type, int file, std::uint32_t offset,
                   const void *bytes, std::uint32_t length) {
    const std::size_t at = to.size();
    to.resize(at + kRecordHeaderSize + length);
    put_record_header(to.data() + at, type, file, offset, length);
    if (length != 0) std::memcpy(to.data() + at + kRecordHeaderSize, bytes, length);
}

void append_segment(std::vector<std::uint8_t> &out, std::uint32_t salt, std::uint32_t sequence, std::uint16_t kind,
                    const std::uint32_t lengths[2], const std::uint8_t *payload, std::uint32_t size,
                    const std::uint8_t boot[platform::kBootIdSize], std::uint16_t format) {
    const std::size_t at = out.size();
    out.resize(at + kSegmentHeaderSize + size);
    std::uint8_t *h = out.data() + at;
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
    // Comes last: it sums the header's first 44 bytes, size included, and the payload already
    // copied behind them.
    put_u32(h + 44, segment_checksum(h, h + kSegmentHeaderSize, size, format));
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
    return platform::write_exact(f, offset, bytes, count) == 0;
}

std::int64_t read_at(platform::File f, std::uint32_t offset, std::uint8_t *bytes, std::uint32_t count) {
    return platform::read_at(f, offset, bytes, count); // short only at the file's end
}

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;

// The little-endian word at p: one load where the machine is little-endian.
std::uint64_t word_at(const std::uint8_t *p) {
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&w, p, sizeof w);
    } else {
        // Starts at the highest byte so that p[0] ends lowest: 01 02 and six zeros give 0x0201, as
        // the load above does.
        for (int i = 7; i >= 0; --i) w = w << 8 | p[i];
    }
    return w;
}

std::uint64_t mix(std::uint64_t lane, const std::uint8_t *p) {
    const std::uint64_t h = (lane ^ word_at(p)) * kMultiplier;
    // A product carries only upwards; the shift brings its high bits back down to the low ones.
    return h ^ (h >> 31);
}

// The lanes are held apart from the bytes (which may alias anything), so
// that the four run side by side.
void mix_blocks(std::uint64_t lanes[4], const std::uint8_t *p, std::size_t blocks) {
    std::uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    for (std::size_t n = 0; n < blocks; ++n, p += 32) {
        a = mix(a, p);
        b = mix(b, p + 8);
        c = mix(c, p + 16);
        d = mix(d, p + 24);
    }
    lanes[0] = a;
    lanes[1] = b;
    lanes[2] = c;
    lanes[3] = d;
}

} // namespace

// Whole 32-byte blocks go to the lanes, the rest waits in pending_. Adding 44 bytes mixes one
// block and holds 12; 10 more make 22 held; 20 more fill the block with 10 and leave 10 held.
void RangeSum::add(const std::uint8_t *bytes, std::size_t count) {
    total_ += count;
    if (held_ != 0) {
        const std::size_t take = count < 32 - held_ ? count : 32 - held_;
        std::memcpy(pending_ + held_, bytes, take);
        held_ += take;
        bytes += take;
        count -= take;
        // Without this return the lines below would set held_ to 0 and lose the bytes just kept.
        if (held_ < 32) return;
        mix_blocks(lanes_, pending_, 1);
        held_ = 0;
    }
    mix_blocks(lanes_, bytes, count / 32);
    held_ = count % 32;
    if (held_ != 0) std::memcpy(pending_, bytes + count - held_, held_);
}

// Folds in the length, the lanes in order, then the held bytes one by one. It changes no state, so
// more may be added afterwards.
std::uint32_t RangeSum::finish() const {
    std::uint64_t h = total_ * kMultiplier;
    for (std::uint64_t lane : lanes_) h = (h ^ lane) * kMultiplier;
    h = checksum(pending_, held_, static_cast<std::uint32_t>(h ^ (h >> 32)));
    return static_cast<std::uint32_t>(h);
}

std::uint32_t segment_checksum(const std::uint8_t *header, const std::uint8_t *payload, std::uint32_t size,
                               std::uint16_t format) {
    // Any other format is summed bytewise, header then payload as one run; 44 stops short of the
    // checksum's own field.
    if (format != kFormat) return checksum(payload, size, checksum(header, 44));
    RangeSum sum;
    sum.add(header, 44);
    sum.add(payload, size);
    return sum.finish();
}

std::uint32_t range_checksum(const std::uint8_t *bytes, std::size_t count) {
    RangeSum sum;
    sum.add(bytes, count);
    return sum.finish();
}

// Gives what range_checksum gives for the same bytes. A short read fails it and leaves *sum
// untouched.
bool checksum_of_range(platform::File f, std::uint32_t offset, std::uint32_t count, std::uint32_t *sum) {
    std::uint8_t piece[16384];
    RangeSum h;
    while (count > 0) {
        const std::uint32_t want = count < sizeof piece ? count : static_cast<std::uint32_t>(sizeof piece);
        if (read_at(f, offset, piece, want) != want) return false;
        h.add(piece, want);
        offset += want;
        count -= want;
    }
    *sum = h.finish();
    return true;
}

} // namespace tessaly::base::journal_format
