// The 238-byte stored form of MessageHeader (little-endian, fields in
// declaration order without padding), as the indexed base keeps it.
#pragma once

#include <cstdint>

#include "tessaly/tessaly.h"

namespace tessaly {

void encode_message_header(const MessageHeader &header, std::uint8_t out[MESSAGE_HEADER_SIZE]);
void decode_message_header(const std::uint8_t in[MESSAGE_HEADER_SIZE], MessageHeader *header);

// The normalisation every store applies to a header it returns: a NUL in the
// last byte of from, to, subject and date_text, and bytes below 0x20 in
// from, to and subject turned into blanks.
void normalise_message_header(MessageHeader *header);

} // namespace tessaly
