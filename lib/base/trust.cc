// The files of an indexed base trusted for a change (trust.h).
#include "lib/base/trust.h"

namespace tessaly::base {

[[nodiscard]] bool plausible_base_header(const std::uint8_t image[kBaseHeaderSize], std::int64_t data_length) {
    // Tested before decoding, since a short read fills only the start of image.
    if (data_length < kBaseHeaderSize) return false;
    BaseHeader h;
    decode_base_header(image, &h);
    // A data_end equal to kBaseHeaderSize passes: that is a base without frames.
    return h.header_record_size == kBaseHeaderSize && h.frame_header_size == kFrameHeaderSize &&
           h.data_end >= kBaseHeaderSize;
}

Distrust distrust_of(platform::File data, platform::File index, HeaderCheck header) {
    const int data_names = platform::link_count(data);
    // An index that is not there counts as one name, so the data file alone decides.
    const int index_names = index == platform::kNoFile ? 1 : platform::link_count(index);
    if (data_names < 0 || index_names < 0) return Distrust::kUnreadable;
    if (data_names != 1 || index_names != 1) return Distrust::kOtherNames;
    if (header == HeaderCheck::kSkip) return Distrust::kNone;
    std::uint8_t image[kBaseHeaderSize];
    const std::int32_t got = platform::read_at(data, 0, image, kBaseHeaderSize);
    // Only a negative got is a failed read; a short count, 0 included, is passed on as the length
    // and ends as kNotABase.
    if (got < 0) return Distrust::kUnreadable;
    return plausible_base_header(image, got) ? Distrust::kNone : Distrust::kNotABase;
}

} // namespace tessaly::base
