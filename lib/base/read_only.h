// An indexed base opened with AREA_MODE_READ_ONLY: what it may not be
// opened in.
#pragma once

#include "tessaly/tessaly.h"

namespace tessaly::base {

// True when the base's journal (NAME.fbj) holds a change that a dead
// process left: it is not empty while no process holds the region lock.
// Reads the journal's length from the directory without opening it; asks
// for the lock only then, and gives it back at once. The data file is open.
bool awaits_recovery(AreaHandle *area);

} // namespace tessaly::base
