// Internal parts of the control-information code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessaly/tessaly.h"

namespace tessaly {

// One pass over the leading control lines of text: returns the size of the
// block (both terminating NULs included; not cut to 16 bits, so callers
// can refuse a block too large for one allocation) and fills block when given; body
// (optional) receives the first byte of the remaining text.
std::size_t scan_control_lines(const char *text, char *block, const char **body);

// The same over a text that need not be NUL-terminated: it ends at its
// first NUL or after size bytes, whichever comes first.
std::size_t scan_control_lines(const char *text, std::size_t size, char *block,
                               const char **body);

// extract_control_info and control_info_to_text over at most size bytes
// (a read buffer, or a caller's block given with its byte count).
[[nodiscard]] char *extract_control_info_bounded(const char *text, std::size_t size, const char **body,
                                   std::uint16_t *length);
[[nodiscard]] char *control_info_to_text_bounded(const char *block, std::size_t size);

// Reads zone:net/node.point into the parts given (each may be null).
void parse_net_address(const char *text, std::uint16_t *zone, std::uint16_t *net,
                       std::uint16_t *node, std::uint16_t *point);

// The C library's string-to-integer reading, taken as 16 bits.
std::uint16_t parse_u16(const char *text);

} // namespace tessaly
