// Gives back the lists the configuration reader builds (the purge program
// itself keeps them until it ends).
#pragma once

#include "prog/purge/config.h"

namespace testing_support {

using ::free_config;

} // namespace testing_support
