// Field-by-field codecs of the JAM records and the format's CRC-32.
#include "lib/jam/records.h"

#include <array>
#include <cstring>

#include "lib/coding.h"

namespace tessaly::jam {

using coding::get_u16;
using coding::get_u32;
using coding::put_u16;
using coding::put_u32;

// Records are translated between their exact file bytes and plain structs, so the structs' padding
// never reaches the disk. Base and fixed headers are recognised by their signature, and a decoder
// that does not find it leaves the caller's struct untouched; index records carry none, so their
// eight bytes decode whatever they hold. Subfields are walked in place inside a header's bytes,
// without copying. The checksum folds case, so names that differ only in ASCII case give one
// value.
bool has_signature(const std::uint8_t *p) { return std::memcmp(p, kSignature, sizeof kSignature) == 0; }

void encode_base_header(const BaseHeader &h, std::uint8_t image[kBaseHeaderSize]) {
    std::memcpy(image, kSignature, sizeof kSignature);
    put_u32(image + 4, h.date_created);
    put_u32(image + kModCounterAt, h.mod_counter);
    put_u32(image + kActiveMsgsAt, h.active_msgs);
    put_u32(image + 16, h.password_crc);
    put_u32(image + 20, h.base_msg_num);
}

bool decode_base_header(const std::uint8_t image[kBaseHeaderSize], BaseHeader *h) {
    if (!has_signature(image)) return false;
    h->date_created = get_u32(image + 4);
    h->mod_counter = get_u32(image + kModCounterAt);
    h->active_msgs = get_u32(image + kActiveMsgsAt);
    h->password_crc = get_u32(image + 16);
    h->base_msg_num = get_u32(image + 20);
    return true;
}

void encode_fixed_header(const FixedHeader &h, std::uint8_t out[kFixedHeaderSize]) {
    std::memcpy(out, kSignature, sizeof kSignature);
    put_u16(out + 4, h.revision);
    put_u16(out + 6, h.reserved_word);
    // The order of this list is the file layout: entry i lies at 8 + 4 * i. The attribute is entry
    // 11, at 52, which is kAttributeAt, and the 17 entries end at byte 76.
    const std::uint32_t fields[] = {h.subfield_len,   h.times_read,    h.msgid_crc,      h.reply_crc,
                                    h.reply_to,       h.reply_1st,     h.reply_next,     h.date_written,
                                    h.date_received,  h.date_processed, h.message_number, h.attribute,
                                    h.attribute2,     h.offset,        h.txt_len,        h.password_crc,
                                    h.cost};
    for (std::size_t i = 0; i < std::size(fields); ++i) put_u32(out + 8 + 4 * i, fields[i]);
}

bool decode_fixed_header(const std::uint8_t in[kFixedHeaderSize], FixedHeader *h) {
    if (!has_signature(in)) return false;
    h->revision = get_u16(in + 4);
    h->reserved_word = get_u16(in + 6);
    // The same order as in encode_fixed_header; the two lists must change together, or headers
    // read back with their fields swapped.
    std::uint32_t *fields[] = {&h->subfield_len,   &h->times_read,     &h->msgid_crc,      &h->reply_crc,
                               &h->reply_to,       &h->reply_1st,      &h->reply_next,     &h->date_written,
                               &h->date_received,  &h->date_processed, &h->message_number, &h->attribute,
                               &h->attribute2,     &h->offset,         &h->txt_len,        &h->password_crc,
                               &h->cost};
    for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = get_u32(in + 8 + 4 * i);
    return true;
}

void encode_index_record(const IndexRecord &r, std::uint8_t out[kIndexRecordSize]) {
    put_u32(out, r.to_crc);
    put_u32(out + 4, r.header_offset);
}

void decode_index_record(const std::uint8_t in[kIndexRecordSize], IndexRecord *r) {
    r->to_crc = get_u32(in);
    r->header_offset = get_u32(in + 4);
}

bool SubfieldReader::next(Subfield *out) {
    if (cut_ || size_ - at_ < kSubfieldHeadSize) {
        // One to seven bytes left over cannot hold a head and count as a cut; none left is the
        // normal end.
        if (!cut_ && at_ != size_) cut_ = true;
        return false;
    }
    const std::uint8_t *p = bytes_ + at_;
    const std::uint32_t length = get_u32(p + 4);
    // Subtracting avoids the wrap that adding a huge length to at_ could cause. With 30 bytes and
    // at_ at 10, a length of 12 just fits and 13 stops the walk for good.
    if (length > size_ - at_ - kSubfieldHeadSize) {
        cut_ = true;
        return false;
    }
    out->lo_id = get_u16(p);
    out->hi_id = get_u16(p + 2);
    out->length = length;
    // The data stays in the caller's buffer, which must outlive it. The head lies directly before
    // it, and rewrite_header steps back over those eight bytes to copy a subfield whole.
    out->data = p + kSubfieldHeadSize;
    at_ += kSubfieldHeadSize + length;
    return true;
}

// The caller provides room for the head and the data, as nothing here checks it.
std::uint32_t encode_subfield(std::uint16_t lo_id, const void *data, std::uint32_t length, std::uint8_t *out) {
    put_u16(out, lo_id);
    put_u16(out + 2, 0);
    put_u32(out + 4, length);
    // With length 0 the data pointer is not used and may be null.
    if (length != 0) std::memcpy(out + kSubfieldHeadSize, data, length);
    return kSubfieldHeadSize + length;
}

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Each step drops one low bit, folding in the polynomial when that bit was set. Entry 128
        // shifts down to 1 in seven steps, and the eighth makes it 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

} // namespace

// No bytes at all give the seed back, which equals kNoCrc.
std::uint32_t lowered_crc(const void *bytes, std::size_t length) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t b = p[i];
        // Only ASCII capitals change, whatever the locale; bytes from 0x80 up enter the checksum
        // as they are.
        if (b >= 'A' && b <= 'Z') b = static_cast<std::uint8_t>(b + ('a' - 'A'));
        crc = kCrcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

} // namespace tessaly::jam
