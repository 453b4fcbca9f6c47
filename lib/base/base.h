// The indexed base: a .fbd data file of frames and a .fbi index.
#pragma once

#include <cstdint>

#include "tessaly/tessaly.h"

namespace tessaly::base {

AreaHandle *base_open_area(const char *name, std::uint16_t mode, std::uint16_t type);
int16_t base_validate_area(const char *name);
void set_base_limits(AreaHandle *area, std::uint32_t message_limit,
                     std::uint32_t protected_count, std::uint32_t age_limit_days);

int16_t set_base_durability(AreaHandle *area, bool on);

} // namespace tessaly::base
