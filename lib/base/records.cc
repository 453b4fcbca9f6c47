// Field-by-field codecs of the indexed base's records, and the To-name hash.
#include "lib/base/records.h"

#include <cstring>

#include "lib/coding.h"

namespace tessaly::base {

using coding::get_u16;
using coding::get_u32;
using coding::put_u16;
using coding::put_u32;

namespace {

// Base header field offsets.
enum : unsigned {
    // The 2-byte record size at 0 is followed by two unused bytes, so the 32-bit fields start at
    // multiples of 4. The 80-byte name runs from 24 to 103, and the last field ends at 131,
    // leaving 132-255 reserved.
    kHdrRecordSize = 0,
    kHdrMessageCount = 4,
    kHdrHighestNumber = 8,
    kHdrProtectedCount = 12,
    kHdrHighWaterUid = 16,
    kHdrNextUid = 20,
    kHdrBaseName = 24,
    kHdrChainHead = 104,
    kHdrChainTail = 108,
    kHdrFreeHead = 112,
    kHdrFreeTail = 116,
    kHdrDataEnd = 120,
    kHdrMessageLimit = 124,
    kHdrAgeLimit = 128,
    kHdrFrameHeaderSize = 130,
};

} // namespace

void encode_base_header(const BaseHeader &h, std::uint8_t out[kBaseHeaderSize]) {
    // Cleared first because the puts below skip the unused bytes and the name loop stops early;
    // otherwise old buffer contents would end up in the record.
    std::memset(out, 0, kBaseHeaderSize);
    put_u16(out + kHdrRecordSize, h.header_record_size);
    put_u32(out + kHdrMessageCount, h.message_count);
    put_u32(out + kHdrHighestNumber, h.highest_number);
    put_u32(out + kHdrProtectedCount, h.protected_count);
    put_u32(out + kHdrHighWaterUid, h.high_water_uid);
    put_u32(out + kHdrNextUid, h.next_uid);
    // The name up to its terminator; the rest of the field stays zero.
    for (unsigned i = 0; i < kBaseNameSize && h.base_name[i] != '\0'; ++i)
        out[kHdrBaseName + i] = static_cast<std::uint8_t>(h.base_name[i]);
    put_u32(out + kHdrChainHead, h.message_chain_head);
    put_u32(out + kHdrChainTail, h.message_chain_tail);
    put_u32(out + kHdrFreeHead, h.free_chain_head);
    put_u32(out + kHdrFreeTail, h.free_chain_tail);
    put_u32(out + kHdrDataEnd, h.data_end);
    put_u32(out + kHdrMessageLimit, h.message_limit);
    put_u16(out + kHdrAgeLimit, h.age_limit_days);
    put_u16(out + kHdrFrameHeaderSize, h.frame_header_size);
}

// Checks nothing: damaged bytes become damaged fields, and callers test what they rely on, as
// write_msg does with frame_header_size.
void decode_base_header(const std::uint8_t in[kBaseHeaderSize], BaseHeader *h) {
    h->header_record_size = get_u16(in + kHdrRecordSize);
    h->message_count = get_u32(in + kHdrMessageCount);
    h->highest_number = get_u32(in + kHdrHighestNumber);
    h->protected_count = get_u32(in + kHdrProtectedCount);
    h->high_water_uid = get_u32(in + kHdrHighWaterUid);
    h->next_uid = get_u32(in + kHdrNextUid);
    // A name filling all 80 bytes comes back without a terminator, so readers of base_name must
    // stop at kBaseNameSize, as the encoder's loop does.
    std::memcpy(h->base_name, in + kHdrBaseName, kBaseNameSize);
    h->message_chain_head = get_u32(in + kHdrChainHead);
    h->message_chain_tail = get_u32(in + kHdrChainTail);
    h->free_chain_head = get_u32(in + kHdrFreeHead);
    h->free_chain_tail = get_u32(in + kHdrFreeTail);
    h->data_end = get_u32(in + kHdrDataEnd);
    h->message_limit = get_u32(in + kHdrMessageLimit);
    h->age_limit_days = get_u16(in + kHdrAgeLimit);
    h->frame_header_size = get_u16(in + kHdrFrameHeaderSize);
}

void encode_frame_header(const FrameHeader &h, std::uint8_t out[kFrameHeaderSize]) {
    // Stored as given, so the caller sets kFrameId beforehand, as store_message does.
    put_u32(out + 0, h.frame_id);
    put_u32(out + 4, h.next_link);
    put_u32(out + 8, h.prev_link);
    put_u32(out + 12, h.frame_capacity);
    put_u32(out + 16, h.used_length);
    put_u32(out + 20, h.control_length);
    put_u16(out + 24, h.frame_kind);
    // With no zero fill here, this put completes the 28 bytes. follows_last_frame compares encoded
    // headers bytewise, so stray values would make equal headers differ.
    put_u16(out + 26, 0);
}

void decode_frame_header(const std::uint8_t in[kFrameHeaderSize], FrameHeader *h) {
    h->frame_id = get_u32(in + 0);
    h->next_link = get_u32(in + 4);
    h->prev_link = get_u32(in + 8);
    h->frame_capacity = get_u32(in + 12);
    h->used_length = get_u32(in + 16);
    h->control_length = get_u32(in + 20);
    h->frame_kind = get_u16(in + 24);
}

// The three fields fill the 12 bytes exactly. Message n has its entry at (n - 1) * 12, so message
// 3 starts at byte 24.
void encode_index_entry(const IndexEntry &e, std::uint8_t out[kIndexEntrySize]) {
    put_u32(out + 0, e.frame_offset);
    put_u32(out + 4, e.uid);
    put_u32(out + 8, e.to_hash);
}

void decode_index_entry(const std::uint8_t in[kIndexEntrySize], IndexEntry *e) {
    e->frame_offset = get_u32(in + 0);
    e->uid = get_u32(in + 4);
    e->to_hash = get_u32(in + 8);
}

BaseHeader new_base_header(const char *base_name) {
    // Zeroed links mean empty chains, and a message_limit of 0 means no limit.
    BaseHeader h{};
    h.header_record_size = kBaseHeaderSize;
    // Ids start at 1; place_message refuses to add a message when next_uid is 0.
    h.next_uid = 1;
    h.data_end = kBaseHeaderSize;
    h.frame_header_size = kFrameHeaderSize;
    if (base_name != nullptr) {
        unsigned i = 0;
        // Copies at most 79 characters, so the terminator still fits at index 79; a longer name is
        // cut.
        for (; i + 1 < kBaseNameSize && base_name[i] != '\0'; ++i) h.base_name[i] = base_name[i];
        h.base_name[i] = '\0';
    }
    return h;
}

std::uint32_t to_name_hash(const char *name) {
    std::uint32_t h = 0;
    for (const char *p = name; *p != '\0'; ++p) {
        // The byte sign-widened: 0x80-0xFF become 0xFFFFFF80-0xFFFFFFFF.
        auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p)));
        // Widened bytes lie far above 'Z', so only ASCII letters fold: "AB" and "ab" both give
        // 0x61, then 0x610 + 0x62 = 0x672.
        if (value >= 'A' && value <= 'Z') value += 0x20;
        // The sum wraps modulo 2^32; byte 0xE4, widened to 0xFFFFFFE4, in effect subtracts 28.
        h = (h << 4) + value;
        // The top nibble is folded in with OR and left in place.
        std::uint32_t g = h & 0xF0000000u;
        // For example, 0x50000001 becomes 0x50000051. Clearing the nibble or using XOR would
        // change the hashes and no longer match those stored in index files.
        if (g != 0) h |= g >> 24;
    }
    return h & 0x7FFFFFFFu;
}

std::uint32_t index_to_hash(const char *to, std::uint32_t attributes) {
    std::uint32_t h = to_name_hash(to);
    // "AB" with the attribute gives 0x80000672, so comparing by name alone requires masking bit
    // 31.
    if ((attributes & 0x0004u) != 0) h |= 0x80000000u;
    return h;
}

} // namespace tessaly::base
