// The high-water mark a tosser keeps in message 1 of a directory area: not
// a message, so trim and purge never delete it. It says "exported up to
// here": the tosser's scan looks only at the numbers above it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessaly/tessaly.hpp"

namespace toolkit {

// True for the header of the library's own mark or of crashmail's
// (MSG_HIGHWATER: "CrashMail II", subject "HighWater mark").
bool is_high_water_message(const MessageHeader &h);

// Lowers a mark that lies above the area's highest message to that number.
// Messages above the mark deleted (by trim, a purge, the tosser's own
// maintenance) leave it there, and a new message is numbered after the
// highest, at or below the mark, where the scan never looks: it would never
// be exported. Nothing is exported twice: the numbers between are free.
// The library's mark goes through the area; crashmail's (in 1.msg, its
// reply word) is written in place, never through a link. The area is the
// open directory area at path. Returns the failure's text, or nullopt.
[[nodiscard]] std::optional<std::string> settle_high_water(tessaly::Area &area, const std::string &path);

} // namespace toolkit
