// The walk over the frames of a data file from offset 256: each region is a
// frame (a frame header and its capacity) or a stretch of bytes that does
// not start with a frame header, up to the next frame id found in the file.
// Check and repair see the file through the same walk.
#pragma once

#include <cstdint>
#include <vector>

#include "prog/tessaly/maint/base_image.h"

namespace tessaly::maint {

struct Region {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;  // bytes up to the next region
    bool framed = false;       // starts with a frame header
    bool runs_past = false;    // framed, and its capacity runs past the walk's end
    FrameHeader header{};      // when framed
};

// Regions from 256 to limit (at most the data file's size), in file order.
std::vector<Region> scan_frames(const BaseImage &image, std::uint32_t limit);

// A frame that holds a message the library can read: marked in use, its
// message header, control information and text inside its capacity and
// inside the walk.
bool holds_intact_message(const Region &r);

// The end of the data that a walk should stop at: data_end when it is a
// possible value for this file, else the file's size.
std::uint32_t walk_limit(const BaseImage &image, const BaseHeader &h);

} // namespace tessaly::maint
