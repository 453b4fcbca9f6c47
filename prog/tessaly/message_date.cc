/*
 * Decides when a message was written, from a packed date stamp and a date text, and gives no date
 * when neither yields one. message_date holds the rule; WrittenDates::of asks it with an empty
 * text first and turns to the text, or to a directory message's stored bytes, only when the stamp
 * gave nothing. Stored headers come in two layouts, whose words from offset 176 are either dates
 * or zones and points. apply_older_layout and stored_dates tell them apart by the same test, so
 * they agree on any one message.
 */
#include "prog/tessaly/message_date.h"

#include <cstring>

#include "tessaly/control.h"
#include "tessaly/dates.h"

namespace toolkit {

namespace {

constexpr DateStamp kLibraryDefault{1 | 1 << 5, 0}; // 1 January 1980 00:00:00

// The library's plausibility test allows years up to 1980 + 50.
constexpr unsigned kLatestStampYear = 50;
constexpr std::size_t kFileHeaderSize = 190;
constexpr std::size_t kDateText = 144;
constexpr std::size_t kLayoutWords = 176;

bool same(const DateStamp &a, const DateStamp &b) { return a.date == b.date && a.time == b.time; }

// month must be 1 to 12, as it indexes the table; is_calendar_date tests that first.
unsigned days_in(unsigned month, unsigned year) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<DateStamp> text_date(const char *date_text) {
    if (date_text[0] == '\0') return std::nullopt; // no text, no date: nothing to parse
    // One byte more than the field, so that a text filling all 20 bytes is still terminated.
    char text[21] = {};
    std::memcpy(text, date_text, 20);
    DateStamp s{};
    if (date_text_to_stamp(text, &s) != 0 || !is_calendar_date(s)) return std::nullopt;
    return s;
}

std::uint16_t word_at(const std::string &bytes, std::size_t at) {
    // Low byte first. The casts keep bytes from 0x80 up from being sign-extended into the high
    // half. The caller makes sure that at + 1 is inside the string.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

} // namespace

bool is_calendar_date(const DateStamp &s) {
    // Day in bits 0-4, month in 5-8, years since 1980 from 9 up: 22621 is 44 << 9 | 2 << 5 | 29,
    // that is 29 February 2024, and passes; 22109, the same day in 2023, does not.
    const unsigned day = s.date & 31u, month = (s.date >> 5) & 15u, year = 1980u + (s.date >> 9);
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in(month, year) && (s.time >> 11) <= 23 &&
           ((s.time >> 5) & 63u) <= 59 && (s.time & 31u) <= 29;
}

// The text is parsed only where the stamp leaves the answer to it.
std::optional<DateStamp> message_date(const DateStamp &stamp, const char *date_text, bool directory) {
    // This stamp may be a mere default, so it counts only when the text names the same moment.
    // Without that there is no date, even if the text names another one.
    if (same(stamp, kLibraryDefault)) {
        const std::optional<DateStamp> text = text_date(date_text);
        if (text && same(*text, kLibraryDefault)) return stamp;
        return std::nullopt;
    }
    // In a directory a stamp from 2031 on is not believed and the text decides; elsewhere the year
    // field's whole range is accepted.
    if (is_calendar_date(stamp) && (!directory || (stamp.date >> 9) <= kLatestStampYear)) return stamp;
    return text_date(date_text);
}

namespace {

// Bytes 176-179 as the zones of the older layout: both above 0 (in the
// current layout zeros are a stamp without a date) and no date by
// message_date, which is not asked about the date text here.
bool in_older_layout(const std::string &stored) {
    const std::uint16_t dest_zone = word_at(stored, kLayoutWords), orig_zone = word_at(stored, kLayoutWords + 2);
    const char no_text[20] = {};
    // Zones 2 and 2 read as a stamp have month 0, which is no date, so they are taken for zones.
    return dest_zone != 0 && orig_zone != 0 && !message_date(DateStamp{dest_zone, orig_zone}, no_text, true);
}

} // namespace

// Returns false with both addresses untouched when the header is short or in the current layout.
bool apply_older_layout(const std::string &stored, NetAddress *origin, NetAddress *destination) {
    if (stored.size() < kFileHeaderSize || !in_older_layout(stored)) return false;
    const std::uint16_t dest_zone = word_at(stored, kLayoutWords), orig_zone = word_at(stored, kLayoutWords + 2);
    destination->zone = dest_zone;
    origin->zone = orig_zone;
    destination->point = word_at(stored, kLayoutWords + 4);
    origin->point = word_at(stored, kLayoutWords + 6);
    // Applied after the binary words, so that addresses in the control information can override
    // them. At exactly 190 bytes the pointer is at the string's terminator, an empty text.
    char *control = extract_control_info(stored.c_str() + kFileHeaderSize, nullptr, nullptr);
    if (control != nullptr) {
        apply_address_kludges(control, origin, destination);
        free_control_info(control);
    }
    return true;
}

std::optional<StoredDates> stored_dates(const std::string &stored) {
    if (stored.size() < kFileHeaderSize) return std::nullopt;
    StoredDates d{};
    d.written = DateStamp{word_at(stored, kLayoutWords), word_at(stored, kLayoutWords + 2)};
    // In the older layout these two words are the points, so arrived stays zero.
    if (!in_older_layout(stored)) d.arrived = DateStamp{word_at(stored, kLayoutWords + 4), word_at(stored, kLayoutWords + 6)};
    std::memcpy(d.date_text, stored.data() + kDateText, sizeof d.date_text);
    return d;
}

std::optional<DateStamp> WrittenDates::of(std::uint32_t number, const MessageHeader &h) {
    // Taken only where the stamp is: neither the text nor its default.
    const char no_text[20] = {};
    std::optional<DateStamp> date = message_date(h.date_written, no_text, directory_);
    // An indexed base ends here in either case, with its header's own text as second source.
    if (date || !directory_) return date ? date : message_date(h.date_written, h.date_text, false);
    // The file is read only for directory messages whose stamp gave no date; its stored stamp and
    // text are then judged together.
    const std::optional<std::string> stored = files_.start(number, kFileHeaderSize);
    const std::optional<StoredDates> dates = stored ? stored_dates(*stored) : std::nullopt;
    if (!dates) return std::nullopt;
    return message_date(dates->written, dates->date_text, true);
}

} // namespace toolkit
