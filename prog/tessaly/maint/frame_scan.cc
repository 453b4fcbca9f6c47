/*
 * Divides a data file into consecutive regions, each a frame or a stretch of bytes that is no
 * frame, and judges whether a region holds a readable message. walk_limit supplies the end for
 * scan_frames, whose regions then go to holds_intact_message. Regions leave no gaps and do not
 * overlap, so their lengths add up to the walked range.
 */
#include "prog/tessaly/maint/frame_scan.h"

#include <algorithm>

#include "tessaly/tessaly.h"

namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;

namespace {

// The next offset after from where the frame id's bytes start, or limit.
std::uint32_t next_frame_id(const BaseImage &image, std::uint32_t from, std::uint32_t limit) {
    static constexpr std::uint8_t id[4] = {0x46, 0x42, 0xAE, 0xAF};
    // The limit is tested first so that the subtraction cannot wrap below zero.
    if (limit < kFrameHeaderSize || from > limit - kFrameHeaderSize) return limit;
    auto begin = image.data.begin() + from;
    // Ends the search so that the last possible match still has room for a whole frame header
    // before limit.
    auto end = image.data.begin() + (limit - kFrameHeaderSize + sizeof id);
    auto it = std::search(begin, end, std::begin(id), std::end(id));
    return it == end ? limit : static_cast<std::uint32_t>(it - image.data.begin());
}

} // namespace

std::uint32_t walk_limit(const BaseImage &image, const BaseHeader &h) {
    auto size = static_cast<std::uint32_t>(std::min<std::size_t>(image.data.size(), 0xFFFFFFFFu));
    if (h.data_end >= kBaseHeaderSize && h.data_end <= size) return h.data_end;
    return size;
}

std::vector<Region> scan_frames(const BaseImage &image, std::uint32_t limit) {
    std::vector<Region> regions;
    // Kept in 64 bits, as is the frame's end below, because a damaged capacity near 2^32 would
    // wrap a 32-bit sum.
    std::uint64_t at = kBaseHeaderSize;
    while (at < limit) {
        Region r;
        r.offset = static_cast<std::uint32_t>(at);
        if (image.frame_at(at, &r.header) && at + kFrameHeaderSize <= limit) {
            r.framed = true;
            std::uint64_t end = at + kFrameHeaderSize + std::uint64_t{r.header.frame_capacity};
            r.runs_past = end > limit;
            r.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, limit) - at);
        } else {
            // Bytes that are no frame: up to where a frame id appears again.
            std::uint32_t next = next_frame_id(image, r.offset + 1, limit);
            // At least 1, since the search starts one byte further on; this is what keeps the walk
            // moving.
            r.length = next - r.offset;
        }
        regions.push_back(r);
        at += r.length;
    }
    return regions;
}

bool holds_intact_message(const Region &r) {
    if (!r.framed || r.header.frame_kind != base::FRAME_IN_USE) return false;
    // Cannot wrap: scan_frames marks a region framed only when its whole header lies before the
    // limit.
    std::uint64_t room = r.length - std::uint64_t{kFrameHeaderSize};
    return std::uint64_t{MESSAGE_HEADER_SIZE} + r.header.control_length <= r.header.used_length &&
           r.header.used_length <= r.header.frame_capacity && r.header.used_length <= room;
}

} // namespace tessaly::maint
