// The walk over the frames of a data file from offset 256: each region is a
// frame (a frame header and its capacity) or a stretch of bytes that does
// not start with a frame header, up to the next frame id found in the file.
// Check and repair see a base through the same walk, summarised with its
// header and its index.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/maintenance/base_image.h"
#include "lib/maintenance/data_window.h"

namespace tessaly::maint {

struct Region {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;  // bytes up to the next region
    bool framed = false;       // starts with a frame header
    bool runs_past = false;    // framed, and its capacity runs past the walk's end
    FrameHeader header{};      // when framed
    std::uint32_t to_hash = 0; // the index To hash of the message it holds, when intact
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

// The walk ends at data_end when that is a possible value for the file,
// else at the file's end; with to_file_end always at the file's end (repair
// looks there for messages a damaged data_end would hide).
BaseSummary summarize(DataWindow &data, std::vector<std::uint8_t> index, bool to_file_end = false);
BaseSummary summarize(const BaseImage &image, bool to_file_end = false);

} // namespace tessaly::maint
