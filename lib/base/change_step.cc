// Change steps: one change of the base under the region lock, every write
// between its start and its commit saved first in the journal, undone as
// one (the journal's images, the memory snapshot and the deferred headers
// it changed) when it is not committed.
#include <cstring>
#include <new>
#include <vector>

#include "lib/base/base_internal.h"
#include "lib/base/invariants.h"
#include "lib/base/notes.h"
#include "lib/coding.h"
#include "lib/runtime.h"

namespace tessaly::base {

using coding::put_u32;

namespace {

// The current bytes of a range into the step's images: from the read
// window when it holds them (it is true to the file), else from the file
// (or, when from_file is false, not yet: the write will save them).
[[nodiscard]] int save_range(AreaHandle *area, int file, std::uint32_t at, std::uint32_t count, bool from_file) {
    BaseAreaData *d = data_of(area);
    if (file == kDataFile && d->read_window != nullptr && at >= d->window_start &&
        std::uint64_t{at} + count <= std::uint64_t{d->window_start} + d->window_length)
        return d->batch.journal->save_bytes(file, at, d->read_window + (at - d->window_start), count);
    return from_file ? d->batch.journal->save(file, at, count) : 0;
}

} // namespace

int journal_before_write(AreaHandle *area, int file, std::uint64_t offset, std::uint32_t count) {
    // Every write of the base's files passes here first.
    if (trust_for_change(area) != 0) return -1;
    Journal *j = data_of(area)->batch.journal;
    if (!data_of(area)->batch.in_step() || count == 0 || offset > 0xFFFFFFFFu) return 0;
    // In a locked batch the data file's bytes past its length at the start
    // of the batch are frames the batch made: free space, whose bytes mean
    // nothing, and frame headers, which the steps' notes hold.
    std::uint32_t saved = count;
    if (file == kDataFile && is_locked(area)) {
        const std::uint32_t limit = j->batch_length(kDataFile);
        saved = offset >= limit ? 0 : (offset + count > limit ? static_cast<std::uint32_t>(limit - offset) : count);
    }
    if ((saved != 0 && save_range(area, file, static_cast<std::uint32_t>(offset), saved, true) != 0) ||
        j->will_write(file, static_cast<std::uint32_t>(offset), count) != 0) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    return 0;
}

void journal_wrote(AreaHandle *area, int file, std::uint64_t offset, const void *bytes, std::uint32_t count) {
    Journal *j = data_of(area)->batch.journal;
    if (data_of(area)->batch.in_step() && offset <= 0xFFFFFFFFu)
        j->wrote(file, static_cast<std::uint32_t>(offset), bytes, count);
}

StepMemory StepMemory::of(const AreaHandle *area) {
    const auto *d = static_cast<const BaseAreaData *>(area->driver_data);
    StepMemory m;
    m.header = d->header;
    std::memcpy(m.header_as_stored, d->header_as_stored, kBaseHeaderSize);
    m.cursor_next = d->cursor_next;
    m.cursor_prev = d->cursor_prev;
    m.cursor_frame = d->cursor_frame;
    m.msg_count = area->msg_count;
    m.highest_msg = area->highest_msg;
    m.current_msg = area->current_msg;
    m.high_water = area->high_water;
    m.count_excess = d->count_excess;
    m.highest_excess = d->highest_excess;
    return m;
}

void StepMemory::restore(AreaHandle *area) const {
    BaseAreaData *d = data_of(area);
    d->header = header;
    std::memcpy(d->header_as_stored, header_as_stored, kBaseHeaderSize);
    d->cursor_next = cursor_next;
    d->cursor_prev = cursor_prev;
    d->cursor_frame = cursor_frame;
    area->msg_count = msg_count;
    area->highest_msg = highest_msg;
    area->current_msg = current_msg;
    area->high_water = high_water;
    d->count_excess = count_excess;
    d->highest_excess = highest_excess;
}

// held or locked -> in a step. A step is only ever made under the region
// lock, and steps do not nest.
ChangeStep::ChangeStep(AreaHandle *area) : area_(area), before_(StepMemory::of(area)) {
    Batch &b = data_of(area)->batch;
    if (b.journal == nullptr) {
        set_error(LIB_NO_MEMORY);
        return;
    }
    TESSALY_ASSERT(b.held() && !b.step_open);
    check_batch_now(area); // the previous step's outcome, complete by now
    if (b.journal->begin_step() != 0) {
        set_error(LIB_FILE_ERROR);
        return;
    }
    b.deferred->step_log.clear();
    b.step_open = true;
    begun_ = true;
}

ChangeStep::~ChangeStep() {
    if (begun_ && !done_) undo();
}

void ChangeStep::save(int file, std::uint32_t offset, std::uint32_t length) {
    // A locked batch's frame headers wait in memory: nothing to save yet.
    if (is_locked(area_) && file == kDataFile && length == kFrameHeaderSize) return;
    // Durable, every original is read now: they go to the journal in one
    // write and one sync, not one of each per range as the writes come.
    const bool now = data_of(area_)->batch.journal->durable();
    if (begun_ && length != 0 && save_range(area_, file, offset, length, now) != 0) noted_ = false;
}

void ChangeStep::save_original(int file, std::uint32_t offset, std::uint32_t length) {
    if (begun_ && length != 0 && data_of(area_)->batch.journal->save(file, offset, length) != 0) noted_ = false;
}

void remember_frame_header(AreaHandle *area, std::uint32_t offset, const FrameHeader &h) {
    Journal *j = data_of(area)->batch.journal;
    // A locked batch's header writes wait in memory: no original needed.
    if (!data_of(area)->batch.in_step() || offset == 0 || is_locked(area)) return;
    std::uint8_t bytes[kFrameHeaderSize];
    encode_frame_header(h, bytes);
    (void)j->save_bytes(kDataFile, offset, bytes, kFrameHeaderSize); // a failure: the write saves them
}

void ChangeStep::note_entry_set(std::uint32_t place, const IndexEntry &entry) {
    if (!begun_) return;
    std::uint8_t bytes[kIndexEntrySize];
    encode_index_entry(entry, bytes);
    bool ok = true;
    put_note(data_of(area_)->batch.journal, kEntrySet, place, bytes, kIndexEntrySize, &ok);
    if (!ok) noted_ = false;
}

void ChangeStep::note_entry_removed(std::uint32_t place) {
    if (!begun_) return;
    bool ok = true;
    put_note(data_of(area_)->batch.journal, kEntryRemoved, place, nullptr, 0, &ok);
    if (!ok) noted_ = false;
}

void ChangeStep::note_index_image(const std::uint8_t *bytes, std::uint32_t length,
                                  std::uint32_t logical) {
    if (!begun_) return;
    try {
        std::vector<std::uint8_t> n(5 + std::size_t{length});
        n[0] = kIndexImage;
        put_u32(n.data() + 1, logical);
        if (length != 0) std::memcpy(n.data() + 5, bytes, length);
        if (data_of(area_)->batch.journal->note(n.data(), static_cast<std::uint32_t>(n.size())) != 0)
            noted_ = false;
    } catch (const std::bad_alloc &) {
        noted_ = false;
    }
}

int ChangeStep::commit(std::uint16_t failure) {
    if (!begun_ || done_) return -1;
    BaseAreaData *d = data_of(area_);
    bool ok = noted_;
    std::uint8_t image[kBaseHeaderSize];
    const bool header_note = ok && is_locked(area_);
    if (header_note) {
        encode_base_header(header_of(area_), image);
        note_header(d, image, &ok);
    }
    TESSALY_ASSERT(d->batch.step_open);
    if (!ok || d->batch.broken() || d->batch.journal->commit_step() != 0) {
        undo();
        set_error(failure);
        return -1;
    }
    // in a step -> held or locked.
    d->batch.step_open = false;
    if (header_note) {
        // The batch's notes now end with this header.
        std::memcpy(d->batch.deferred->noted_header.data(), image, kBaseHeaderSize);
        d->batch.deferred->header_noted = true;
    }
    done_ = true;
    return 0;
}

LockedChange::LockedChange(AreaHandle *area, bool wait) : area_(area) {
    if (!data_of(area)->batch.held()) {
        if ((wait ? wait_for_region(area) : take_region(area)) != 0) return;
        took_ = true;
    }
    step_.emplace(area);
}

LockedChange::~LockedChange() {
    step_.reset(); // not committed: undone
    give_back();
}

void LockedChange::give_back() {
    // A release that fails leaves the journal for the next taker of the
    // lock; the caller reports the change as not made already.
    if (took_) (void)release_region(area_);
    took_ = false;
}

int LockedChange::finish(std::uint16_t failure) {
    if (!begun()) {
        give_back();
        return -1;
    }
    // Nothing of its own to publish (a text rewritten in place): no merge.
    if (!is_locked(area_) && header_to_publish(area_) && update_base_header(area_, 0) != 0) {
        set_error(failure);
        step_.reset();
        give_back();
        return -1;
    }
    const int committed = step_->commit(failure);
    step_.reset();
    const bool released = !took_ || release_region(area_) == 0;
    took_ = false;
    return committed == 0 && released ? 0 : -1;
}

// in a step (or broken) -> held or locked: the journal's images, the
// deferred headers the step changed and the memory snapshot, put back.
void ChangeStep::undo() {
    if (!begun_ || done_) return;
    done_ = true;
    BaseAreaData *d = data_of(area_);
    TESSALY_ASSERT(d->batch.step_open);
    if (d->batch.journal->undo_step() != 0) d->batch.journal->abandon();
    undo_deferred_step(area_);
    d->data_size_seen = 0;
    before_.restore(area_);
    d->batch.step_open = false;
    check_batch_now(area_);
}

} // namespace tessaly::base
