#include <gtest/gtest.h>

#include "platform/common/ascii.h"

namespace {

namespace ascii = tessaly::ascii;

// Only the 52 ASCII letters change case; the bytes beside the letter ranges
// and every byte from 0x80 up (code page letters) stay as they are.
TEST(AsciiTest, OnlyAsciiLettersChangeCase) {
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        const bool upper = b >= 'A' && b <= 'Z';
        const bool lower = b >= 'a' && b <= 'z';
        EXPECT_EQ(upper || lower, ascii::is_letter(c)) << b;
        EXPECT_EQ(lower ? static_cast<char>(b - 32) : c, ascii::to_upper(c)) << b;
        EXPECT_EQ(upper ? static_cast<char>(b + 32) : c, ascii::to_lower(c)) << b;
        const auto u = static_cast<unsigned char>(b);
        EXPECT_EQ(static_cast<unsigned char>(ascii::to_upper(c)), ascii::to_upper(u)) << b;
        EXPECT_EQ(static_cast<unsigned char>(ascii::to_lower(c)), ascii::to_lower(u)) << b;
    }
}

TEST(AsciiTest, EqualIgnoringCase) {
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"AREA", "area", true}, {"aReA", "ArEa", true}, {"", "", true},
        {"area", "areas", false}, {"areas", "area", false}, {"@", "`", false},
        {"[", "{", false},      {"\xC4", "\xE4", false}, // code page letters are not folded
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.equal, ascii::equal_ignoring_case(c.a, c.b)) << c.a << " " << c.b;
        EXPECT_EQ(c.equal, ascii::equal_ignoring_case(std::string_view(c.a), std::string_view(c.b))) << c.a;
    }
    // Views end at their length, not at a NUL.
    EXPECT_TRUE(ascii::equal_ignoring_case(std::string_view("AREAS", 4), std::string_view("area")));
    EXPECT_FALSE(ascii::equal_ignoring_case(std::string_view("ar\0a", 4), std::string_view("ar\0b", 4)));
}

} // namespace
