// Crash recovery of an indexed base for code that opens the two files
// itself (the toolkit's maintenance): what a process that died while
// changing the base left in its journal is rolled back, as the library does
// when it takes the region lock; a journal that does not belong to the base,
// or fails its checks, is set aside (journal.h).
#pragma once

#include <string>

#include "lib/base/journal.h"
#include "platform/platform.h"

namespace tessaly::base {

// area_path names the base (without .fbd); the caller holds the region lock
// and has both files open for writing. 0 when there was nothing to do, the
// files are whole again or the journal was set aside (report says which),
// -1 when they could not be mended.
int recover_base_journal(const std::string &area_path, platform::File data, platform::File index,
                         RecoveryReport *report);

} // namespace tessaly::base
