// The batch's life: the region lock (taken once per area however many
// callers nest in it), the rollback of what a dead holder left in the
// journal when it is taken, the journal's attachment, and unlock_area's
// storing of a locked batch. The states and the transitions are listed in
// README.md; every transition is made here or in change_step.cc.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "lib/base/base_internal.h"
#include "lib/base/invariants.h"
#include "lib/base/maint_change.h"
#include "lib/base/recovery.h"
#include "lib/runtime.h"

namespace tessaly::base {

int attach_journal(AreaHandle *area, bool fresh_base) {
    BaseAreaData *d = data_of(area);
    try {
        const std::string name = journal_path(d->area_path);
        // A new base starts without the journal of whatever had its name before.
        if (fresh_base) (void)platform::delete_file(name.c_str()); // usually none; one left is checked as any journal
        d->batch.journal = new (std::nothrow) Journal;
        d->batch.deferred = new (std::nothrow) DeferredHeaders;
        if (d->batch.journal != nullptr) d->batch.journal->attach(name, d->data_file, d->index_file);
    } catch (const std::bad_alloc &) {
    }
    if (d->batch.journal == nullptr || d->batch.deferred == nullptr) {
        detach_journal(d);
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    // Bytes past data_end are no part of the base: a data file that a
    // crash left longer needs no cutting back.
    d->batch.journal->set_growth_harmless(kDataFile);
    return 0;
}

void detach_journal(BaseAreaData *d) {
    delete d->batch.journal;
    delete d->batch.deferred;
    d->batch.journal = nullptr;
    d->batch.deferred = nullptr;
}

#if TESSALY_ASSERTS_ON
void assertion_failed(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: the indexed base's batch is not as assumed: %s\n", file, line, condition);
    std::abort();
}
#endif

int lock_base_region(AreaHandle *area) {
    if (setup().sharing_present == 0) return 0;
    return lock_base_file(data_of(area)->data_file) == 0 ? 0 : -1;
}

void unlock_base_region(AreaHandle *area) {
    if (setup().sharing_present == 0) return;
    unlock_base_file(data_of(area)->data_file);
}
namespace {

// How long a change that must be made waits for another program's lock (as
// a purge does before it walks), and how often it asks.
constexpr std::chrono::seconds kLockPatience{5};
constexpr std::chrono::milliseconds kLockRetry{20};

// idle -> held: the system lock just granted, what a dead holder left is
// mended and a batch begins. Back to idle, the lock given back, when the
// files may not be changed or could not be mended.
[[nodiscard]] int begin_region(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (trust_for_change(area) != 0) {
        unlock_base_region(area);
        return -1;
    }
    d->batch.journal->set_files(d->data_file, d->index_file);
    if (recover_held(area) != 0) {
        unlock_base_region(area);
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    d->batch.journal->begin_batch();
    d->batch.deferred->header_noted = false;
    d->batch.deferred->last_frame.clear();
    d->batch.depth = 1;
    d->batch.lock = BatchLock::kHeld;
    d->batch.view_sound = false; // other processes' changes not yet checked
    // Other processes may have changed the frames since it was worked out.
    d->frames_end_current = false;
    return 0;
}

[[nodiscard]] int take_region_asking(AreaHandle *area, bool wait) {
    Batch &b = data_of(area)->batch;
    if (b.depth > 0) {
        TESSALY_ASSERT(b.held());
        ++b.depth;
        return 0;
    }
    TESSALY_ASSERT(b.lock == BatchLock::kIdle && !b.step_open);
    if (b.journal == nullptr) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
    while (lock_base_region(area) != 0) {
        if (!wait || std::chrono::steady_clock::now() >= give_up) return -1;
        std::this_thread::sleep_for(kLockRetry);
    }
    return begin_region(area);
}

// A locked batch that cannot be stored: its index and headers dropped, the
// journal left for the next taker of the lock (which completes the
// committed steps).
void give_up_stored_batch(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    drop_index(area);
    d->batch.deferred->headers.clear();
    forget_read_window(area);
    d->batch.journal->abandon();
}

// The outcome of a locked batch as its last step's notes, for a dead
// process's successor: the index image, the header, and with durability on
// the bytes as they were when the batch began, for a restart of the system
// to undo the batch with (the frames the batch made need none). Then
// written from memory. 0, or -1 (the batch given up).
[[nodiscard]] int journal_batch_outcome(AreaHandle *area, const std::uint8_t *index, std::uint32_t length, bool index_changed) {
    BaseAreaData *d = data_of(area);
    Journal *j = d->batch.journal;
    ChangeStep step(area);
    if (!step.begun()) {
        give_up_stored_batch(area);
        return -1;
    }
    const bool durable = j->durable();
    if (index_changed) {
        if (durable) step.save_original(kIndexFile, d->dirty_start, d->dirty_end - d->dirty_start);
        step.note_index_image(index, length, d->index_length);
    }
    // What is written after the commit, from the notes.
    bool declared = j->will_write_after_commit(kDataFile, 0, kBaseHeaderSize) == 0;
    for (const auto &entry : d->batch.deferred->headers)
        if (!entry.second.on_disk)
            declared = declared && j->will_write_after_commit(kDataFile, entry.first, kFrameHeaderSize) == 0;
    // The index's write may reach wider than its dirty range once its
    // gap is closed: all of it counts as rewritten.
    if (index_changed) declared = declared && j->will_write_after_commit(kIndexFile, 0, 0xFFFFFFFEu) == 0;
    if (!declared) j->abandon(); // the commit then fails
    if (durable) {
        step.save_original(kDataFile, 0, kBaseHeaderSize);
        for (const auto &entry : d->batch.deferred->headers)
            if (entry.first < j->batch_length(kDataFile)) step.save_original(kDataFile, entry.first, kFrameHeaderSize);
    }
    if (step.commit(LIB_WRITE_FAILED) != 0) {
        // The committed steps stay in the journal for the next taker.
        give_up_stored_batch(area);
        return -1;
    }
    return 0;
}

} // namespace

int take_region(AreaHandle *area) { return take_region_asking(area, false); }

int wait_for_region(AreaHandle *area) { return take_region_asking(area, true); }

// held -> idle at the last release (nested releases only count down).
int release_region(AreaHandle *area) {
    Batch &b = data_of(area)->batch;
    if (b.depth == 0) return 0;
    TESSALY_ASSERT(b.held() && !b.step_open);
    if (--b.depth > 0) return 0;
    TESSALY_ASSERT(!b.locked());
    const int ended = b.journal->end_batch();
    b.lock = BatchLock::kIdle;
    unlock_base_region(area);
    if (ended != 0) set_error(LIB_WRITE_FAILED);
    return ended;
}

void enter_locked(AreaHandle *area) {
    Batch &b = data_of(area)->batch;
    TESSALY_ASSERT(b.lock == BatchLock::kHeld && !b.step_open && data_of(area)->index_buffer != nullptr);
    b.lock = BatchLock::kLocked;
    area->locked = 1;
}

void leave_locked(AreaHandle *area) {
    Batch &b = data_of(area)->batch;
    TESSALY_ASSERT(b.locked() && !b.step_open);
    b.lock = BatchLock::kHeld;
    area->locked = 0;
}

int give_up_batch_for_growth(AreaHandle *area) {
    TESSALY_ASSERT(is_locked(area) && !data_of(area)->batch.step_open);
    return unlock_area(area) == 0 ? 0 : -1;
}

std::int64_t file_length_now(const BaseAreaData *d, int file) {
    if (d->batch.held() && d->batch.journal != nullptr) {
        const std::uint32_t known = d->batch.journal->known_length(file);
        if (known != 0xFFFFFFFFu) return known;
    }
    return platform::file_length(file == kDataFile ? d->data_file : d->index_file);
}

int recover_if_abandoned(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    // A holder of the lock is alive: what the journal holds is its own.
    if (d->batch.held() || lock_base_region(area) != 0) return 0;
    // Files that may not be changed are not mended either: the open goes
    // on, and every change is refused.
    const int result = trust_for_change(area) == 0 ? recover_held(area) : 0;
    unlock_base_region(area);
    if (result != 0) set_error(LIB_FILE_ERROR);
    return result;
}

int store_locked_batch(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    TESSALY_ASSERT(is_locked(area) && !d->batch.step_open);
    check_batch_now(area); // the batch's last step complete
    const std::uint8_t *index = nullptr;
    std::uint32_t length = 0;
    index_image(area, &index, &length);
    const bool index_changed = index != nullptr && d->dirty_start != d->dirty_end;
    std::uint8_t now[kBaseHeaderSize];
    encode_base_header(header_of(area), now);
    if (!index_changed && d->batch.deferred->headers.empty() &&
        std::memcmp(now, d->header_as_stored, kBaseHeaderSize) == 0) {
        if (index != nullptr) drop_index(area); // nothing to write back
        return 0;
    }
    if (journal_batch_outcome(area, index, length, index_changed) != 0) return -1;
    const bool stored = write_deferred(area) == 0 && (index == nullptr || store_index(area) == 0) &&
                        update_base_header(area, 1) == 0;
    if (!stored) {
        // The journal holds the outcome: the next taker of the lock makes it.
        d->batch.deferred->headers.clear();
        forget_read_window(area);
        d->batch.journal->abandon();
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    return 0;
}

} // namespace tessaly::base
