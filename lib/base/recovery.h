// Crash recovery of an indexed base for code that opens the two files
// itself (the toolkit's maintenance): what a process that died while
// changing the base left in its journal is rolled back, as the library does
// when it takes the region lock.
#pragma once

#include "platform/platform.h"

namespace tessaly::base {

// area_path names the base (without .fbd); the caller holds the region lock
// and has both files open for writing. 0 when there was nothing to do or the
// files are whole again, -1 when they could not be mended.
int recover_base_journal(const char *area_path, platform::File data, platform::File index);

} // namespace tessaly::base
