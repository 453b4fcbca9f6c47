// File positioning for the indexed base: positions are unsigned 32-bit in
// the formats but the platform seeks by signed 32-bit offsets, so a position
// the platform cannot reach is refused here instead of being wrapped.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tessaly::base {

inline bool seek_to(platform::File f, std::uint64_t position) {
    if (position > 0x7FFFFFFFu) return false;
    auto target = static_cast<std::int32_t>(position);
    return platform::seek_file(f, target, platform::Whence::kStart) == target;
}

} // namespace tessaly::base
