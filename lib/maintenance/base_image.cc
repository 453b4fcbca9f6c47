/*
 * Moves headers, frame headers and index entries between their decoded form and the raw bytes of a
 * base image, with bounds checked only in frame_at.
 */
#include "lib/maintenance/base_image.h"


namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;
using base::kIndexEntrySize;

BaseHeader BaseImage::header() const {
    BaseHeader h;
    base::decode_base_header(data.data(), &h);
    return h;
}

void BaseImage::set_header(const BaseHeader &h) {
    if (data.size() < kBaseHeaderSize) data.resize(kBaseHeaderSize);
    base::encode_base_header(h, data.data());
}

bool BaseImage::frame_at(std::uint64_t offset, FrameHeader *out) const {
    // The sum is made in 64 bits, so an offset near 4 GiB does not wrap. When the id is wrong, out
    // has already been overwritten.
    if (offset < kBaseHeaderSize || offset + kFrameHeaderSize > data.size()) return false;
    base::decode_frame_header(data.data() + offset, out);
    return out->frame_id == base::kFrameId;
}

// The 28 bytes at offset must already exist. The frame id is filled in whatever h holds.
void BaseImage::put_frame(std::uint32_t offset, const FrameHeader &h) {
    FrameHeader stored = h;
    stored.frame_id = base::kFrameId;
    base::encode_frame_header(stored, data.data() + offset);
}

IndexEntry BaseImage::entry(std::uint32_t place) const {
    IndexEntry e;
    base::decode_index_entry(index.data() + std::size_t{kIndexEntrySize} * place, &e);
    return e;
}

} // namespace tessaly::maint
