// The high-water mark a tosser keeps as message 1 of a directory area.
#pragma once

#include "tessaly/tessaly.h"

namespace toolkit {

// Message 1 of a directory area holding a high-water mark: the library's
// own or crashmail's. Its reply-to field holds the mark, not a reply.
bool is_high_water_message(const MessageHeader &h);

} // namespace toolkit
