// Frame-header writes and the links of the chains: through the deferred
// frame-header cache while a locked batch holds the area, else through
// write_data (data_access.cc), which the journal sees first.
#include "lib/base/base_internal.h"
#include "lib/runtime.h"

namespace tessaly::base {

int write_frame_header(AreaHandle *area, std::uint32_t offset, FrameHeader *record) {
    if (offset == 0) return 0;
    record->frame_id = kFrameId;
    std::uint8_t bytes[kFrameHeaderSize];
    encode_frame_header(*record, bytes);
    const Deferral deferral = defer_frame_header(area, offset, bytes);
    if (deferral == Deferral::kFailed) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    if (deferral == Deferral::kKept) {
        follow_in_window(area, offset, bytes, kFrameHeaderSize); // the window holds deferred headers too
        return 0;
    }
    if (write_data(area, offset, bytes, kFrameHeaderSize) != kFrameHeaderSize) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    return 0;
}

namespace {

// One link of the frame header at offset (0: no frame) set to value, the
// header as read kept as the original of the write.
[[nodiscard]] int set_link(AreaHandle *area, std::uint32_t offset, std::uint32_t value, FrameHeader *scratch,
             std::uint32_t FrameHeader::*link) {
    if (offset == 0) return 0;
    if (read_frame_header(area, offset, scratch) != 0) return -1;
    remember_frame_header(area, offset, *scratch);
    scratch->*link = value;
    return write_frame_header(area, offset, scratch);
}

} // namespace

int set_next_link(AreaHandle *area, std::uint32_t offset, std::uint32_t value, FrameHeader *scratch) {
    return set_link(area, offset, value, scratch, &FrameHeader::next_link);
}

int set_prev_link(AreaHandle *area, std::uint32_t offset, std::uint32_t value, FrameHeader *scratch) {
    return set_link(area, offset, value, scratch, &FrameHeader::prev_link);
}

} // namespace tessaly::base
