// Date stamps: the packed DOS date and time, the FidoNet date texts, and the
// conversions to and from the broken-down time of the C library.
#pragma once

#include <ctime>

#include "tessaly/tessaly.h"

namespace tessaly {

// "Jan" .. "Dec".
extern const char kMonthAbbreviations[12][4];

// The abbreviation of a stamp's month field, never outside the table:
// months 0 and 13 to 15 have none and give "Jan".
const char *month_abbreviation(unsigned month_field);

// dest = stored when it is plausible, else parse_date_text(date_text).
void resolve_stamp(DateStamp *dest, const DateStamp *stored, char *date_text);
// Parses a date text (a modifiable buffer of at least 20 bytes). An empty
// text is filled with the current time and gives the default stamp.
void parse_date_text(char *date_text, DateStamp *dest);
// The forms of a non-empty text; false, dest untouched, when none matches.
[[nodiscard]] bool parse_date_forms(const char *date_text, DateStamp *dest);
// "%02d %s %02d  %02d:%02d:%02d", the form message files are written with;
// 20 bytes with the terminator.
void form_date_text(const DateStamp &stamp, char out[20]);
void set_default_stamp(DateStamp *stamp);
void current_stamp(DateStamp *stamp);
DateStamp *tm_to_stamp(const std::tm *tm, DateStamp *stamp);

} // namespace tessaly
