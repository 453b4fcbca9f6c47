/*
 * Checks a base that has been read into a BaseView and describes the first broken rule it meets.
 * It goes from the header to the frames as they lie in the file, then along both chains, and last
 * through the index. The order matters: the chain walks look offsets up in the map of frames built
 * before them, and the index is compared with the message order that the first walk collected.
 */
#include "support/base_checker.h"

#include <map>
#include <sstream>

namespace testing_support {
namespace {

constexpr std::uint32_t kFrameHeader = 28;
constexpr std::uint32_t kMessageHeader = 238;

// Walks one chain, noting every frame on it. "" or the first problem.
std::string walk_chain(const char *name, std::uint32_t head, std::uint32_t tail,
                       std::uint16_t kind, const std::map<std::uint32_t, ViewFrame> &frames,
                       std::map<std::uint32_t, int> &seen, std::vector<std::uint32_t> &order) {
    std::uint32_t prev = 0;
    for (std::uint32_t at = head; at != 0;) {
        std::ostringstream where;
        where << name << " chain frame " << at << ": ";
        auto it = frames.find(at);
        if (it == frames.end()) return where.str() + "not the start of a frame";
        // Both walks share this map, so a second visit reveals a circle as well as a frame on two
        // chains. It also makes the loop end.
        if (seen[at]++ != 0) return where.str() + "reached twice (a circle, or on both chains)";
        const ViewFrame &f = it->second;
        if (f.prev_link != prev) return where.str() + "prev_link " + std::to_string(f.prev_link) +
                                       ", expected " + std::to_string(prev);
        if (f.frame_kind != kind) return where.str() + "frame_kind " + std::to_string(f.frame_kind);
        // The sum is taken in 64 bits because a damaged control_length of 0xFFFFFFFF plus 238
        // would wrap to 237 in 32 bits and seem to fit. Free frames are not held to these lengths.
        if (kind == 0 && (std::uint64_t{kMessageHeader} + f.control_length > f.used_length ||
                          f.used_length > f.frame_capacity))
            return where.str() + "lengths do not fit the frame";
        order.push_back(at);
        prev = at;
        at = f.next_link;
    }
    // prev is the last frame visited, or 0 if the chain is empty, so an empty chain must have tail
    // 0 too.
    if (prev != tail)
        return std::string(name) + " chain ends at " + std::to_string(prev) + " but its tail is " +
               std::to_string(tail);
    return {};
}

} // namespace

std::string check_base(const BaseView &v) {
    const ViewHeader &h = v.header;
    // This comes first because view_of leaves the header all zero for shorter data, and the later
    // messages would then mislead.
    if (v.data.size() < 256) return "data file shorter than 256 bytes";
    if (h.header_record_size != 256) return "header_record_size is not 256";
    if (h.frame_header_size != kFrameHeader) return "frame_header_size is not 28";
    if (h.data_end < 256 || h.data_end > v.data.size())
        return "data_end " + std::to_string(h.data_end) + " outside 256.." + std::to_string(v.data.size());

    std::map<std::uint32_t, ViewFrame> frames;
    // A 64-bit position cannot wrap back on a huge capacity, and each step moves on by at least
    // 28. A frame at 256 with capacity 300 puts the next one, or data_end, at exactly 584.
    std::uint64_t at = 256;
    while (at < h.data_end) {
        ViewFrame f = v.frame(static_cast<std::uint32_t>(at));
        if (!f.present || f.frame_id != base_layout::kFrameId)
            return "no frame id at offset " + std::to_string(at);
        frames[static_cast<std::uint32_t>(at)] = f;
        at += kFrameHeader + std::uint64_t{f.frame_capacity};
    }
    if (at != h.data_end) return "frames run past data_end";

    std::map<std::uint32_t, int> seen;
    std::vector<std::uint32_t> messages, frees;
    std::string problem =
        walk_chain("message", h.message_chain_head, h.message_chain_tail, 0, frames, seen, messages);
    if (problem.empty())
        problem = walk_chain("free", h.free_chain_head, h.free_chain_tail, 1, frames, seen, frees);
    if (!problem.empty()) return problem;
    // Looking up an offset that neither walk reached adds it with count 0, which marks a frame
    // that lies in the file but is linked nowhere.
    for (const auto &[offset, f] : frames)
        if (seen[offset] == 0) return "frame " + std::to_string(offset) + " is on no chain";

    if (h.message_count != messages.size())
        return "message_count " + std::to_string(h.message_count) + " but " +
               std::to_string(messages.size()) + " messages on the chain";
    if (h.highest_number != h.message_count) return "highest_number differs from message_count";

    if (v.index.size() % 12 != 0) return "index length not a multiple of 12";
    if (v.entries.size() < messages.size()) return "index shorter than the message count";
    for (std::size_t i = 0; i < v.entries.size(); ++i) {
        const ViewEntry &e = v.entries[i];
        std::string where = "index place " + std::to_string(i) + ": ";
        if (i >= messages.size()) {
            if (!(e == ViewEntry{})) return where + "not zero past the message count";
            continue;
        }
        if (e.frame_offset != messages[i])
            return where + "frame " + std::to_string(e.frame_offset) + ", message chain has " +
                   std::to_string(messages[i]);
        // Gaps between uids are allowed; only zero, repeats and steps backwards are refused.
        if (e.uid == 0 || (i > 0 && e.uid <= v.entries[i - 1].uid)) return where + "uid not increasing";
        if (e.uid >= h.next_uid) return where + "uid not below next_uid";
        // The attributes are the first four bytes after the frame header, at 284 for a frame at
        // 256. The hash needs them because one attribute bit decides its top bit.
        std::uint32_t attributes = u32_at(v.data, std::size_t{e.frame_offset} + kFrameHeader);
        if (e.to_hash != fixture_to_hash(v.to_of(e.frame_offset), attributes))
            return where + "to_hash does not match the To name";
    }
    return {};
}

std::string check_base(const std::string &path) { return check_base(read_base(path)); }

} // namespace testing_support
