#include "lib/maintenance/frame_scan.h"

#include <algorithm>
#include <cstring>

#include "lib/header_codec.h"
#include "tessaly/tessaly.h"

namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;

namespace {

// The index To hash of the message header at p, as the library computes it
// when it writes the message's entry.
std::uint32_t to_hash_of(const std::uint8_t *p) {
    MessageHeader header;
    decode_message_header(p, &header);
    char to[sizeof header.to + 1];
    std::memcpy(to, header.to, sizeof header.to);
    to[sizeof header.to] = '\0';
    return base::index_to_hash(to, header.attributes);
}

} // namespace

FrameFields FrameFields::of(const FrameHeader &h) {
    return {h.next_link, h.prev_link, h.frame_capacity, h.used_length, h.control_length, h.frame_kind};
}

FrameHeader FrameFields::with_id() const {
    return {base::kFrameId, next_link, prev_link, frame_capacity, used_length, control_length, frame_kind};
}

bool walk_regions(DataWindow &data, std::uint32_t limit, const std::function<void(const Region &)> &visit) {
    std::uint64_t at = kBaseHeaderSize;
    while (at < limit) {
        Region r;
        r.offset = static_cast<std::uint32_t>(at);
        const std::uint8_t *p = at + kFrameHeaderSize <= limit ? data.at(at, kFrameHeaderSize) : nullptr;
        FrameHeader h{};
        if (p != nullptr) base::decode_frame_header(p, &h);
        if (p != nullptr && h.frame_id == base::kFrameId) {
            r.framed = true;
            r.header = FrameFields::of(h);
            std::uint64_t end = at + kFrameHeaderSize + std::uint64_t{h.frame_capacity};
            r.runs_past = end > limit;
            r.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, limit) - at);
            if (holds_intact_message(r)) {
                const std::uint8_t *m = data.at(at + kFrameHeaderSize, MESSAGE_HEADER_SIZE);
                if (m != nullptr) r.to_hash = to_hash_of(m);
            }
        } else {
            if (data.failed()) return false;
            // Bytes that are no frame: up to where a frame id appears again.
            r.length = static_cast<std::uint32_t>(data.next_frame_id(at + 1, limit) - at);
        }
        visit(r);
        at += r.length;
    }
    return !data.failed();
}

bool holds_intact_message(const Region &r) {
    if (!r.framed || r.header.frame_kind != base::FRAME_IN_USE) return false;
    std::uint64_t room = r.length - std::uint64_t{kFrameHeaderSize};
    return std::uint64_t{MESSAGE_HEADER_SIZE} + r.header.control_length <= r.header.used_length &&
           r.header.used_length <= r.header.frame_capacity && r.header.used_length <= room;
}

IndexEntry BaseSummary::entry(std::uint32_t place) const {
    IndexEntry e;
    base::decode_index_entry(index.data() + std::size_t{base::kIndexEntrySize} * place, &e);
    return e;
}

const Region *BaseSummary::frame_at(std::uint32_t offset) const {
    // A few regions on from the last one found: the next frame of a chain
    // or of the index, past a free frame or two.
    std::size_t i = last_found_ + 1;
    while (i < regions.size() && i < last_found_ + 4 && regions[i].offset < offset) ++i;
    if (i >= regions.size() || regions[i].offset != offset) {
        auto it = std::lower_bound(regions.begin(), regions.end(), offset,
                                   [](const Region &r, std::uint32_t at) { return r.offset < at; });
        i = static_cast<std::size_t>(it - regions.begin());
    }
    if (i >= regions.size() || regions[i].offset != offset || !regions[i].framed) return nullptr;
    last_found_ = i;
    return &regions[i];
}

BaseSummary summarize(DataWindow &data, std::vector<std::uint8_t> index, bool to_file_end) {
    BaseSummary s;
    s.index = std::move(index);
    s.data_size = data.size();
    const std::uint8_t *h = data.at(0, kBaseHeaderSize);
    if (h == nullptr) {
        s.read_failed = data.failed();
        return s;
    }
    s.has_header = true;
    base::decode_base_header(h, &s.header);
    auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.data_size, 0xFFFFFFFFu));
    bool possible = s.header.data_end >= kBaseHeaderSize && s.header.data_end <= size;
    s.limit = possible && !to_file_end ? s.header.data_end : size;
    // Room for as many regions as the file could hold messages; pages of it
    // are only touched as they are used.
    s.regions.reserve((s.limit - kBaseHeaderSize) / (kFrameHeaderSize + MESSAGE_HEADER_SIZE) + 16);
    if (!walk_regions(data, s.limit, [&s](const Region &r) { s.regions.push_back(r); })) s.read_failed = true;
    // The file normally ends at data_end: beyond it nothing is read.
    s.frame_past_end = s.limit < size ? data.next_frame_id(s.limit, size) : size;
    if (data.failed()) s.read_failed = true;
    return s;
}

BaseSummary summarize(const BaseImage &image, bool to_file_end) {
    DataWindow window(image.data.data(), image.data.size());
    return summarize(window, image.index, to_file_end);
}

} // namespace tessaly::maint
