// The checks of the invariants README.md lists for an indexed area.
#include "lib/base/invariants.h"

#include "lib/base/base_internal.h"

namespace tessaly::base {
namespace {

const BaseAreaData *view_of(const AreaHandle *area) {
    return static_cast<const BaseAreaData *>(area->driver_data);
}

const char *held_index_violation(const BaseAreaData *d) {
    if (d->index_buffer == nullptr) return nullptr;
    const std::uint64_t gap = std::uint64_t{d->gap_entries} * kIndexEntrySize;
    if (d->index_length + gap > d->index_capacity) return "I3: the held index and its gap exceed the buffer";
    if (std::uint64_t{d->gap_place} * kIndexEntrySize > d->index_length && d->gap_entries != 0)
        return "I3: the index's gap lies past its entries";
    if (d->dirty_start > d->dirty_end || d->dirty_end > d->index_capacity)
        return "I3: the index's changed range lies outside the buffer";
    return nullptr;
}

const char *deferred_violation(const Batch &b) {
    if (b.deferred == nullptr) return nullptr;
    if (!b.locked() && !b.deferred->headers.empty()) return "I4: frame headers wait outside a locked batch";
    // The first lies lowest (the map is ordered by offset).
    if (!b.deferred->headers.empty() && b.deferred->headers.begin()->first < kBaseHeaderSize)
        return "I4: a waiting frame header lies inside the base header";
    return nullptr;
}

} // namespace

const char *batch_violation(const AreaHandle *area) {
    const BaseAreaData *d = view_of(area);
    const Batch &b = d->batch;
    if ((area->locked != 0) != b.locked()) return "I1: area->locked disagrees with the batch";
    if ((b.depth == 0) != (b.lock == BatchLock::kIdle)) return "I2: the lock depth disagrees with the state";
    if (b.step_open && !b.held()) return "I2: a step is open without the region lock";
    // A journal given up may be left in the step it could not undo.
    if (b.journal != nullptr && !b.broken() && b.journal->in_step() != b.step_open)
        return "I2: the journal's step disagrees";
    if (b.locked() && d->index_buffer == nullptr) return "I3: a locked batch without a held index";
    if (const char *v = held_index_violation(d)) return v;
    return deferred_violation(b);
}

const char *view_violation(const AreaHandle *area) {
    const BaseAreaData *d = view_of(area);
    const BaseHeader &h = d->header;
    if ((h.message_chain_head == 0) != (h.message_chain_tail == 0)) return "I6: one end of the message chain is 0";
    if ((h.free_chain_head == 0) != (h.free_chain_tail == 0)) return "I6: one end of the free chain is 0";
    if (h.data_end < kBaseHeaderSize) return "I6: data_end lies inside the base header";
    for (std::uint32_t end : {h.message_chain_head, h.message_chain_tail, h.free_chain_head, h.free_chain_tail})
        if (end != 0 && (end < kBaseHeaderSize || end >= h.data_end)) return "I6: a chain's end lies outside the frames";
    if (!d->batch.locked() || d->index_buffer == nullptr) return nullptr;
    if (std::uint64_t{area->msg_count} * kIndexEntrySize > d->index_length)
        return "I5: the area shows more messages than the held index holds";
    std::uint32_t previous = 0;
    for (std::uint32_t p = 0; p < area->msg_count; ++p) {
        IndexEntry e;
        decode_index_entry(held_entry(d, p), &e);
        if (e.uid <= previous) return "I5: the held index's unique ids do not ascend";
        if (e.uid >= h.next_uid) return "I5: a unique id at or above next_uid";
        previous = e.uid;
    }
    return nullptr;
}

#if defined(TESSALY_TEST_HOOKS)
namespace {
bool checks_on = true;
} // namespace

void set_batch_checks(bool on) { checks_on = on; }

void check_batch_now(AreaHandle *area) {
    if (!checks_on) return;
    if (const char *v = batch_violation(area)) assertion_failed(v, __FILE__, __LINE__);
    Batch &b = data_of(area)->batch;
    const char *v = view_violation(area);
    if (v != nullptr && b.view_sound) assertion_failed(v, __FILE__, __LINE__);
    b.view_sound = v == nullptr;
}
#endif

} // namespace tessaly::base
