// The high-water mark a tosser keeps in message 1 of a directory area: not
// a message, so trim and purge never delete it.
#pragma once

#include "tessaly/tessaly.h"

namespace toolkit {

// True for the header of the library's own mark or of crashmail's
// (MSG_HIGHWATER: "CrashMail II", subject "HighWater mark").
bool is_high_water_message(const MessageHeader &h);

} // namespace toolkit
