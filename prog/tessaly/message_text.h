// What list and show print of a message: attribute names, dates, addresses
// and texts converted to UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "prog/tessaly/charset.h"
#include "tessaly/tessaly.hpp"

namespace toolkit {

// "Pvt Crash ..." for the bits that have names, in bit order; bits without
// a name as one hexadecimal number at the end ("0x400").
std::string attribute_names(std::uint32_t attributes);
// The bit of one name (Pvt, Crash, Rcvd, Sent, File, Transit, Orphan,
// KillSent, Local, Hold, FReq, RRq, RRc, Audit, FUpd), any letter case.
std::optional<std::uint32_t> attribute_bit(std::string_view name);
// Every name, for the help texts.
std::string attribute_name_list();

// "YYYY-MM-DDTHH:MM:SS" of a date (message_date) as stored, no zone; ""
// for none.
std::string stamp_iso(const std::optional<DateStamp> &date);
// "YYYY-MM-DD"; "" for none.
std::string stamp_day(const std::optional<DateStamp> &date);

// The code page a message is written in: its CHRS or CODEPAGE kludge,
// fallback when it has none this program knows.
Charset message_charset(std::string_view control, Charset fallback = Charset::cp437);

// A stored string field (up to its NUL) in UTF-8.
std::string field_utf8(const char *field, std::size_t size, Charset cs);

} // namespace toolkit
