// Exact positioned reads and writes: all of count bytes at offset, or a
// failure. read_at and write_at already finish a transfer the system splits,
// so a loop above them gains nothing; these add the two checks every caller
// needs: that the whole range moved, and that offset (a 64-bit position in
// the callers' arithmetic) lies where the platform can address it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tessaly::platform {

// Where the range read_at and write_at can reach ends: every byte a 32-bit
// offset names, the last at 0xFFFFFFFF. A range ending past it is refused.
inline constexpr std::uint64_t kAddressableEnd = std::uint64_t{1} << 32;
// The most bytes one call moves: its count comes back as a signed 32-bit value.
inline constexpr std::uint32_t kLargestTransfer = 0x7FFFFFFFu;

inline bool addressable_range(std::uint64_t offset, std::uint64_t count) {
    return count <= kLargestTransfer && offset + count <= kAddressableEnd;
}

// 0 when count bytes were read; -1 when the system failed, the file ended
// before the last of them or the range ends past kAddressableEnd.
[[nodiscard]] inline int read_exact(File f, std::uint64_t offset, void *buffer, std::uint32_t count) {
    if (!addressable_range(offset, count)) return -1;
    return read_at(f, static_cast<std::uint32_t>(offset), buffer, count) == static_cast<std::int32_t>(count) ? 0 : -1;
}

// 0 when all count bytes were written; -1 otherwise (as read_exact).
[[nodiscard]] inline int write_exact(File f, std::uint64_t offset, const void *buffer, std::uint32_t count) {
    if (!addressable_range(offset, count)) return -1;
    return write_at(f, static_cast<std::uint32_t>(offset), buffer, count) == static_cast<std::int32_t>(count) ? 0 : -1;
}

} // namespace tessaly::platform
