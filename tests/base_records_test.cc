// The indexed base's on-disk records and the To-name hash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/base/records.h"
#include "support/base_fixture.h"

using namespace tessaly::base;
using testing_support::BaseFixture;
using testing_support::FixtureMessage;
using testing_support::u32_at;

namespace {

// The explicit length keeps zero bytes, which fill much of these records and would end a C string
// early.
std::string bytes_of(const std::uint8_t *p, std::size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

} // namespace

TEST(BaseRecords, HeaderOfANewBaseIsExactlyTheEmptyLayout) {
    std::uint8_t image[kBaseHeaderSize];
    encode_base_header(new_base_header("/mail/net"), image);
    // The fixture's empty base is written from the layout independently.
    EXPECT_EQ(BaseFixture("/mail/net").data(), bytes_of(image, sizeof image));
}

TEST(BaseRecords, HeaderFieldsRoundTripAtTheirOffsets) {
    BaseFixture fixture("name");
    fixture.add_messages(2);
    fixture.add_free(40);
    fixture.protected_count = 3;
    fixture.message_limit = 9;
    fixture.high_water_uid = 2;
    fixture.age_limit_days = 0x1234;
    std::string data = fixture.data();

    BaseHeader h;
    decode_base_header(reinterpret_cast<const std::uint8_t *>(data.data()), &h);
    EXPECT_EQ(256, h.header_record_size);
    EXPECT_EQ(2u, h.message_count);
    EXPECT_EQ(2u, h.highest_number);
    EXPECT_EQ(3u, h.protected_count);
    EXPECT_EQ(2u, h.high_water_uid);
    EXPECT_EQ(3u, h.next_uid);
    EXPECT_STREQ("name", h.base_name);
    EXPECT_EQ(256u, h.message_chain_head);
    // Compared with the raw word at its offset, so the decoder is checked without working out
    // where the fixture placed the second message.
    EXPECT_EQ(u32_at(data, 108), h.message_chain_tail);
    EXPECT_EQ(u32_at(data, 112), h.free_chain_head);
    // Only one free frame was added, so it is both ends of its chain.
    EXPECT_EQ(h.free_chain_head, h.free_chain_tail);
    EXPECT_EQ(data.size(), h.data_end);
    EXPECT_EQ(9u, h.message_limit);
    EXPECT_EQ(0x1234, h.age_limit_days);
    EXPECT_EQ(28, h.frame_header_size);

    // Encoding the decoded header must give back all 256 bytes, which also covers fields not
    // compared one by one above.
    std::uint8_t again[kBaseHeaderSize];
    encode_base_header(h, again);
    EXPECT_EQ(data.substr(0, 256), bytes_of(again, sizeof again));
}

TEST(BaseRecords, FrameHeaderAndIndexEntryLayouts) {
    // Each field gets a different value, so two swapped fields cannot pass. The links also have
    // four different bytes, which pins the little-endian order: 0x11223344 is stored as 44 33 22
    // 11.
    FrameHeader f{kFrameId, 0x11223344u, 0x55667788u, 500, 300, 12, FRAME_ON_FREE_CHAIN};
    std::uint8_t bytes[kFrameHeaderSize];
    encode_frame_header(f, bytes);
    EXPECT_EQ(std::string("\x46\x42\xAE\xAF\x44\x33\x22\x11\x88\x77\x66\x55", 12), bytes_of(bytes, 12));
    EXPECT_EQ(500u, u32_at(bytes_of(bytes, 28), 12));
    EXPECT_EQ(300u, u32_at(bytes_of(bytes, 28), 16));
    EXPECT_EQ(12u, u32_at(bytes_of(bytes, 28), 20));
    EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), bytes_of(bytes + 24, 4));
    // Zeroed first, so a field the decoder skipped would show as 0 and not as a leftover value.
    FrameHeader back{};
    decode_frame_header(bytes, &back);
    EXPECT_EQ(0x11223344u, back.next_link);
    EXPECT_EQ(0x55667788u, back.prev_link);
    EXPECT_EQ(FRAME_ON_FREE_CHAIN, back.frame_kind);

    std::uint8_t entry[kIndexEntrySize];
    encode_index_entry({0x100, 7, 0x80006783u}, entry);
    // The length argument is needed here: the entry starts with a zero byte, so without it the
    // expected string would be empty.
    EXPECT_EQ(std::string("\x00\x01\x00\x00\x07\x00\x00\x00\x83\x67\x00\x80", 12), bytes_of(entry, 12));
    IndexEntry e{};
    decode_index_entry(entry, &e);
    EXPECT_EQ(0x100u, e.frame_offset);
    EXPECT_EQ(7u, e.uid);
    EXPECT_EQ(0x80006783u, e.to_hash);
}

// The expected values follow from shifting the sum left by four bits and adding the next byte:
// "abc" goes 0x61, 0x672, 0x6783. For "\xC9z" the first byte widens to 0xFFFFFFC9 and folds to
// 0xFFFFFFF9; shifted that is 0xFFFFFF90, and adding 0x7A wraps to 0x0A.
TEST(BaseRecords, ToNameHash) {
    struct Case {
        const char *name;
        std::uint32_t hash;
    } cases[] = {
        {"", 0},
        {"abc", 0x00006783u},
        {"ABC", 0x00006783u},            // A-Z fold
        {"abcdefghij", 0x1ABEFEFAu},     // the OR fold leaves the top bits set
        {"\xE9\x74\xE9", 0x00000029u},   // a sign-widened byte wraps the sum
        // Nothing outside A-Z folds, but a single byte of 0xC0 or above fills
        // the top nibble, which the OR fold copies over the low bits: both
        // of these come to the same value.
        {"\xC9", 0x7FFFFFF9u},
        {"\xE9", 0x7FFFFFF9u},
        {"\xC9z", 0x0000000Au},
        {"\xE9z", 0x0000000Au},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.hash, to_name_hash(c.name)) << c.name;
        // The fixture has its own hash, held to the same table so that the two cannot drift apart.
        // Attributes of 0 leave the top bit clear.
        EXPECT_EQ(c.hash, testing_support::fixture_to_hash(c.name, 0)) << c.name;
    }
    // A name hash must leave the top bit clear even after many folds, because the index hash uses
    // that bit for an attribute.
    EXPECT_EQ(0u, to_name_hash("A very long name that runs on and on and on") & 0x80000000u);
}

// Attribute 0x0004 becomes the top bit of the hash: 0x6783 turns into 0x80006783. The other two
// calls show that the remaining attribute bits change nothing, whether 0x0004 is clear or set.
TEST(BaseRecords, IndexHashCarriesAttributeBitFour) {
    EXPECT_EQ(0x80006783u, index_to_hash("abc", 0x0004));
    EXPECT_EQ(0x00006783u, index_to_hash("abc", 0x0003));
    EXPECT_EQ(0x80006783u, index_to_hash("abc", 0xFFFFFFFFu));
}
