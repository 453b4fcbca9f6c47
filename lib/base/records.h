// The on-disk records of the indexed base and their codecs.
//
// Data file (.fbd): a 256-byte BaseHeader, then frames from offset 256 to
// data_end, each a 28-byte FrameHeader followed by frame_capacity bytes:
// the 238-byte MessageHeader, control_length bytes of control information
// and the text. Index file (.fbi): one 12-byte IndexEntry per message, in
// message-number order. All numbers little-endian; offset 0 names no frame.
#pragma once

#include <cstdint>

namespace tessaly::base {

inline constexpr std::uint32_t kFrameId = 0xAFAE4246u;
inline constexpr std::uint16_t kBaseHeaderSize = 256;
inline constexpr std::uint16_t kFrameHeaderSize = 28;
inline constexpr std::uint16_t kIndexEntrySize = 12;
inline constexpr std::uint16_t kBaseNameSize = 80;

enum FrameKind : std::uint16_t {
    FRAME_IN_USE = 0,
    FRAME_ON_FREE_CHAIN = 1,
};

struct BaseHeader {
    std::uint16_t header_record_size;
    std::uint32_t message_count;
    std::uint32_t highest_number;
    std::uint32_t protected_count;
    std::uint32_t high_water_uid;
    std::uint32_t next_uid;
    char base_name[kBaseNameSize];
    std::uint32_t message_chain_head;
    std::uint32_t message_chain_tail;
    std::uint32_t free_chain_head;
    std::uint32_t free_chain_tail;
    std::uint32_t data_end;
    std::uint32_t message_limit;
    std::uint16_t age_limit_days;
    std::uint16_t frame_header_size;
};

struct FrameHeader {
    std::uint32_t frame_id;
    std::uint32_t next_link;
    std::uint32_t prev_link;
    std::uint32_t frame_capacity;
    std::uint32_t used_length;
    std::uint32_t control_length;
    std::uint16_t frame_kind;
};

struct IndexEntry {
    std::uint32_t frame_offset; // 0 = no message
    std::uint32_t uid;
    std::uint32_t to_hash; // bits 0-30 to_name_hash, bit 31 attribute 0x0004
};

// Encoding writes every byte of the record (reserved fields as 0); decoding
// reads the named fields and ignores the reserved ones.
void encode_base_header(const BaseHeader &h, std::uint8_t out[kBaseHeaderSize]);
void decode_base_header(const std::uint8_t in[kBaseHeaderSize], BaseHeader *h);
void encode_frame_header(const FrameHeader &h, std::uint8_t out[kFrameHeaderSize]);
void decode_frame_header(const std::uint8_t in[kFrameHeaderSize], FrameHeader *h);
void encode_index_entry(const IndexEntry &e, std::uint8_t out[kIndexEntrySize]);
void decode_index_entry(const std::uint8_t in[kIndexEntrySize], IndexEntry *e);

// The header of a new, empty base named base_name.
BaseHeader new_base_header(const char *base_name);

// The hash of a To name: bytes sign-widened, A-Z folded, shift-add with an
// OR fold of the top nibble, bit 31 cleared.
std::uint32_t to_name_hash(const char *name);
// to_name_hash(to) with bit 31 set when attributes has bit 0x0004.
std::uint32_t index_to_hash(const char *to, std::uint32_t attributes);

} // namespace tessaly::base
