// Gives back the lists the configuration reader builds (the purge program
// itself keeps them until it ends).
#pragma once

#include "prog/vesprill/config.h"

namespace testing_support {

void free_config(ConfigArea *area);

} // namespace testing_support
