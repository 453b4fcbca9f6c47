// The JAM base: NAME.jhr (headers), NAME.jdt (texts), NAME.jdx (index) and
// NAME.jlr (last-read records), as other FidoNet programs keep them.
#pragma once

#include <cstdint>

#include "tessaly/tessaly.h"

namespace tessaly::jam {

AreaHandle *jam_open_area(const char *name, std::uint16_t mode, std::uint16_t type);
std::int16_t jam_validate_area(const char *name);

} // namespace tessaly::jam
