// Packing of a healthy indexed base: its messages, in number order, in
// frames exactly as large as their contents, with no free frames, and an
// index of exactly one entry per message. Numbers, unique ids, headers,
// control information and texts stay byte for byte; the header keeps its
// counts, next id, high-water mark, limits and name.
#pragma once

#include <cstdint>

#include "lib/maintenance/base_files.h"
#include "lib/maintenance/frame_scan.h"

namespace tessaly::maint {

struct PackPlan {
    // Empty when the base is packed already; otherwise one write of each
    // whole file from offset 0 and its new length.
    BaseChange change;
    bool failed = false; // the data file could not be read
    std::uint32_t data_before = 0, data_after = 0;
    std::uint32_t index_before = 0, index_after = 0;
};

// summary: the base's walk, which must pass check_base; data: its data
// file, from which the messages are copied.
PackPlan plan_pack(const BaseSummary &summary, DataWindow &data);

} // namespace tessaly::maint
