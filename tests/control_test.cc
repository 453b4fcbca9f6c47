/*
 * Tests the functions that cut control lines off the front of a text into a block of fields led by
 * 0x01, turn such a block back into text, look up, remove and count its fields, and move address
 * fields into a pair of NetAddress values. Most tests are tables of input and expected result, run
 * on the ControlTest fixture, whose allocation hooks count what is taken and given back. A block
 * from an extract function therefore has to go to free_control_info, and a text or field to
 * free_control_text, before the test ends. The parsers for addresses and 16-bit numbers are tested
 * at the end, without the fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/control_internal.h"
#include "support/alloc_hooks.h"

namespace {

using testing_support::alloc_calls;
using testing_support::alloc_stats;
using testing_support::start_counting_library;

// Every test runs on counting hooks and must give back all it took.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }
    // The balance is read while the counting hooks are still in place; only then is the default
    // library started again for whatever test comes next.
    void TearDown() override {
        EXPECT_EQ(0, alloc_stats().outstanding);
        testing_support::start_default_library();
    }
};

// A heap copy without terminator, so that the sanitizer sees any read past it.
std::vector<char> unterminated(const std::string &bytes) {
    // The vector is exactly as long as the bytes, so its data has to be passed together with its
    // size and never to a function that looks for a NUL.
    return std::vector<char>(bytes.begin(), bytes.end());
}

TEST_F(ControlTest, ExtractCutsLeadingControlLinesIntoABlock) {
    // Literals such as "\x01" "A" are split because a hex escape swallows all hex digits after it:
    // "\x01A" would be the single byte 0x1A. Before letters like T or M no split is needed.
    struct Case {
        const char *text;
        const char *block;
        // In the third case the leading CR and LF are skipped, then two control lines end at bytes
        // 4 and 7, so the body "C" is at offset 8. An AREA: line has no 0x01 in the text but gets
        // one in the block.
        long body; // offset of the remaining text
    } cases[] = {
        {"Hello", "", 0},
        {"", "", 0},
        {"\r\n\x01" "A\r\x01" "B\nC", "\x01" "A\x01" "B", 8},
        {"AREA:X\r\x01Y\rtext", "\x01" "AREA:X\x01Y", 10},
        {"hi\rAREA:X\r", "", 0},             // only leading lines count
        {"\x01" "A\rhi\r\x01" "B\r", "\x01" "A", 3},
        {"area:X\rtext", "", 0},             // AREA: is upper case only
        {"\x01" "A\x8D" "B", "\x01" "A", 3}, // 0x8D ends a line
        {"\x01" "A\x01" "B\r", "\x01" "A\x01" "B", 5},
        {"\x01", "\x01", 1},                 // 0x01 as the last byte
        {"\x01" "A", "\x01" "A", 2},
        {"\r\n", "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const char *body = nullptr;
        // An arbitrary start value that shows the length is reduced by the bytes cut off: with a
        // body offset of 8, 92 remain.
        std::uint16_t length = 100;
        char *block = extract_control_info(c.text, &body, &length);
        ASSERT_NE(nullptr, block);
        EXPECT_STREQ(c.block, block);
        // The block ends in two NULs, even when it is empty.
        EXPECT_EQ('\0', block[std::strlen(block) + 1]); // the second NUL
        EXPECT_EQ(c.body, body - c.text);
        EXPECT_EQ(100 - c.body, length);
        // The scan with null outputs gives the size the block needs, both NULs included: 4
        // characters and 2 NULs make 6 for the third case.
        EXPECT_EQ(std::strlen(c.block) + 2, tessaly::scan_control_lines(c.text, nullptr, nullptr));
        free_control_info(block);
    }
}

// The control line takes 1 + 7 + 1 = 9 bytes with its CR. The length isn't checked against that,
// so a caller who passes too small a length gets a wrapped value, not an error.
TEST_F(ControlTest, ExtractLengthAndBodyAreOptionalAndLengthWraps) {
    char *block = extract_control_info("\x01" "ABCDEFG\rx", nullptr, nullptr);
    ASSERT_NE(nullptr, block);
    free_control_info(block);

    std::uint16_t length = 3;
    block = extract_control_info("\x01" "ABCDEFG\rx", nullptr, &length);
    EXPECT_EQ(65530, length); // 3 - 9 in 16 bits
    free_control_info(block);
}

// The buffers have no terminator, so the size alone has to stop the scan, also in the middle of a
// tag or just after a 0x01. The case with a NUL is built with an explicit length of 5, as a plain
// literal would end at the NUL.
TEST_F(ControlTest, BoundedExtractStopsAtTheEndOfItsBuffer) {
    struct Case {
        std::string bytes; // no terminator
        const char *block;
        long body;
    } cases[] = {
        {"\x01" "ABCDEFG", "\x01" "ABCDEFG", 8},
        {"\x01" "AB\r\x01", "\x01" "AB\x01", 5},
        {"\rAREA", "", 1},      // a tag cut off by the end is no tag
        {std::string("\x01" "A\0\x01" "B", 5), "\x01" "A", 2}, // a NUL ends it too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::vector<char> buffer = unterminated(c.bytes);
        const char *body = nullptr;
        char *block = tessaly::extract_control_info_bounded(buffer.data(), buffer.size(), &body,
                                                            nullptr);
        ASSERT_NE(nullptr, block);
        EXPECT_STREQ(c.block, block);
        EXPECT_EQ(c.body, body - buffer.data());
        free_control_info(block);
    }
}

TEST_F(ControlTest, ExtractRefusesABlockBeyond16BitsInsteadOfWrapping) {
    // One control line of n bytes needs a block of n + 3 and 20 spare bytes.
    for (std::size_t n : {std::size_t{65512}, std::size_t{65513}, std::size_t{70000}}) {
        std::string text = "\x01"; // appended piece by piece: gcc's -O3 -Wrestrict misfires on "..." + string
        text.append(n, 'x');
        text += "\rbody";
        const char *body = nullptr;
        std::uint16_t length = 7;
        char *block = extract_control_info(text.c_str(), &body, &length);
        if (n == 65512) {
            ASSERT_NE(nullptr, block);
            // The block holds the 0x01 and the n letters; the CR that ended the line isn't kept.
            EXPECT_EQ(n + 1, std::strlen(block));
            EXPECT_STREQ("body", body);
            free_control_info(block);
        } else {
            EXPECT_EQ(nullptr, block) << n;
            // A refusal leaves both outputs as the caller set them, so body is still null and
            // length still 7.
            EXPECT_EQ(nullptr, body);
            EXPECT_EQ(7, length);
        }
    }
}

TEST_F(ControlTest, AllocationFailuresGiveNullAndChangeNothing) {
    // The argument 1 makes the first allocation fail. The hooks are armed again before the later
    // calls, so that each function meets the failure at its own first allocation.
    start_counting_library(1);
    const char *body = nullptr;
    std::uint16_t length = 9;
    EXPECT_EQ(nullptr, extract_control_info("\x01" "A\rB", &body, &length));
    EXPECT_EQ(nullptr, body);
    EXPECT_EQ(9, length);

    start_counting_library(1);
    EXPECT_EQ(nullptr, control_info_to_text("\x01" "A"));
    start_counting_library(1);
    EXPECT_EQ(nullptr, get_control_field("\x01" "FMPT 1", "FMPT"));

    // An array rather than a pointer to a literal, because remove_control_field and
    // apply_address_kludges edit the block in place.
    char block[] = "\x01" "FMPT 1";
    start_counting_library(1);
    remove_control_field(block, "FMPT");
    EXPECT_STREQ("\x01" "FMPT 1", block);

    NetAddress origin{1, 2, 3, 4};
    NetAddress destination{5, 6, 7, 8};
    start_counting_library(1);
    // With memory the FMPT field would set the origin's point to 1 and vanish from the block. On
    // failure the point stays 4 and the field stays too, so the address information isn't lost.
    apply_address_kludges(block, &origin, &destination);
    EXPECT_EQ(4, origin.point);
    EXPECT_STREQ("\x01" "FMPT 1", block);
}

// A field becomes its text plus a CR. The 0x01 is dropped only before AREA: with its colon, so
// "AREA" alone keeps it. A 0x01 at the very end adds no line, whereas an empty field before
// another one gives a line of its own.
TEST_F(ControlTest, BlockToTextGivesOneLinePerField) {
    struct Case {
        const char *block;
        const char *text;
    } cases[] = {
        {"\x01" "AREA:X\x01Y", "AREA:X\r\x01Y\r"},
        {"\x01" "MSGID: 1:2/3 abc\x01PID: x", "\x01MSGID: 1:2/3 abc\r\x01PID: x\r"},
        {"", ""},
        {"X\x01Y", ""}, // must begin with 0x01
        {"\x01", ""},
        {"\x01" "A\x01", "\x01" "A\r"},
        {"\x01\x01" "A", "\x01\r\x01" "A\r"},
        {"\x01" "AREA", "\x01" "AREA\r"},
    };
    for (const Case &c : cases) {
        char *text = control_info_to_text(c.block);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(c.text, text) << testing::PrintToString(std::string(c.block));
        free_control_text(text);
    }
    // A null block gives null, unlike an empty block, which gives an allocated empty text that
    // must be freed.
    EXPECT_EQ(nullptr, control_info_to_text(nullptr));
}

TEST_F(ControlTest, BoundedBlockToTextStopsAtTheEndOfItsBuffer) {
    // The last field ends right after "AREA", so the check for the colon would read past the
    // buffer if it ignored the size.
    std::vector<char> block = unterminated("\x01" "AB\x01" "AREA");
    char *text = tessaly::control_info_to_text_bounded(block.data(), block.size());
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("\x01" "AB\r\x01" "AREA\r", text);
    free_control_text(text);
}

TEST_F(ControlTest, BlockToTextRefusesATextBeyond16Bits) {
    // 40,000 empty fields would need 80,020 bytes.
    const std::string block(40000, '\x01');
    const long calls = alloc_calls();
    EXPECT_EQ(nullptr, control_info_to_text(block.c_str()));
    EXPECT_EQ(calls, alloc_calls()); // refused before the hook is asked
}

// The lookup finds the first place where the name appears anywhere in the block and accepts it
// only if a 0x01 stands right before it. In the third case that place lies inside MSGID, so the
// result is null although a real FMPT field follows. The returned copy leaves out the 0x01.
TEST_F(ControlTest, GetFieldTakesOnlyTheFirstOccurrenceWhenItOpensAField) {
    struct Case {
        const char *block;
        const char *name;
        const char *field; // null: none
    } cases[] = {
        {"\x01" "FMPT 3\x01TOPT 4", "TOPT", "TOPT 4"},
        {"\x01" "FMPT 3\x01TOPT 4", "FMPT", "FMPT 3"},
        {"\x01MSGID: FMPT\x01" "FMPT 3", "FMPT", nullptr},
        {"FMPT 3\x01" "FMPT 4", "FMPT", nullptr}, // the first byte follows no 0x01
        {"\x01" "FMPT", "FMPT", "FMPT"},
        {"\x01" "A", "B", nullptr},
        {"\x01" "A", "", nullptr},
        {"", "A", nullptr},
    };
    for (const Case &c : cases) {
        char *field = get_control_field(c.block, c.name);
        if (c.field == nullptr) {
            EXPECT_EQ(nullptr, field) << c.name;
        } else {
            ASSERT_NE(nullptr, field) << c.name;
            EXPECT_STREQ(c.field, field);
        }
        // Also runs for the cases that found nothing, so a null field is passed here.
        free_control_text(field);
    }
    EXPECT_EQ(nullptr, get_control_field(nullptr, "A"));
}

// The name is compared as a prefix, so FMPT also removes FMPTX, and an empty name removes all
// fields. Unlike the lookup, a match inside another field's text doesn't count and doesn't stop
// the search.
TEST_F(ControlTest, RemoveFieldRemovesEveryFieldStartingWithTheName) {
    struct Case {
        const char *block;
        const char *name;
        const char *after;
    } cases[] = {
        {"\x01" "FMPT 3\x01TOPT 4", "FMPT", "\x01TOPT 4"},
        {"\x01" "A\x01" "FMPTX\x01" "B\x01" "FMPT 1", "FMPT", "\x01" "A\x01" "B"},
        {"\x01MSGID: \x01" "FMPT", "FMPT", "\x01MSGID: "},
        {"\x01" "A", "B", "\x01" "A"},
        {"\x01" "A\x01", "A", "\x01"},
        {"\x01" "A\x01" "B", "", ""},
    };
    for (const Case &c : cases) {
        std::string block = c.block;
        remove_control_field(block.data(), c.name);
        // The removal shortens the text by moving the NUL, but the std::string keeps its old size.
        // The comparison therefore goes through c_str() and ends at the first NUL.
        EXPECT_STREQ(c.after, block.c_str()) << testing::PrintToString(std::string(c.block));
    }
    remove_control_field(nullptr, "A");
}

TEST_F(ControlTest, CountAndBlank) {
    EXPECT_EQ(2, count_control_fields("\x01" "A\x01" "B"));
    EXPECT_EQ(0, count_control_fields(""));
    EXPECT_EQ(0, count_control_fields(nullptr));

    // Bytes below 0x20 turn into spaces, while 0x7F and 0xE9 stay. 0xE9 is negative where char is
    // signed, so it would be blanked too if the bytes were compared as signed values. The change
    // is made in place and the same pointer comes back.
    char name[] = "a\tb\x01" "c\x1F\x7F\xE9";
    EXPECT_EQ(name, blank_control_chars(name));
    EXPECT_STREQ("a b c \x7F\xE9", name);
    EXPECT_EQ(nullptr, blank_control_chars(nullptr));
}

// INTL names the destination first and the origin second. It is used only if net and node of both
// match the header: 270/17 and 270/18 fit the first case, so both zones become 2, but a
// destination of 270/99 leaves the header and the field alone. FMPT sets the origin's point and
// TOPT the destination's, and a field that was used is removed from the block.
TEST_F(ControlTest, AddressKludgesMoveIntoTheHeader) {
    struct Case {
        const char *block;
        // The initializers run zone, net, node, point. In the FMPT case without a number the
        // origin's point goes from 9 to 0, so a bare field still overwrites the header.
        NetAddress origin, destination;               // before
        NetAddress origin_after, destination_after;
        const char *block_after;
    } cases[] = {
        {"\x01INTL 2:270/17 2:270/18", {1, 270, 18, 0}, {1, 270, 17, 0},
         {2, 270, 18, 0}, {2, 270, 17, 0}, ""},
        // another pair of nodes: nothing changes
        {"\x01INTL 2:270/17 2:270/18", {1, 270, 18, 0}, {1, 270, 99, 0},
         {1, 270, 18, 0}, {1, 270, 99, 0}, "\x01INTL 2:270/17 2:270/18"},
        {"\x01INTL 2:270/17.1 3:270/18.2", {1, 270, 18, 0}, {1, 270, 17, 0},
         {3, 270, 18, 2}, {2, 270, 17, 1}, ""},
        {"\x01" "FMPT 3", {1, 2, 3, 0}, {1, 2, 4, 0}, {1, 2, 3, 3}, {1, 2, 4, 0}, ""},
        {"\x01" "FMPT", {1, 2, 3, 9}, {1, 2, 4, 0}, {1, 2, 3, 0}, {1, 2, 4, 0}, ""},
        {"\x01TOPT 7\x01MSGID: x", {1, 2, 3, 0}, {1, 2, 4, 0}, {1, 2, 3, 0}, {1, 2, 4, 7},
         "\x01MSGID: x"},
        {"\x01INTL 2:270/17 2:270/18\x01" "FMPT 5\x01TOPT 6\x01MSGID: 2:270/18 12",
         {1, 270, 18, 0}, {1, 270, 17, 0}, {2, 270, 18, 5}, {2, 270, 17, 6},
         "\x01MSGID: 2:270/18 12"},
        {"\x01MSGID: FMPT 3", {1, 2, 3, 0}, {1, 2, 4, 0}, {1, 2, 3, 0}, {1, 2, 4, 0},
         "\x01MSGID: FMPT 3"},
    };
    auto same = [](const NetAddress &a, const NetAddress &b) {
        return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.block)));
        std::string block = c.block;
        NetAddress origin = c.origin;
        NetAddress destination = c.destination;
        apply_address_kludges(block.data(), &origin, &destination);
        EXPECT_TRUE(same(c.origin_after, origin));
        EXPECT_TRUE(same(c.destination_after, destination));
        EXPECT_STREQ(c.block_after, block.c_str());
    }
}

// A lone number is the node, and a number before a slash is the net. A dot sets the point even
// with no digits after it, so "17." gives point 0, whereas "17" without the dot would leave it
// alone.
TEST(NetAddressTest, PartsTheTextGivesAreSetAndTheRestKept) {
    struct Case {
        const char *text;
        std::uint16_t zone, net, node, point;
    } cases[] = {
        {"2:270/17.1", 2, 270, 17, 1},
        {"270/17", 9, 270, 17, 9},
        {"2:270", 2, 9, 270, 9}, // after the colon without a slash: the node
        {".5", 9, 9, 9, 5},
        {"17.", 9, 9, 17, 0},
        {"", 9, 9, 9, 9},
        {"65537/-1", 9, 1, 65535, 9},
    };
    for (const Case &c : cases) {
        // The 9s mark parts that weren't written: a 9 in the expected values means the text didn't
        // give that part.
        std::uint16_t zone = 9, net = 9, node = 9, point = 9;
        tessaly::parse_net_address(c.text, &zone, &net, &node, &point);
        EXPECT_EQ(c.zone, zone) << c.text;
        EXPECT_EQ(c.net, net) << c.text;
        EXPECT_EQ(c.node, node) << c.text;
        EXPECT_EQ(c.point, point) << c.text;
    }
    std::uint16_t net = 9;
    // Null outputs are skipped, yet the parts before them are still parsed, so the net is found
    // behind the zone.
    tessaly::parse_net_address("2:270/17.1", nullptr, &net, nullptr, nullptr);
    EXPECT_EQ(270, net);
}

// Leading blanks and one sign are accepted, and reading stops at the first character that isn't a
// digit. Values are reduced modulo 65536, not clamped: 70000 gives 70000 - 65536 = 4464, and -1
// gives 65535. Text without a number gives 0.
TEST(NetAddressTest, NumbersReadAsTheCLibraryDoesIn16Bits) {
    struct Case {
        const char *text;
        std::uint16_t value;
    } cases[] = {
        {"17", 17}, {"  +5x", 5}, {"\t\n 3", 3}, {"-1", 65535}, {"65536", 0},
        {"70000", 4464}, {"", 0}, {"x1", 0}, {"- 1", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.value, tessaly::parse_u16(c.text)) << c.text;
}

} // namespace
