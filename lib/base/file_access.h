// File positioning for the indexed base: positions are unsigned 32-bit in
// the formats. Positioned reads and writes reach all of them; the platform
// seeks by signed 32-bit offsets, so a seek the platform cannot reach is
// refused here instead of being wrapped (only the index, at most 12 bytes
// a message, is read by seeking).
#pragma once

#include <cstdint>

#include "platform/common/exact_io.h"
#include "platform/platform.h"

namespace tessaly::base {

// The longest data file the base writes: the header's data_end (32 bits)
// holds its length, and the journal keeps 0xFFFFFFFF for a length it did not
// measure. A write that would end past it fails and changes nothing.
inline constexpr std::uint64_t kLongestDataFile = 0xFFFFFFFEu;

inline bool seek_to(platform::File f, std::uint64_t position) {
    if (position > 0x7FFFFFFFu) return false;
    auto target = static_cast<std::int32_t>(position);
    return platform::seek_file(f, target, platform::Whence::kStart) == target;
}

// All of count bytes at position in one positioned call (the file position
// afterwards is not to be relied on); false otherwise, and for a range the
// platform cannot address.
inline bool read_all_at(platform::File f, std::uint64_t position, void *out, std::uint32_t count) {
    return platform::read_exact(f, position, out, count) == 0;
}

inline bool write_all_at(platform::File f, std::uint64_t position, const void *data, std::uint32_t count) {
    return platform::write_exact(f, position, data, count) == 0;
}

} // namespace tessaly::base
