// Packing of a healthy indexed base: its messages, in number order, in
// frames exactly as large as their contents, with no free frames, and an
// index of exactly one entry per message. Numbers, unique ids, headers,
// control information and texts stay byte for byte; the header keeps its
// counts, next id, high-water mark, limits and name.
#pragma once

#include <cstdint>

#include "prog/tessaly/maint/base_files.h"

namespace tessaly::maint {

struct PackPlan {
    BaseChange change; // empty when the base is packed already
    std::uint32_t data_before = 0, data_after = 0;
    std::uint32_t index_before = 0, index_after = 0;
};

// The image must pass check_base_image.
PackPlan plan_pack(const BaseImage &image);

} // namespace tessaly::maint
