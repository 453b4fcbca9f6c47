// Date stamps: the packed DOS date and time of a message, its FidoNet date
// texts, and the broken-down time of the C library. The current time comes
// from the platform clock.
#include "lib/dates.h"

#include <cstdio>
#include <cstring>

#include "platform/common/ascii.h"
#include "platform/platform.h"

namespace tessaly {

const char kMonthAbbreviations[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr std::uint16_t kDefaultDate = 1 | 1 << 5; // 1 January 1980
constexpr std::uint16_t kDefaultTime = 0;

// A stamp's fields.
unsigned day_of(const DateStamp &s) { return s.date & 0x1Fu; }
unsigned month_of(const DateStamp &s) { return (s.date >> 5) & 0x0Fu; }
unsigned year_of(const DateStamp &s) { return (s.date >> 9) & 0x7Fu; }
unsigned seconds2_of(const DateStamp &s) { return s.time & 0x1Fu; }
unsigned minutes_of(const DateStamp &s) { return (s.time >> 5) & 0x3Fu; }
unsigned hours_of(const DateStamp &s) { return (s.time >> 11) & 0x1Fu; }

// Packs the fields, each cut to its width; year counts from 1900 and the
// seconds are halved downwards (an arithmetic shift, also for negatives).
void pack(DateStamp *s, int day, int month, int year, int hours, int minutes, int seconds) {
    const auto low = [](int v, unsigned bits) {
        return static_cast<unsigned>(v) & ((1u << bits) - 1);
    };
    s->date = static_cast<std::uint16_t>(low(day, 5) | low(month, 4) << 5 | low(year - 80, 7) << 9);
    s->time = static_cast<std::uint16_t>(low(seconds >> 1, 5) | low(minutes, 6) << 5 |
                                         low(hours, 5) << 11);
}

// The month a whole word names (1-12), January when it names none.
int month_from_word(const char *word) {
    for (int i = 0; i < 12; ++i) {
        if (ascii::equal_ignoring_case(word, kMonthAbbreviations[i])) return i + 1;
    }
    return 1;
}

// The year of a date text as years since 1900. Stored messages write the
// year with two digits, so 80-99 are 1980-1999 and 00-79 are 2000-2079 (the
// stamp reaches 2107); three digits already count from 1900 and four give
// the year itself. Other values keep their low bits when packed.
int years_since_1900(int year) {
    if (year >= 0 && year < 80) return year + 100;
    if (year >= 1900) return year - 1900;
    return year;
}

// The last two decimal digits of v, as %y writes a year.
unsigned two_digits(int v) { return static_cast<unsigned>((v % 100 + 100) % 100); }

bool is_plausible(const DateStamp &s) {
    return day_of(s) != 0 && year_of(s) <= 50 && hours_of(s) <= 23 && minutes_of(s) <= 59;
}

} // namespace

const char *month_abbreviation(unsigned month_field) {
    // A month without an abbreviation reads as January, the same fallback a
    // date text with an unknown month word gets.
    if (month_field < 1 || month_field > 12) return kMonthAbbreviations[0];
    return kMonthAbbreviations[month_field - 1];
}

void set_default_stamp(DateStamp *stamp) {
    stamp->date = kDefaultDate;
    stamp->time = kDefaultTime;
}

void resolve_stamp(DateStamp *dest, const DateStamp *stored, char *date_text) {
    if (is_plausible(*stored)) {
        *dest = *stored;
    } else {
        parse_date_text(date_text, dest);
    }
}

void parse_date_text(char *date_text, DateStamp *dest) {
    if (date_text[0] == '\0') {
        // The "%d %b %y %H:%M:%S" form, written without the locale so that
        // the month is always English: at most 18 characters and the NUL.
        std::tm now{};
        platform::local_time(&now);
        std::snprintf(date_text, 19, "%02u %s %02u %02u:%02u:%02u", two_digits(now.tm_mday),
                      month_abbreviation(static_cast<unsigned>(now.tm_mon + 1)),
                      two_digits(now.tm_year), two_digits(now.tm_hour), two_digits(now.tm_min),
                      two_digits(now.tm_sec));
        set_default_stamp(dest);
        return;
    }
    if (!parse_date_forms(date_text, dest)) set_default_stamp(dest);
}

bool parse_date_forms(const char *date_text, DateStamp *dest) {
    int day = 0, year = 0, hours = 0, minutes = 0, seconds = 0, month = 0;
    // A month word longer than this cannot be an abbreviation; the width
    // keeps it from overrunning the buffer (the form then does not match).
    char word[64];
    if (std::sscanf(date_text, "%d %63s %d %d:%d:%d", &day, word, &year, &hours, &minutes,
                    &seconds) == 6 ||
        std::sscanf(date_text, "%d %63s %d %d:%d", &day, word, &year, &hours, &minutes) == 5 ||
        std::sscanf(date_text, "%*s %d %63s %d %d:%d", &day, word, &year, &hours, &minutes) ==
            5) {
        month = month_from_word(word);
    } else if (std::sscanf(date_text, "%d/%d/%d %d:%d:%d", &month, &day, &year, &hours,
                           &minutes, &seconds) == 6) {
        month &= 0x0F;
    } else {
        return false;
    }
    pack(dest, day, month, years_since_1900(year), hours, minutes, seconds);
    return true;
}

void form_date_text(const DateStamp &stamp, char out[20]) {
    // "DD Mon YY  HH:MM:SS": every field of a stamp has at most two digits
    // (hours up to 31, minutes 63, seconds 62), so the text is always 19
    // characters.
    const auto two = [](char *at, unsigned v) {
        at[0] = static_cast<char>('0' + v / 10 % 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    const unsigned day = day_of(stamp);
    std::memcpy(out, "DD Mon YY  HH:MM:SS", 20);
    two(out, day == 0 ? 1 : day);
    std::memcpy(out + 3, month_abbreviation(month_of(stamp)), 3);
    two(out + 7, (1980 + year_of(stamp)) % 100);
    two(out + 11, hours_of(stamp));
    two(out + 14, minutes_of(stamp));
    two(out + 17, 2 * seconds2_of(stamp));
}

void current_stamp(DateStamp *stamp) {
    std::tm now{};
    platform::local_time(&now);
    tm_to_stamp(&now, stamp);
}

DateStamp *tm_to_stamp(const std::tm *tm, DateStamp *stamp) {
    pack(stamp, tm->tm_mday, tm->tm_mon + 1, tm->tm_year, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return stamp;
}

} // namespace tessaly

using namespace tessaly;

extern "C" {

TESSALY_API int16_t date_text_to_stamp(const char *text, DateStamp *stamp) {
    if (text == nullptr || stamp == nullptr) return -1;
    if (parse_date_forms(text, stamp)) return 0;
    set_default_stamp(stamp);
    return -1;
}

TESSALY_API char *stamp_to_date_text(const DateStamp *stamp, char *text) {
    if (stamp == nullptr || text == nullptr) return nullptr;
    form_date_text(*stamp, text);
    return text;
}

} // extern "C"
