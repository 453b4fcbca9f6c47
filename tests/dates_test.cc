/*
 * Checks conversions between packed 16-bit date and time stamps, date texts and broken-down times.
 * Expected stamps are assembled from their bit fields by stamp() and compared half by half, so the
 * library's own packing is not used to judge itself. Cases that run on DatesTest have the clock
 * pinned first, because an empty text and the current stamp both depend on it. The remaining cases
 * need no clock and cover the month table, the default stamp, and the exported read and write
 * functions, including a round trip between the two.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "lib/dates.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"

namespace {

using namespace tessaly;

// A stamp packed by hand from its fields (year counting from 1980).
DateStamp stamp(unsigned day, unsigned month, unsigned year_field, unsigned hours,
                unsigned minutes, unsigned seconds2) {
    // Fields are not masked, so a value too wide for its field would spill into the next one: day
    // holds 0-31, month 0-15, year 0-127. For 5 March 1991 the date is 5 + (3 << 5) + (11 << 9) =
    // 0x1665, and for 14:07:30 the time is 15 + (7 << 5) + (14 << 11) = 0x70EF.
    return DateStamp{static_cast<std::uint16_t>(day | month << 5 | year_field << 9),
                     static_cast<std::uint16_t>(seconds2 | minutes << 5 | hours << 11)};
}

const DateStamp kDefault = stamp(1, 1, 0, 0, 0, 0);
const DateStamp k5Mar1991 = stamp(5, 3, 11, 14, 7, 15); // 14:07:30

void expect_stamp(const DateStamp &expected, const DateStamp &actual, const std::string &what) {
    // Both checks are non-fatal, so one mismatch still reports the other half and lets a table
    // loop go on to its next row.
    EXPECT_EQ(expected.date, actual.date) << what;
    EXPECT_EQ(expected.time, actual.time) << what;
}

// A broken-down time: years since 1900, month 0-11.
std::tm broken_down(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

// 20 December 2026 03:04:05, daylight saving set so that it shows where it is taken.
class DatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::tm fixed = broken_down(126, 11, 20, 3, 4, 5);
        fixed.tm_isdst = 1;
        platform::pin_clock(&fixed);
    }
    void TearDown() override { platform::pin_clock(nullptr); }
};

TEST_F(DatesTest, DateTextsParseByTheFirstFormThatConvertsAllItsFields) {
    struct Case {
        const char *text;
        DateStamp expected;
    } cases[] = {
        {"05 Mar 91  14:07:30", k5Mar1991},
        {"Tue 05 Mar 91 14:07", stamp(5, 3, 11, 14, 7, 0)},
        {"05 mar 91 14:07", stamp(5, 3, 11, 14, 7, 0)},
        {"03/05/91 14:07:30", k5Mar1991},                     // month first
        {"5 March 1991 14:07:30", stamp(5, 1, 11, 14, 7, 15)}, // whole month word only
        {"05 MAR 100 14:07:59", stamp(5, 3, 20, 14, 7, 29)},   // 2000; seconds halved down
        {"05 Mar 00 14:07:30", stamp(5, 3, 20, 14, 7, 15)},    // two digits: 2000
        {"20 Dec 26  10:00:00", stamp(20, 12, 46, 10, 0, 0)},  // 2026
        {"31 Dec 79  23:59:58", stamp(31, 12, 99, 23, 59, 29)}, // 2079, the last of the window
        {"01 Jan 80  00:00:00", kDefault},                     // 1980, its first
        {"01 Jan 2107 00:00:00", stamp(1, 1, 127, 0, 0, 0)},   // four digits as written
        {"32 Mar 91 24:61:30", stamp(0, 3, 11, 24, 61, 15)},   // low bits, no range test
        {"18/05/91 14:07:30", stamp(5, 2, 11, 14, 7, 15)},     // month number's low 4 bits
        {"Hello", kDefault},
        {"05 Mar", kDefault},
    };
    // Three rows show how values narrow: day 32 keeps its low five bits and becomes 0, month 18
    // keeps four and becomes 2, and 59 seconds become 29 units of two.
    for (const Case &c : cases) {
        // The parser takes a writable buffer, so each literal is copied first. The longest row has
        // 21 characters; a new row must stay below 32.
        char text[32];
        std::strcpy(text, c.text);
        DateStamp got{};
        parse_date_text(text, &got);
        expect_stamp(c.expected, got, c.text);
        // Only an empty text may be filled in; one with content must come back unchanged, even
        // when no form matched.
        EXPECT_STREQ(c.text, text);
    }
}

TEST_F(DatesTest, AnOverlongMonthWordNeverOverrunsAndMatchesNoForm) {
    std::string text = "05 " + std::string(100, 'x') + " 91 14:07:30";
    DateStamp got{};
    parse_date_text(text.data(), &got);
    expect_stamp(kDefault, got, text);
}

TEST_F(DatesTest, AnEmptyTextIsFilledWithTheCurrentTime) {
    char text[20] = "";
    DateStamp got{};
    parse_date_text(text, &got);
    // The hour stays 3 although the pinned time has its daylight saving flag set, so no shift is
    // applied. The 18 characters and their terminator fit the caller's 20 bytes.
    EXPECT_STREQ("20 Dec 26 03:04:05", text);
    // The filled-in text is not parsed in the same call: the stamp is still the default, not 20
    // December 2026.
    expect_stamp(kDefault, got, "empty");
}

TEST_F(DatesTest, StoredStampsAreTakenOnlyWhenPlausible) {
    struct Case {
        DateStamp stored;
        bool taken;
    } cases[] = {
        {stamp(1, 2, 50, 23, 59, 29), true},
        {stamp(1, 0, 5, 0, 0, 31), true}, // month and seconds are not tested
        {stamp(0, 2, 5, 0, 0, 0), false},
        {stamp(1, 2, 51, 0, 0, 0), false},
        {stamp(1, 2, 5, 24, 0, 0), false},
        {stamp(1, 2, 5, 0, 60, 0), false},
    };
    // A stored stamp that is refused falls back to parsing the text, which gives k5Mar1991. The
    // rows put the year limit at field 50, that is 2030, with 51 already refused.
    for (const Case &c : cases) {
        char text[20] = "05 Mar 91 14:07:30";
        DateStamp got{};
        resolve_stamp(&got, &c.stored, text);
        expect_stamp(c.taken ? c.stored : k5Mar1991, got, std::to_string(c.stored.date));
    }
}

TEST_F(DatesTest, BrokenDownTimeConversions) {
    DateStamp now{};
    current_stamp(&now);
    // Year 126 counts from 1900, so its field is 126 - 80 = 46; month 11 becomes 12 and 5 seconds
    // halve down to 2.
    expect_stamp(stamp(20, 12, 46, 3, 4, 2), now, "current");

    std::tm tm = broken_down(91, 2, 5, 14, 7, 30);
    DateStamp back{};
    EXPECT_EQ(&back, tm_to_stamp(&tm, &back));
    expect_stamp(k5Mar1991, back, "5 March 1991");

    tm.tm_year = 208; // 2108 is past the field: its low bits
    tm_to_stamp(&tm, &back);
    // 208 - 80 = 128 needs an eighth bit, which the seven-bit year field drops, leaving 0.
    EXPECT_EQ(0, back.date >> 9);
}

// The month field has four bits, so a stamp can carry 0 or 13 to 15; these and larger arguments
// fall back to January.
TEST(MonthAbbreviationTest, NeverReadsOutsideTheTable) {
    struct Case {
        unsigned month;
        const char *name;
    } cases[] = {{0, "Jan"}, {1, "Jan"}, {3, "Mar"}, {12, "Dec"}, {13, "Jan"}, {15, "Jan"},
                 {1000, "Jan"}};
    for (const Case &c : cases) EXPECT_STREQ(c.name, month_abbreviation(c.month)) << c.month;
}

TEST(DefaultStampTest, IsFirstJanuary1980) {
    // Starting from all ones shows that both halves are written, not just the date.
    DateStamp s{0xFFFF, 0xFFFF};
    set_default_stamp(&s);
    EXPECT_EQ(0x0021, s.date);
    EXPECT_EQ(0, s.time);
}

// The exported conversions: a text is only read, and what one writes the
// other reads back.
TEST(DateTextEntryPointsTest, ReadOnlyTheTextAndReportWhetherAFormMatched) {
    struct Case {
        const char *text;
        int16_t result;
        DateStamp expected;
    } cases[] = {
        {"05 Mar 91  14:07:30", 0, k5Mar1991},
        {"Tue 05 Mar 91 14:07", 0, stamp(5, 3, 11, 14, 7, 0)},
        {"03/05/91 14:07:30", 0, k5Mar1991},
        {"", -1, kDefault}, // not filled with the current time
        {"Hello", -1, kDefault},
    };
    for (const Case &c : cases) {
        const std::string before = c.text;
        DateStamp got{0xFFFF, 0xFFFF};
        // An arbitrary marker: these functions report through their result alone and must leave
        // lib_error as it was, on success and on failure.
        lib_error = 77;
        EXPECT_EQ(c.result, date_text_to_stamp(before.c_str(), &got)) << c.text;
        expect_stamp(c.expected, got, c.text);
        EXPECT_EQ(c.text, before);
        EXPECT_EQ(77, lib_error);
    }
    // A null text leaves the stamp alone, whereas an empty or unmatched one returns -1 too but
    // writes the default.
    DateStamp untouched{1, 2};
    EXPECT_EQ(-1, date_text_to_stamp(nullptr, &untouched));
    EXPECT_EQ(1, untouched.date);
    EXPECT_EQ(-1, date_text_to_stamp("05 Mar 91 14:07", nullptr));
    // Removes the marker 77 from the global so that it does not carry over into later tests.
    lib_error = LIB_OK;
}

TEST(DateTextEntryPointsTest, WriteTheMessageFileFormThatReadsBackToTheSameStamp) {
    const DateStamp stamps[] = {
        stamp(1, 1, 0, 0, 0, 0),        // 1980
        k5Mar1991,
        stamp(29, 2, 20, 23, 59, 29),   // 2000
        stamp(20, 12, 46, 10, 0, 0),    // 2026
        stamp(31, 12, 99, 23, 59, 29),  // 2079
    };
    for (const DateStamp &s : stamps) {
        // The text takes 19 characters and a terminator, so the last of the 21 bytes is a guard
        // that must still hold '#'.
        char text[21];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(text, stamp_to_date_text(&s, text));
        EXPECT_EQ(19u, std::strlen(text)) << text;
        EXPECT_EQ('#', text[20]);
        DateStamp back{};
        EXPECT_EQ(0, date_text_to_stamp(text, &back)) << text;
        // Nothing is lost on the way: seconds are written as even numbers (29 gives 58, which
        // halves back to 29), and these years lie in 1980-2079, where two digits name one year.
        expect_stamp(s, back, text);
    }
    char text[20];
    EXPECT_STREQ("05 Mar 91  14:07:30", stamp_to_date_text(&k5Mar1991, text));
    // Extreme field values still print in two digits each, so the text stays within 20 bytes: day
    // 0 prints as 01, month 15 as Jan, 2107 as 07 and 31 units as 62 seconds.
    const DateStamp widest = stamp(0, 15, 127, 31, 63, 31);
    EXPECT_STREQ("01 Jan 07  31:63:62", stamp_to_date_text(&widest, text));
    EXPECT_EQ(nullptr, stamp_to_date_text(nullptr, text));
    EXPECT_EQ(nullptr, stamp_to_date_text(&widest, nullptr));
}

} // namespace
