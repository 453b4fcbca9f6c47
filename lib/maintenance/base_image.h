// An indexed base held in memory for maintenance: the bytes of its data
// file and its index file, with the decoded header and the codecs of the
// library's own records.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/records.h"

namespace tessaly::maint {

using base::BaseHeader;
using base::FrameHeader;
using base::IndexEntry;

struct BaseImage {
    std::vector<std::uint8_t> data;  // the .fbd file
    std::vector<std::uint8_t> index; // the .fbi file

    // Callers check data.size() >= kBaseHeaderSize first.
    BaseHeader header() const;
    void set_header(const BaseHeader &h);

    // The frame header at offset; false when 28 bytes are not there or
    // they do not start with the frame id.
    [[nodiscard]] bool frame_at(std::uint64_t offset, FrameHeader *out) const;
    void put_frame(std::uint32_t offset, const FrameHeader &h);

    std::uint32_t entry_count() const { return static_cast<std::uint32_t>(index.size() / base::kIndexEntrySize); }
    IndexEntry entry(std::uint32_t place) const;
};

} // namespace tessaly::maint
