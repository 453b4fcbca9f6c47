// The dates the toolkit shows and trims by, and the older header layout of
// directory messages that some tossers still write: bytes 176-183 of the
// file header as the two zones and two points instead of two packed dates.
#pragma once

#include <optional>
#include <string>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/stored.h"
#include "tessaly/tessaly.h"

namespace toolkit {

// True when the stamp is a date and time that can be: month 1-12, a day
// the month has, hours 0-23, minutes 0-59, seconds 0-58.
bool is_calendar_date(const DateStamp &stamp);

// The date of a message: the packed stamp when it is a calendar date (in a
// directory area also no later than 2030, the year the library's
// plausibility test for reading message files allows), else its date text
// (20 bytes, NUL-terminated or not) when that reads as a calendar date;
// nullopt when neither does. The library puts its default stamp, 1 January
// 1980 00:00:00, where a message file's stamp and text cannot be read (and
// fills an empty text with the time of reading): that stamp counts only
// when the date text says the same.
std::optional<DateStamp> message_date(const DateStamp &stamp, const char *date_text, bool directory);

// The zones and points of a directory message whose stored bytes (the
// whole file) are in the older layout, where bytes 176-183 hold the
// destination zone, origin zone, destination point and origin point: the
// layout is taken when both zone words are above 0 and the first four
// bytes are no date by message_date. INTL, FMPT and TOPT lines in the file
// win over the words. Nothing changes for a file in the current layout.
// True when the file is in the older layout.
bool apply_older_layout(const std::string &stored, NetAddress *origin, NetAddress *destination);

// The stamps and the date text exactly as a directory message's stored
// bytes hold them, before the library's reading puts its fallbacks in;
// the arrival stamp is {0, 0} (none) in the older layout. nullopt when the
// bytes are shorter than the 190-byte header.
struct StoredDates {
    DateStamp written, arrived;
    char date_text[20];
};
std::optional<StoredDates> stored_dates(const std::string &stored);

// Enough of a message file for its header and its control lines.
inline constexpr std::uint32_t kStoredHeadLimit = 190 + 0xFFFF;

// The dates written of one area's messages, as list, show and trim give
// them: message_date of the header as read. In a directory area a stamp
// that message_date does not take may have been replaced in reading by the
// library's fallbacks (a date text it filled in with the time of reading):
// that message's file is read as stored instead.
class WrittenDates {
public:
    explicit WrittenDates(const AreaArg &area) : directory_(area.kind == tessaly::Kind::directory), files_(area.path) {}
    std::optional<DateStamp> of(std::uint32_t number, const MessageHeader &h);

private:
    bool directory_;
    MessageFiles files_;
};

} // namespace toolkit
