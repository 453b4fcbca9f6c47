#include "lib/maintenance/base_repair.h"

#include <algorithm>
#include <unordered_map>

#include "lib/maintenance/frame_scan.h"
#include "tessaly/tessaly.h"

namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;
using base::kIndexEntrySize;

namespace {

// A stretch of the repaired data file: a frame at offset of the given
// capacity, holding a message or free.
struct Slot {
    std::uint32_t offset;
    std::uint32_t capacity;
    bool message;
    FrameFields old;     // as found (framed regions)
    bool had_header;
    std::uint32_t to_hash; // of the message it holds
};

// Why a kept message has a new unique id.
enum class NewId { kNone, kUnnamed, kRepeated, kLastId, kRenumbered };

struct Kept {
    std::size_t slot;
    std::uint32_t uid;
    NewId why;
};

// The largest unique id leaves no next_uid above it: a message holding it
// is given a new id, as a repeated one is.
constexpr std::uint32_t kLastId = 0xFFFFFFFFu;

std::string new_id_reason(NewId why, std::uint32_t old_uid) {
    switch (why) {
    case NewId::kRepeated: return "unique id " + std::to_string(old_uid) + " repeated";
    case NewId::kLastId: return "unique id " + std::to_string(old_uid) + " leaves no next id";
    case NewId::kRenumbered: return "unique ids ran out";
    default: return "no index entry named it";
    }
}

// The regions as frames: stretches without a frame header become frames of
// their own, or join the frame before when shorter than a frame header.
[[nodiscard]] bool regions_to_slots(const std::vector<Region> &regions, std::vector<Slot> *slots) {
    for (const Region &r : regions) {
        bool message = holds_intact_message(r);
        if (!r.framed && r.length < kFrameHeaderSize) {
            if (slots->empty()) return false; // nothing before it to join
            slots->back().capacity += r.length;
            continue;
        }
        Slot s{r.offset, r.length - kFrameHeaderSize, message, r.header, r.framed, r.to_hash};
        slots->push_back(s);
    }
    return true;
}

// The messages kept, in their new order, with their unique ids.
struct Numbering {
    std::vector<Kept> kept;
    std::vector<std::uint32_t> old_uid; // per slot, as the index named it
    std::uint32_t next_uid = 1;
};

// Messages named by the index, each frame once, by rising id; a repeated
// id keeps its first frame. Those others, and the last id, are set aside
// in renamed; the highest id kept is returned.
std::uint32_t claim_named(const BaseSummary &summary, const std::vector<Slot> &slots, Numbering *n,
                          std::vector<bool> *claimed, std::vector<Kept> *renamed) {
    std::unordered_map<std::uint32_t, std::size_t> slot_at;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].message) slot_at[slots[i].offset] = i;
    std::vector<Kept> kept;
    for (std::uint32_t place = 0; place < summary.entry_count(); ++place) {
        IndexEntry e = summary.entry(place);
        auto it = slot_at.find(e.frame_offset);
        if (e.frame_offset == 0 || e.uid == 0 || it == slot_at.end() || (*claimed)[it->second]) continue;
        (*claimed)[it->second] = true;
        n->old_uid[it->second] = e.uid;
        kept.push_back({it->second, e.uid, NewId::kNone});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) { return a.uid < b.uid; });
    std::uint32_t highest_uid = 0;
    for (const Kept &k : kept) {
        const bool repeated = !n->kept.empty() && n->kept.back().uid == k.uid;
        if (repeated || k.uid == kLastId) {
            renamed->push_back({k.slot, 0, repeated ? NewId::kRepeated : NewId::kLastId});
            continue;
        }
        n->kept.push_back(k);
        highest_uid = std::max(highest_uid, k.uid);
    }
    return highest_uid;
}

// Messages named by the index keep their ids; the others follow in file
// order with new ids. New ids lie above every id in use and below
// next_uid, itself at most the last id. Where they would run out, every
// message is numbered afresh from 1 in its order: a base whose ids can
// never rise again passes no check and takes no new message.
Numbering number_messages(const BaseSummary &summary, const std::vector<Slot> &slots, std::uint32_t old_next_uid,
                          RepairPlan *plan) {
    Numbering n;
    n.old_uid.assign(slots.size(), 0);
    std::vector<bool> claimed(slots.size(), false);
    std::vector<Kept> renamed;
    const std::uint32_t highest_uid = claim_named(summary, slots, &n, &claimed, &renamed);
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].message && !claimed[i]) renamed.push_back({i, 0, NewId::kUnnamed});
    std::stable_sort(renamed.begin(), renamed.end(), [](const Kept &a, const Kept &b) { return a.slot < b.slot; });
    const std::uint64_t first_new = std::max<std::uint64_t>(old_next_uid, std::uint64_t{highest_uid} + 1);
    n.next_uid = static_cast<std::uint32_t>(first_new); // the highest kept is below the last id
    const bool run_out = first_new + renamed.size() > kLastId;
    if (run_out) {
        n.next_uid = 1;
        for (Kept &k : n.kept) k = {k.slot, n.next_uid++, NewId::kRenumbered};
    }
    for (Kept &k : renamed) {
        k.uid = n.next_uid++;
        n.kept.push_back(k);
    }
    if (run_out) plan->report.push_back("unique ids ran out: every message numbered afresh from 1");
    return n;
}

// The new chains: the kept messages in their order, every other slot free
// in file order.
struct Chains {
    std::vector<std::uint32_t> next, prev;
    std::vector<bool> is_message;
    std::vector<std::size_t> frees;
};

Chains link_chains(const std::vector<Slot> &slots, const std::vector<Kept> &kept) {
    Chains c{std::vector<std::uint32_t>(slots.size(), 0), std::vector<std::uint32_t>(slots.size(), 0),
             std::vector<bool>(slots.size(), false), {}};
    for (std::size_t k = 0; k < kept.size(); ++k) {
        c.is_message[kept[k].slot] = true;
        if (k > 0) c.prev[kept[k].slot] = slots[kept[k - 1].slot].offset;
        if (k + 1 < kept.size()) c.next[kept[k].slot] = slots[kept[k + 1].slot].offset;
    }
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!c.is_message[i]) c.frees.push_back(i);
    for (std::size_t k = 0; k < c.frees.size(); ++k) {
        if (k > 0) c.prev[c.frees[k]] = slots[c.frees[k - 1]].offset;
        if (k + 1 < c.frees.size()) c.next[c.frees[k]] = slots[c.frees[k + 1]].offset;
    }
    return c;
}

// Frame headers that differ from what is stored.
// Whether the file holds these bytes at offset; false too when it cannot be
// read (failed() then says so).
bool stored_as(DataWindow &data, std::uint32_t offset, const std::vector<std::uint8_t> &bytes) {
    const std::uint8_t *stored = data.at(offset, static_cast<std::uint32_t>(bytes.size()));
    return stored != nullptr && std::equal(bytes.begin(), bytes.end(), stored);
}

void write_frame_headers(DataWindow &data, const std::vector<Slot> &slots, const Chains &c, RepairPlan *plan) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Slot &s = slots[i];
        FrameHeader h{};
        if (s.had_header) h = s.old.with_id();
        h.frame_id = base::kFrameId;
        h.next_link = c.next[i];
        h.prev_link = c.prev[i];
        h.frame_capacity = s.capacity;
        h.frame_kind = c.is_message[i] ? base::FRAME_IN_USE : base::FRAME_ON_FREE_CHAIN;
        if (!c.is_message[i] && !s.had_header) h.used_length = h.control_length = 0;
        FileWrite w{s.offset, std::vector<std::uint8_t>(kFrameHeaderSize)};
        base::encode_frame_header(h, w.bytes.data());
        if (s.had_header && stored_as(data, s.offset, w.bytes)) continue;
        if (!s.had_header)
            plan->report.push_back("frame " + std::to_string(s.offset) + ": " +
                                   std::to_string(s.capacity + kFrameHeaderSize) +
                                   " bytes without a frame header made a free frame");
        else if (!c.is_message[i] && s.old.frame_kind == base::FRAME_IN_USE)
            plan->report.push_back("frame " + std::to_string(s.offset) +
                                   ": holds no intact message, put on the free chain");
        plan->change.data.writes.push_back(std::move(w));
    }
    plan->freed = static_cast<std::uint32_t>(c.frees.size());
}

// The index: one entry per message, the places beyond kept as zeros.
void write_index(const BaseSummary &summary, const std::vector<Slot> &slots,
                 const Numbering &n, RepairPlan *plan) {
    auto count = static_cast<std::uint32_t>(n.kept.size());
    std::uint32_t places = std::max(count, summary.entry_count());
    std::vector<std::uint8_t> index(std::size_t{places} * kIndexEntrySize, 0);
    for (std::uint32_t k = 0; k < count; ++k) {
        const Kept &kept = n.kept[k];
        const Slot &s = slots[kept.slot];
        IndexEntry e{s.offset, kept.uid, s.to_hash};
        base::encode_index_entry(e, index.data() + std::size_t{k} * kIndexEntrySize);
        if (kept.why != NewId::kNone) {
            ++plan->renamed;
            plan->report.push_back("message " + std::to_string(k + 1) + ", frame " + std::to_string(s.offset) + ": " +
                                   new_id_reason(kept.why, n.old_uid[kept.slot]) + ", given unique id " +
                                   std::to_string(kept.uid));
        }
    }
    plan->kept = count;
    if (index != summary.index) {
        plan->change.index.writes.push_back({0, index});
        if (index.size() != summary.index.size()) plan->change.index.length = static_cast<std::uint32_t>(index.size());
        plan->report.push_back("index rewritten: " + std::to_string(count) + " entries");
    }
}

// The header, written last.
void write_header(DataWindow &data, const BaseHeader &old, const std::vector<Slot> &slots, const Numbering &n,
                  const Chains &c, RepairPlan *plan) {
    const auto count = static_cast<std::uint32_t>(n.kept.size());
    BaseHeader h = old;
    h.header_record_size = kBaseHeaderSize;
    h.frame_header_size = kFrameHeaderSize;
    h.message_count = h.highest_number = count;
    h.next_uid = n.next_uid;
    h.message_chain_head = count != 0 ? slots[n.kept.front().slot].offset : 0;
    h.message_chain_tail = count != 0 ? slots[n.kept.back().slot].offset : 0;
    h.free_chain_head = c.frees.empty() ? 0 : slots[c.frees.front()].offset;
    h.free_chain_tail = c.frees.empty() ? 0 : slots[c.frees.back()].offset;
    h.data_end = slots.empty() ? kBaseHeaderSize : slots.back().offset + kFrameHeaderSize + slots.back().capacity;
    FileWrite header{0, std::vector<std::uint8_t>(kBaseHeaderSize)};
    base::encode_base_header(h, header.bytes.data());
    if (stored_as(data, 0, header.bytes)) return;
    if (old.message_count != count)
        plan->report.push_back("message_count " + std::to_string(old.message_count) + " -> " + std::to_string(count));
    if (old.data_end != h.data_end)
        plan->report.push_back("data_end " + std::to_string(old.data_end) + " -> " + std::to_string(h.data_end));
    if (old.next_uid != h.next_uid)
        plan->report.push_back("next_uid " + std::to_string(old.next_uid) + " -> " + std::to_string(h.next_uid));
    plan->report.push_back("header rewritten");
    plan->change.data.writes.push_back(std::move(header));
}

} // namespace

RepairPlan plan_repair(DataWindow &data, std::vector<std::uint8_t> index) {
    RepairPlan plan;
    if (data.size() < kBaseHeaderSize) {
        plan.possible = false;
        plan.report.push_back("the data file is shorter than its header");
        return plan;
    }
    BaseSummary summary = summarize(data, std::move(index), true);
    std::vector<Slot> slots;
    if (!summary.read_failed && !regions_to_slots(summary.regions, &slots)) {
        plan.possible = false;
        plan.report.push_back("the bytes at offset 256 hold no frame header and are too short to become a frame");
        return plan;
    }
    if (!summary.read_failed) {
        std::vector<Region>().swap(summary.regions); // the slots hold what is needed
        const Numbering numbering = number_messages(summary, slots, summary.header.next_uid, &plan);
        const Chains chains = link_chains(slots, numbering.kept);
        write_frame_headers(data, slots, chains, &plan);
        write_index(summary, slots, numbering, &plan);
        write_header(data, summary.header, slots, numbering, chains, &plan);
    }
    if (summary.read_failed || data.failed()) {
        plan = RepairPlan{};
        plan.possible = false;
        plan.read_failed = true;
        plan.report.push_back("the data file could not be read to its end");
    }
    return plan;
}

RepairPlan plan_repair(const BaseImage &image) {
    DataWindow data(image.data.data(), image.data.size());
    return plan_repair(data, image.index);
}

} // namespace tessaly::maint
