#include "support/base_soundness.h"

#include <algorithm>
#include <set>
#include <vector>

namespace testing_support {
namespace {

namespace layout = base_layout;

constexpr std::uint32_t kFrameHeader = 28, kMessageHeader = 238;

// Frames start after the 256-byte base header: bytes that look like one
// inside it are no message (every header write replaces them).
bool message_frame(const BaseView &v, std::uint32_t at) {
    const ViewFrame f = v.frame(at);
    return at >= 256 && f.present && f.frame_id == layout::kFrameId && f.frame_kind == 0;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// word (lower case) in bytes [from, to) of s, ignoring the case of A-Z.
bool contains(const std::string &s, std::size_t from, std::size_t to, const std::string &word) {
    to = std::min(to, s.size());
    for (std::size_t i = from; i + word.size() <= to; ++i) {
        std::size_t k = 0;
        while (k < word.size() && fold(s[i + k]) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// The string field at [from, from + size), up to its first zero byte.
bool field_contains(const std::string &data, std::size_t from, std::size_t size, const std::string &word) {
    if (from >= data.size()) return false;
    const std::size_t end = std::min(from + size, data.size());
    const std::size_t zero = data.find('\0', from);
    return contains(data, from, zero == std::string::npos ? end : std::min(zero, end), word);
}

// Where frames start as the base's files tell: index entries, both chains
// and the header's pointers.
std::set<std::uint32_t> frame_starts(const BaseView &v) {
    std::set<std::uint32_t> starts{v.header.message_chain_head, v.header.message_chain_tail,
                                   v.header.free_chain_head, v.header.free_chain_tail, v.header.data_end};
    for (const ViewEntry &e : v.entries) starts.insert(e.frame_offset);
    for (std::uint32_t at : v.message_chain()) starts.insert(at);
    for (std::uint32_t at : v.free_chain()) starts.insert(at);
    return starts;
}

// The frame header's lengths and kind and the bytes of the message they cover, no
// further than the frame's capacity, the next frame or the end of the file
// (a damaged length may claim more, and changes of the next frame's links
// are no change of this message).
std::string message_bytes(const BaseView &v, const std::set<std::uint32_t> &starts, std::uint32_t at) {
    const ViewFrame f = v.frame(at);
    const std::size_t start = std::size_t{at} + 12;
    std::size_t end = std::min<std::size_t>(v.data.size(),
                                            std::size_t{at} + kFrameHeader + std::min(f.used_length, f.frame_capacity));
    if (auto next = starts.upper_bound(at); next != starts.end()) end = std::min<std::size_t>(end, *next);
    std::string bytes = v.data.substr(start, 14); // the reserved word after the kind may be rewritten as 0
    if (end > std::size_t{at} + kFrameHeader) bytes += v.data.substr(std::size_t{at} + kFrameHeader, end - at - kFrameHeader);
    return bytes;
}

} // namespace

const ConfigArea &soundness_patterns() {
    static char kill[] = "kill", victim[] = "victim", spam[] = "spam", spec[] = "$base";
    static KillPattern body{FIELD_BODY, spam, nullptr};
    static KillPattern to{FIELD_TO, victim, &body};
    static KillPattern subject{FIELD_SUBJECT, kill, &to};
    static const ConfigArea config{spec, &subject, nullptr, false};
    return config;
}

namespace {

std::size_t counted_places(const BaseView &v) {
    return std::min<std::size_t>(v.header.message_count, v.entries.size());
}

// The messages of after, without the places past those counted in before
// that hold an entry the index file already held past them: a count the
// files cannot hold (damaged) grows with a new message and brings the next
// of those entries into the counted places, without the library having
// written it.
Messages messages_after(const BaseView &after, const BaseView &before) {
    Messages m = messages_of(after);
    const std::size_t from = counted_places(before);
    const auto uncounted = before.entries.begin() + static_cast<std::ptrdiff_t>(from);
    for (std::size_t i = from; i < counted_places(after); ++i) {
        const ViewEntry &e = after.entries[i];
        auto it = m.indexed.find(e.frame_offset);
        if (it != m.indexed.end() && std::find(uncounted, before.entries.end(), e) != before.entries.end() &&
            --it->second == 0)
            m.indexed.erase(it);
    }
    return m;
}

} // namespace

Messages messages_of(const BaseView &v) {
    Messages m;
    const std::size_t places = counted_places(v);
    for (std::size_t i = 0; i < places; ++i)
        if (message_frame(v, v.entries[i].frame_offset)) ++m.indexed[v.entries[i].frame_offset];
    // The bytes of an index file cut inside an entry name no message: the
    // library shows only the whole entries, and never makes them one.
    for (std::uint32_t at : v.message_chain()) {
        if (!message_frame(v, at) || m.on_chain.count(at) != 0) break;
        m.on_chain[at] = true;
    }
    return m;
}

bool could_match(const BaseView &v, std::uint32_t at) {
    const std::size_t header = std::size_t{at} + kFrameHeader;
    const ViewFrame f = v.frame(at);
    const std::size_t end = header + std::max(f.frame_capacity, f.used_length);
    return field_contains(v.data, header + 76, 72, "kill") || field_contains(v.data, header + 40, 36, "victim") ||
           contains(v.data, header + kMessageHeader, end, "spam");
}

std::string judge_change(const BaseView &before, const BaseView &after, bool any_may_go, int new_messages) {
    const Messages was = messages_of(before), now = messages_after(after, before);
    const std::set<std::uint32_t> starts = frame_starts(before);
    // The chain is held to account where it agreed with the index before:
    // where it already skipped or repeated messages, a kill that checks its
    // neighbours cannot see every frame that links to the one it frees.
    std::vector<std::uint32_t> indexed_order;
    for (std::size_t i = 0; i < std::min<std::size_t>(before.header.message_count, before.entries.size()); ++i)
        indexed_order.push_back(before.entries[i].frame_offset);
    const bool chain_was_index = before.message_chain() == indexed_order;
    for (const auto &[at, count] : now.indexed) {
        auto it = was.indexed.find(at);
        if (it == was.indexed.end()) {
            // A new message, named once; more often only by places that
            // already named its offset before it was written there.
            const auto named_before = static_cast<int>(std::count_if(
                before.entries.begin(), before.entries.end(), [offset = at](const ViewEntry &e) { return e.frame_offset == offset; }));
            if (count <= 1 + named_before && new_messages-- > 0) continue;
            return "frame " + std::to_string(at) + " is named but held no message";
        }
        if (count > it->second) return "frame " + std::to_string(at) + " is named more often than before";
    }
    for (const auto &[at, count] : was.indexed) {
        const std::string where = "message at frame " + std::to_string(at);
        if (now.indexed.count(at) == 0) {
            if (!any_may_go && !could_match(before, at)) return where + " matched nothing but is gone";
            continue;
        }
        const std::string was_bytes = message_bytes(before, starts, at), now_bytes = message_bytes(after, starts, at);
        // A message the data file cut short may grow with the file; one that
        // may go may have given its frame to a new message (its kill and the
        // write stored together).
        if (now_bytes.compare(0, was_bytes.size(), was_bytes) != 0 &&
            !((any_may_go || could_match(before, at)) && new_messages-- > 0)) {
            std::size_t k = 0;
            while (k < was_bytes.size() && k < now_bytes.size() && was_bytes[k] == now_bytes[k]) ++k;
            // The bytes compared: the frame header from its capacity field
            // (12) to its kind (26), then the frame space (28 on).
            return where + " was changed from its byte " + std::to_string(k < 14 ? k + 12 : k + 14);
        }
        if (chain_was_index && was.on_chain.count(at) != 0 && now.on_chain.count(at) == 0)
            return where + " was cut off the chain";
    }
    return {};
}

} // namespace testing_support
