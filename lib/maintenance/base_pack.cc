#include "lib/maintenance/base_pack.h"

#include <algorithm>
#include <cstring>

namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;
using base::kIndexEntrySize;
using base::FileRange;

namespace {

// No free frame, every frame exactly full, nothing past data_end, one entry
// per message.
bool packed_already(const BaseSummary &s, const std::vector<const Region *> &frames) {
    if (s.header.free_chain_head != 0 || s.header.data_end != s.data_size ||
        s.index.size() != frames.size() * kIndexEntrySize)
        return false;
    for (const Region *r : frames)
        if (r->header.frame_capacity != r->header.used_length) return false;
    return true;
}

// The bytes past cut that no message needs: free frames' bodies and the
// room in frames past their used length, in file order.
std::vector<FileRange> spare_past(const BaseSummary &s, std::uint64_t cut) {
    std::vector<FileRange> spare;
    for (const Region &r : s.regions) {
        if (!r.framed || r.length <= kFrameHeaderSize) continue;
        const std::uint64_t body = std::uint64_t{r.offset} + kFrameHeaderSize;
        const std::uint64_t from =
            std::max(cut, r.header.frame_kind == base::FRAME_ON_FREE_CHAIN ? body : body + r.header.used_length);
        const std::uint64_t to = std::uint64_t{r.offset} + r.length;
        if (from < to) spare.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
    }
    return spare;
}

} // namespace

PackPlan plan_pack(const BaseSummary &s, DataWindow &data) {
    PackPlan plan;
    plan.data_before = plan.data_after = static_cast<std::uint32_t>(s.data_size);
    plan.index_before = plan.index_after = static_cast<std::uint32_t>(s.index.size());
    BaseHeader h = s.header;
    const std::uint32_t count = h.message_count;
    std::vector<const Region *> frames(count);
    for (std::uint32_t k = 0; k < count; ++k) frames[k] = s.frame_at(s.entry(k).frame_offset);
    if (packed_already(s, frames)) return plan;

    // Sizes first, so that each frame's links are known when it is copied.
    std::vector<std::uint32_t> offsets(count);
    std::uint64_t end = kBaseHeaderSize;
    for (std::uint32_t k = 0; k < count; ++k) {
        offsets[k] = static_cast<std::uint32_t>(end);
        end += kFrameHeaderSize + std::uint64_t{frames[k]->header.used_length};
    }

    FileWrite new_data{0, std::vector<std::uint8_t>(end)};
    FileWrite new_index{0, std::vector<std::uint8_t>(std::size_t{count} * kIndexEntrySize)};
    for (std::uint32_t k = 0; k < count; ++k) {
        FrameHeader f = frames[k]->header;
        f.prev_link = k > 0 ? offsets[k - 1] : 0;
        f.next_link = k + 1 < count ? offsets[k + 1] : 0;
        f.frame_capacity = f.used_length;
        std::uint8_t *to = new_data.bytes.data() + offsets[k];
        base::encode_frame_header(f, to);
        const std::uint8_t *from = data.at(frames[k]->offset + std::uint64_t{kFrameHeaderSize}, f.used_length);
        if (from == nullptr) {
            plan.failed = true;
            return plan;
        }
        std::memcpy(to + kFrameHeaderSize, from, f.used_length);
        IndexEntry e = s.entry(k);
        e.frame_offset = offsets[k];
        base::encode_index_entry(e, new_index.bytes.data() + std::size_t{k} * kIndexEntrySize);
    }
    h.message_chain_head = count != 0 ? offsets.front() : 0;
    h.message_chain_tail = count != 0 ? offsets.back() : 0;
    h.free_chain_head = h.free_chain_tail = 0;
    h.data_end = static_cast<std::uint32_t>(end);
    base::encode_base_header(h, new_data.bytes.data());

    plan.data_after = static_cast<std::uint32_t>(new_data.bytes.size());
    plan.index_after = static_cast<std::uint32_t>(new_index.bytes.size());
    plan.change.data.writes.push_back(std::move(new_data));
    plan.change.data.length = plan.data_after;
    plan.change.data.spare = spare_past(s, plan.data_after);
    plan.change.index.writes.push_back(std::move(new_index));
    plan.change.index.length = plan.index_after;
    return plan;
}

} // namespace tessaly::maint
