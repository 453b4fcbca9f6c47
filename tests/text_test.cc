#include <gtest/gtest.h>

#include <string>

#include "support/reference_search.h"
#include "tessaly/text.h"

namespace {

// Offset of a result within its text, or -1 for absent.
long offset_of(const char *result, const char *text) {
    return result == nullptr ? -1 : static_cast<long>(result - text);
}

TEST(TwoByteChar, ByteRangesIncludeBothBounds) {
    struct Case {
        const char *bytes;
        int expected;
    } cases[] = {
        {"\x81\x40", 1}, {"\xFE\x7E", 1}, {"\x81\xA1", 1}, {"\xFE\xFE", 1},
        {"\x80\x40", 0}, {"\xFF\x40", 0}, // lead out of range
        {"\x81\x3F", 0}, {"\x81\x7F", 0}, {"\x81\xA0", 0}, {"\x81\xFF", 0},
        {"\xA4", 0},                      // lead before the terminator
        {"Ab", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, is_two_byte_char(c.bytes) != 0) << std::hex
            << static_cast<int>(static_cast<unsigned char>(c.bytes[0]));
    }
}

TEST(TextSearch, FindsFirstOccurrenceByItsRules) {
    struct Case {
        const char *text;
        const char *pattern;
        long expected; // offset in text, -1 absent
    } cases[] = {
        {"Cheap spam offer", "SPAM", 6},
        {"xSPAMx", "sPaM", 1},
        {"\x8E", "\x84", -1},        // only A-Z fold
        {"\x8E", "\x8E", 0},
        {"\xA4" "a", "a", -1},       // 0xA4 0x61 is one two-byte character
        {"\xA4" "aa", "a", 2},       // its trail byte is never compared
        {"x\xA4", "\xA4", 1},        // a lead byte before the end stands alone
        {"\xA4\x40", "\xA4\x40", -1}, // a two-byte character never matches
        {"a\xA4", "a\xA4", 0},
        {"aab", "ab", 1},            // restart one byte after the partial match
        {"aaab", "aab", 1},
        {"abcabd", "abd", 3},
        {"abc", "abcd", -1},
        {"abc", "", 1},              // empty pattern: after the first character
        {"\xA4\x40z", "", 2},
        {"", "", -1},
        {"", "a", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, offset_of(text_search(c.text, c.pattern), c.text))
            << "text '" << c.text << "' pattern '" << c.pattern << "'";
    }
    EXPECT_EQ(nullptr, text_search(nullptr, "a"));
}

TEST(TextSearch, AgreesWithTheCharacterByCharacterSearch) {
    // Texts with two-byte characters, and plain ASCII texts (which take a
    // faster path).
    const std::string alphabets[] = {"aAbZz\x81\xA4\x40\x7E\xFE\xA1", "aAbBzZ@[`{"};
    unsigned seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 200000; ++round) {
        const std::string &alphabet = alphabets[round % 2];
        std::string text, pattern;
        for (unsigned n = next() % 14; n > 0; --n) text += alphabet[next() % alphabet.size()];
        for (unsigned n = next() % 5; n > 0; --n) pattern += alphabet[next() % alphabet.size()];
        ASSERT_EQ(offset_of(testing_support::reference_search(text.c_str(), pattern.c_str()), text.c_str()),
                  offset_of(text_search(text.c_str(), pattern.c_str()), text.c_str()))
            << "round " << round;
    }
}

// Longer texts: runs of lead bytes whose pairing decides where characters
// begin, patterns cut from the text itself so that most are found, and
// rare bytes (the search looks for those first) among common ones.
TEST(TextSearch, AgreesWithTheCharacterByCharacterSearchOnLongTexts) {
    const std::string alphabets[] = {"\xA4\xA4\xA4\x81\x40" "aAzZ-", "eeee tTaAoO-xXzZ\r"};
    unsigned seed = 54321;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 20000; ++round) {
        const std::string &alphabet = alphabets[round % 2];
        std::string text;
        for (unsigned n = next() % 300; n > 0; --n) text += alphabet[next() % alphabet.size()];
        std::string pattern = text.substr(text.empty() ? 0 : next() % text.size(), 1 + next() % 6);
        if (next() % 2) {
            for (char &c : pattern) c = static_cast<char>(c ^ ((c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? 0x20 : 0));
        }
        ASSERT_EQ(offset_of(testing_support::reference_search(text.c_str(), pattern.c_str()), text.c_str()),
                  offset_of(text_search(text.c_str(), pattern.c_str()), text.c_str()))
            << "round " << round;
    }
}

// A run of 0xA4 bytes pairs up from its start: after an odd run the letter
// that follows is a trail byte, after an even run it stands alone.
TEST(TextSearch, PairsInALongRunOfLeadBytesCountFromTheRunsStart) {
    for (std::size_t run = 0; run <= 70; ++run) {
        std::string text = "x"; // appended piece by piece: gcc's -O3 -Wrestrict misfires on "..." + string
        text.append(run, '\xA4');
        text += "ab";
        const long expected = run % 2 == 0 ? static_cast<long>(run) + 1 : -1;
        EXPECT_EQ(expected, offset_of(text_search(text.c_str(), "AB"), text.c_str())) << "run " << run;
        EXPECT_EQ(static_cast<long>(run) + 2, offset_of(text_search(text.c_str(), "b"), text.c_str()));
    }
}

TEST(NthWord, FindsWordStartsAndKeepsTheRest) {
    const char *line = "S  spam  mail  ";
    EXPECT_STREQ("spam  mail  ", nth_word(line, " ", 2));

    struct Case {
        const char *s;
        const char *delimiters;
        uint16_t n;
        long expected;
    } cases[] = {
        {line, " ", 1, 0},   {line, " ", 3, 9}, {line, " ", 4, -1},
        {"  lead", " ", 1, 2}, {"a\tb", " \t", 2, 2}, {"a:/b", ":/", 2, 3},
        {"2:270/17", ":", 2, 2},
        {"", " ", 1, -1},    {"   ", " ", 1, -1}, {"S", " ", 0, -1},
        {"S", " ", 2, -1},   {"S ", " ", 2, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, offset_of(nth_word(c.s, c.delimiters, c.n), c.s))
            << "'" << c.s << "' n " << c.n;
    }
}

TEST(StripTrailingChar, RemovesOneMatchingCharacterOnly) {
    struct Case {
        const char *in;
        char ch;
        const char *out;
    } cases[] = {
        {"ab\n\n", '\n', "ab\n"}, {"abc", 'x', "abc"}, {"\n", '\n', ""}, {"", '\n', ""},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(s.data(), strip_trailing_char(s.data(), c.ch));
        EXPECT_STREQ(c.out, s.c_str());
    }
    EXPECT_EQ(nullptr, strip_trailing_char(nullptr, 'x'));
}

} // namespace
