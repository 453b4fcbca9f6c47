// The walk over the frames of a data file from offset 256: each region is a
// frame (a frame header and its capacity) or a stretch of bytes that does
// not start with a frame header, up to the next frame id found in the file.
// Check and repair see a base through the same walk, summarised with its
// header and its index.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/maintenance/base_image.h"
#include "lib/maintenance/data_window.h"

namespace tessaly::maint {

// A frame header as the walk keeps it: every field but the frame id, which
// a framed region has by definition (a walk holds one per frame: 4 bytes
// fewer each).
struct FrameFields {
    std::uint32_t next_link = 0, prev_link = 0, frame_capacity = 0, used_length = 0, control_length = 0;
    std::uint16_t frame_kind = 0;

    static FrameFields of(const FrameHeader &h);
    FrameHeader with_id() const;
};

struct Region {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;  // bytes up to the next region
    std::uint32_t to_hash = 0; // the index To hash of the message it holds, when intact
    FrameFields header{};      // when framed
    bool framed = false;       // starts with a frame header
    bool runs_past = false;    // framed, and its capacity runs past the walk's end
};

// A frame that holds a message the library can read: marked in use, its
// message header, control information and text inside its capacity and
// inside the walk.
bool holds_intact_message(const Region &r);

struct BaseSummary {
    std::uint64_t data_size = 0;
    bool has_header = false;  // the data file holds 256 bytes
    bool read_failed = false; // the data file could not be read to its end
    BaseHeader header{};
    std::uint32_t limit = 0;  // where the walk ended: data_end when possible, else the file's end
    std::uint64_t frame_past_end = 0; // the first frame id past the walk's end; data_size when none
    std::vector<Region> regions; // in file order
    std::vector<std::uint8_t> index;

    std::uint32_t entry_count() const { return static_cast<std::uint32_t>(index.size() / base::kIndexEntrySize); }
    IndexEntry entry(std::uint32_t place) const;
    // The frame region that starts at offset, or null. Look-ups that move
    // through the file in order cost no search.
    const Region *frame_at(std::uint32_t offset) const;

private:
    mutable std::size_t last_found_ = 0;
};

// Walks the regions from offset 256 to limit, each handed to visit in file
// order; false when the data file could not be read that far.
[[nodiscard]] bool walk_regions(DataWindow &data, std::uint32_t limit, const std::function<void(const Region &)> &visit);

// The walk ends at data_end when that is a possible value for the file,
// else at the file's end; with to_file_end always at the file's end (repair
// looks there for messages a damaged data_end would hide).
BaseSummary summarize(DataWindow &data, std::vector<std::uint8_t> index, bool to_file_end = false);
BaseSummary summarize(const BaseImage &image, bool to_file_end = false);

} // namespace tessaly::maint
