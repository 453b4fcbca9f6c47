// The directory area: one numbered *.msg file per message.
#pragma once

#include <cstdint>

#include "tessaly/tessaly.h"

namespace tessaly::dirarea {

AreaHandle *dir_open_area(const char *name, std::uint16_t mode, std::uint16_t type);
int16_t dir_validate_area(const char *name);

} // namespace tessaly::dirarea
