// How common each byte is in ordinary message text, for searches that look
// for a pattern's rarest byte first: the library's text search and the
// toolkit's purge (header only, C++, nothing added to the library's binary
// interface).
#pragma once

#include <cstddef>

#include "tessaly/ascii.hpp"

namespace tessaly {

// Bytes of ordinary message text from the most to the least common, letters
// standing for both their cases; a byte not listed is rarer than any listed.
inline constexpr char kCommonBytes[] = " etaoinsrhldcumfpgwyb,.\rvk0123456789-'\n\"x:jqz";

struct Commonness {
    unsigned char of[256];
};

constexpr Commonness make_commonness() {
    Commonness c{};
    constexpr std::size_t n = sizeof kCommonBytes - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(kCommonBytes[i]);
        c.of[b] = static_cast<unsigned char>(n - i);
        if (ascii::is_letter(b)) c.of[ascii::to_upper(b)] = c.of[b];
    }
    return c;
}

inline constexpr Commonness kCommonness = make_commonness();

// Higher for more common bytes; 0 for those not listed.
constexpr unsigned byte_commonness(unsigned char b) { return kCommonness.of[b]; }

} // namespace tessaly
