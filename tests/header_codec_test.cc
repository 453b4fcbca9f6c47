/*
 * Tests the header codec against literal byte offsets and checks how strings are normalised. One
 * test decodes a patterned buffer, compares fields with little-endian values the helpers here
 * assemble themselves, then encodes the result and expects the same bytes back. The other passes
 * unterminated strings and control characters through the normaliser.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lib/header_codec.h"

namespace {

std::uint16_t le16(const std::uint8_t *b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(const std::uint8_t *b, std::size_t at) {
    // The high half is widened before the shift, since a 16-bit value promoted to int could
    // overflow when shifted by 16.
    return le16(b, at) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

// Every byte different from its neighbours, so a field read from the wrong
// offset or with the wrong width shows.
void fill_pattern(std::uint8_t *b) {
    for (std::size_t i = 0; i < MESSAGE_HEADER_SIZE; ++i) {
        // Wraps modulo 256; as 7 is odd, no value repeats within 256 bytes.
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
}

TEST(HeaderCodecTest, FieldsSitAtTheirStoredOffsets) {
    std::uint8_t bytes[MESSAGE_HEADER_SIZE];
    fill_pattern(bytes);
    MessageHeader h;
    tessaly::decode_message_header(bytes, &h);

    EXPECT_EQ(le32(bytes, 0), h.attributes);
    EXPECT_EQ(0, std::memcmp(bytes + 4, h.from, 36));
    EXPECT_EQ(0, std::memcmp(bytes + 40, h.to, 36));
    EXPECT_EQ(0, std::memcmp(bytes + 76, h.subject, 72));
    EXPECT_EQ(le16(bytes, 148), h.origin.zone);
    EXPECT_EQ(le16(bytes, 150), h.origin.net);
    EXPECT_EQ(le16(bytes, 152), h.origin.node);
    EXPECT_EQ(le16(bytes, 154), h.origin.point);
    EXPECT_EQ(le16(bytes, 156), h.destination.zone);
    EXPECT_EQ(le16(bytes, 162), h.destination.point);
    EXPECT_EQ(le16(bytes, 164), h.date_written.date);
    EXPECT_EQ(le16(bytes, 166), h.date_written.time);
    EXPECT_EQ(le16(bytes, 168), h.date_arrived.date);
    EXPECT_EQ(le16(bytes, 170), h.date_arrived.time);
    EXPECT_EQ(le16(bytes, 172), h.reserved);
    EXPECT_EQ(le32(bytes, 174), h.reply_to);
    EXPECT_EQ(le32(bytes, 178), h.replies[0]);
    EXPECT_EQ(le32(bytes, 214), h.replies[9]);
    // The pattern is zero at offset 219 (219 * 7 + 3 = 1536), so a string comparison would stop
    // early here.
    EXPECT_EQ(0, std::memcmp(bytes + 218, h.date_text, 20));

    std::uint8_t again[MESSAGE_HEADER_SIZE];
    // Prefilled so that a byte the encoder skips shows up in the comparison.
    std::memset(again, 0xEE, sizeof again);
    tessaly::encode_message_header(h, again);
    EXPECT_EQ(0, std::memcmp(bytes, again, MESSAGE_HEADER_SIZE));
}

TEST(HeaderCodecTest, NormaliseTerminatesAndBlanksTheStrings) {
    MessageHeader h{};
    // Leaves no terminator: the last of the 36 bytes must become zero, hence length 35 below.
    std::memset(h.from, 'F', sizeof h.from);
    std::memset(h.date_text, 'D', sizeof h.date_text);
    std::strcpy(h.to, "To\x01name");
    std::strcpy(h.subject, "Cheap\tspam \xE9");
    tessaly::normalise_message_header(&h);
    EXPECT_EQ(35u, std::strlen(h.from));
    EXPECT_EQ(19u, std::strlen(h.date_text));
    EXPECT_STREQ("To name", h.to);
    EXPECT_STREQ("Cheap spam \xE9", h.subject);
}

} // namespace
