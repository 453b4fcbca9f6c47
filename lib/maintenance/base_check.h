// The check of an indexed base held in memory: every invariant the library
// relies on, one finding per fault found.
#pragma once

#include "lib/maintenance/base_image.h"
#include "lib/maintenance/finding.h"
#include "lib/maintenance/frame_scan.h"

namespace tessaly::maint {

// Every frame between the header and data_end on exactly one chain, links
// agreeing both ways, frame kinds matching the chains, lengths fitting the
// frames, the index following the message chain with strictly increasing
// unique ids below next_uid and right To hashes, places past the count
// zero, and the header's counts equal to the chain's.
Findings check_base(const BaseSummary &summary);
Findings check_base_image(const BaseImage &image);

} // namespace tessaly::maint
