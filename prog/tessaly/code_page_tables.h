// The upper halves of CP437, CP850 and CP866: the code point of each byte
// from 0x80 to 0xFF (index byte - 0x80).
#pragma once

#include <array>

namespace toolkit {

using CodePageTable = std::array<char32_t, 128>;

extern const CodePageTable kCp437;
extern const CodePageTable kCp850;
extern const CodePageTable kCp866;

} // namespace toolkit
