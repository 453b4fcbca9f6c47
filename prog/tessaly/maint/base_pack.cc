/*
 * Builds the packed form of a base wholly in memory and hands it back as a change for the caller
 * to write. One pass over the index settles the new offset of each frame; a second copies the
 * frames there in entry order and links them anew. The header comes after both, because its chain
 * ends and data end follow from the new layout. The image itself is only read, and a base that is
 * packed already yields an empty change.
 */
#include "prog/tessaly/maint/base_pack.h"

#include <algorithm>

namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;
using base::kIndexEntrySize;

PackPlan plan_pack(const BaseImage &image) {
    PackPlan plan;
    plan.data_before = static_cast<std::uint32_t>(image.data.size());
    plan.index_before = static_cast<std::uint32_t>(image.index.size());
    BaseHeader h = image.header();
    const std::uint32_t count = h.message_count;

    // Sizes first, so that each frame's links are known when it is copied.
    std::vector<std::uint32_t> old_offsets(count), new_offsets(count);
    // Summed in 64 bits, so adding up the lengths cannot wrap on the way. With used lengths 100
    // and 50 the first frame goes to kBaseHeaderSize and the second to kBaseHeaderSize +
    // kFrameHeaderSize + 100.
    std::uint64_t end = kBaseHeaderSize;
    for (std::uint32_t k = 0; k < count; ++k) {
        old_offsets[k] = image.entry(k).frame_offset;
        FrameHeader f;
        image.frame_at(old_offsets[k], &f);
        new_offsets[k] = static_cast<std::uint32_t>(end);
        end += kFrameHeaderSize + std::uint64_t{f.used_length};
    }

    std::vector<std::uint8_t> data(end);
    std::vector<std::uint8_t> index(std::size_t{count} * kIndexEntrySize);
    for (std::uint32_t k = 0; k < count; ++k) {
        FrameHeader f;
        image.frame_at(old_offsets[k], &f);
        // Entry order becomes chain order, and 0 marks either end: a lone message has 0 in both
        // links.
        f.prev_link = k > 0 ? new_offsets[k - 1] : 0;
        f.next_link = k + 1 < count ? new_offsets[k + 1] : 0;
        // Drops the slack behind the contents; new_offsets left no room for it, so a larger
        // capacity would reach into the next frame.
        f.frame_capacity = f.used_length;
        base::encode_frame_header(f, data.data() + new_offsets[k]);
        auto from = image.data.begin() + old_offsets[k] + kFrameHeaderSize;
        std::copy(from, from + f.used_length, data.begin() + new_offsets[k] + kFrameHeaderSize);
        IndexEntry e = image.entry(k);
        e.frame_offset = new_offsets[k];
        base::encode_index_entry(e, index.data() + std::size_t{k} * kIndexEntrySize);
    }
    h.message_chain_head = count != 0 ? new_offsets.front() : 0;
    h.message_chain_tail = count != 0 ? new_offsets.back() : 0;
    h.free_chain_head = h.free_chain_tail = 0;
    h.data_end = static_cast<std::uint32_t>(end);
    // The header's stored bytes, with only the fields the pack changes.
    std::copy(image.data.begin(), image.data.begin() + kBaseHeaderSize, data.begin());
    // Encoding is skipped when the five fields agree already, so the stored header bytes stay as
    // they are and the comparison with the image below can find a packed base equal.
    BaseHeader stored;
    base::decode_base_header(data.data(), &stored);
    if (stored.message_chain_head != h.message_chain_head || stored.message_chain_tail != h.message_chain_tail ||
        stored.free_chain_head != 0 || stored.free_chain_tail != 0 || stored.data_end != h.data_end)
        base::encode_base_header(h, data.data());

    plan.data_after = static_cast<std::uint32_t>(data.size());
    plan.index_after = static_cast<std::uint32_t>(index.size());
    if (data == image.data && index == image.index) return plan;
    // The whole image, header last.
    if (data.size() > kBaseHeaderSize)
        plan.change.data.writes.push_back(
            {kBaseHeaderSize, std::vector<std::uint8_t>(data.begin() + kBaseHeaderSize, data.end())});
    // For a base without messages this is the only data write, since nothing follows the header.
    plan.change.data.writes.push_back({0, std::vector<std::uint8_t>(data.begin(), data.begin() + kBaseHeaderSize)});
    plan.change.data.length = plan.data_after;
    plan.change.index.writes.push_back({0, std::move(index)});
    plan.change.index.length = plan.index_after;
    return plan;
}

} // namespace tessaly::maint
