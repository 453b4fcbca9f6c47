// The files of an indexed base trusted for a change (trust.h).
#include "lib/base/trust.h"

#include "lib/base/file_access.h"

namespace tessaly::base {
namespace {

bool sole_name(platform::File f) { return f == platform::kNoFile || platform::link_count(f) == 1; }

} // namespace

bool plausible_base_header(const std::uint8_t image[kBaseHeaderSize], std::int64_t data_length) {
    if (data_length < kBaseHeaderSize) return false;
    BaseHeader h;
    decode_base_header(image, &h);
    return h.header_record_size == kBaseHeaderSize && h.frame_header_size == kFrameHeaderSize &&
           h.data_end >= kBaseHeaderSize;
}

Distrust distrust_of(platform::File data, platform::File index, HeaderCheck header) {
    if (platform::link_count(data) < 0 || (index != platform::kNoFile && platform::link_count(index) < 0))
        return Distrust::kUnreadable;
    if (!sole_name(data) || !sole_name(index)) return Distrust::kOtherNames;
    if (header == HeaderCheck::kSkip) return Distrust::kNone;
    const std::int64_t length = platform::file_length(data);
    std::uint8_t image[kBaseHeaderSize];
    if (length < 0 || (length >= kBaseHeaderSize && !read_all_at(data, 0, image, kBaseHeaderSize)))
        return Distrust::kUnreadable;
    return plausible_base_header(image, length) ? Distrust::kNone : Distrust::kNotABase;
}

} // namespace tessaly::base
