// The index of an indexed base: held in memory (far hooks) while the area is
// locked, read and written entry by entry otherwise; the region lock; the
// conversions between message numbers and unique ids; the high-water mark.
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/base/file_access.h"
#include "lib/base/maint_change.h"
#include "lib/files.h"
#include "lib/runtime.h"

namespace tessaly::base {
namespace {

[[nodiscard]] bool index_held(AreaHandle *area) { return is_locked(area) && data_of(area)->index_buffer != nullptr; }

[[nodiscard]] int write_entry_to_file(AreaHandle *area, std::uint64_t offset, const IndexEntry &entry) {
    BaseAreaData *d = data_of(area);
    std::uint8_t bytes[kIndexEntrySize];
    encode_index_entry(entry, bytes);
    if (journal_before_write(area, kIndexFile, offset, kIndexEntrySize) != 0) return -1;
    if (!write_all_at(d->index_file, offset, bytes, kIndexEntrySize)) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    journal_wrote(area, kIndexFile, offset, bytes, kIndexEntrySize);
    return 0;
}

} // namespace

int load_index(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    drop_index(area);
    const std::int64_t end = platform::file_length(d->index_file);
    if (end < 0 || end > static_cast<std::int64_t>(platform::kLastAddressable)) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    auto length = static_cast<std::uint32_t>(end);
    // The buffer has room for 16 more entries and must stay below the limit.
    if (std::uint64_t{length} + kIndexGrowth >= index_buffer_limit()) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    std::uint32_t capacity = length + kIndexGrowth;
    auto *buffer = static_cast<std::uint8_t *>(alloc_index_buffer(d, capacity));
    if (buffer == nullptr) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    d->index_buffer = buffer;
    if (length != 0 && read_index_bytes(d->index_file, buffer, length) != 0) {
        free_index_buffer(d);
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    d->index_capacity = capacity;
    d->index_length = length;
    d->dirty_start = length;
    d->dirty_end = length;
    return 0;
}

int store_index(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (d->index_buffer == nullptr) return -1;
    close_held_gap(d);
    int result = 0;
    if (d->dirty_start != d->dirty_end) {
        const std::uint32_t count = d->dirty_end - d->dirty_start;
        if (journal_before_write(area, kIndexFile, d->dirty_start, count) != 0) {
            result = -1;
        } else if (write_index_bytes(d->index_file, d->dirty_start, d->index_buffer + d->dirty_start,
                                     count) != 0) {
            set_error(LIB_WRITE_FAILED);
            result = -1;
        } else {
            journal_wrote(area, kIndexFile, d->dirty_start, d->index_buffer + d->dirty_start, count);
        }
    }
    flush_file(d->index_file);
    drop_index(area);
    return result;
}

void drop_index(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    free_index_buffer(d);
    d->gap_place = 0;
    d->gap_entries = 0;
}

const std::uint8_t *held_entry(const BaseAreaData *d, std::uint32_t place) {
    // Computed wide: a place far beyond the index never wraps onto another entry.
    const std::uint64_t offset = std::uint64_t{kIndexEntrySize} * place;
    if (offset + kIndexEntrySize > d->index_length) return nullptr;
    const std::uint64_t shift = place < d->gap_place ? 0 : std::uint64_t{kIndexEntrySize} * d->gap_entries;
    return d->index_buffer + offset + shift;
}

// A walk's kills come at rising places: each entry between two of them moves
// once, across the gap, instead of the whole tail once per kill.
void remove_held_entry(BaseAreaData *d, std::uint32_t place) {
    constexpr std::uint32_t kSize = kIndexEntrySize;
    std::uint8_t *b = d->index_buffer;
    const std::uint32_t gap = d->gap_place;
    const std::uint32_t width = d->gap_entries;
    // The entry at place lies gap_entries further on when at or past the gap.
    if (width != 0 && place >= gap) {
        std::memmove(b + gap * kSize, b + (gap + width) * kSize, (place - gap) * kSize);
    } else if (width != 0) {
        std::memmove(b + (place + 1 + width) * kSize, b + (place + 1) * kSize, (gap - place - 1) * kSize);
    }
    d->gap_place = place;
    d->gap_entries = width + 1;
    d->index_length -= kSize;
    // The index from that place on is due to be written back.
    const std::uint32_t from = place * kSize;
    if (from < d->dirty_start) d->dirty_start = from;
}

void close_held_gap(BaseAreaData *d) {
    if (d->gap_entries == 0) return;
    const std::uint32_t width = d->gap_entries * kIndexEntrySize;
    // As remove_index_entry leaves it: whole entries move, the last whole
    // places are zeroed, the bytes of a partial last entry stay.
    const std::uint32_t stored = d->index_length + width;
    const std::uint32_t whole = stored - stored % kIndexEntrySize;
    const std::uint32_t to = d->gap_place * kIndexEntrySize;
    std::memmove(d->index_buffer + to, d->index_buffer + to + width, whole - to - width);
    std::memset(d->index_buffer + whole - width, 0, width);
    d->gap_place = 0;
    d->gap_entries = 0;
}

namespace {

// The entry at place: 0, or the error code a failure sets (0 for a vacated place: -1 below).
[[nodiscard]] int fetch_entry(AreaHandle *area, std::uint32_t place, IndexEntry *entry, std::uint16_t *code) {
    BaseAreaData *d = data_of(area);
    *code = LIB_OK;
    if (index_held(area)) {
        const std::uint8_t *held = held_entry(d, place);
        if (held == nullptr) {
            *code = LIB_NOT_FOUND;
            return -1;
        }
        decode_index_entry(held, entry);
    } else {
        // Computed wide: a place far beyond the index never wraps onto another entry.
        const std::uint64_t offset = std::uint64_t{kIndexEntrySize} * place;
        std::uint8_t bytes[kIndexEntrySize];
        if (!read_all_at(d->index_file, offset, bytes, kIndexEntrySize)) {
            *code = LIB_FILE_ERROR;
            return -1;
        }
        decode_index_entry(bytes, entry);
    }
    if (entry->frame_offset == 0) return -1; // a vacated place
    return 0;
}

} // namespace

void remove_index_entry(std::uint8_t *index, std::uint32_t length, std::uint32_t place) {
    // Whole entries only: bytes of a damaged index's last, partial entry
    // never become part of an entry.
    const std::uint32_t whole = length - length % kIndexEntrySize;
    const std::uint32_t from = (place + 1) * kIndexEntrySize;
    std::memmove(index + from - kIndexEntrySize, index + from, whole - from);
    std::memset(index + whole - kIndexEntrySize, 0, kIndexEntrySize);
}

int read_index_entry(AreaHandle *area, std::uint32_t place, IndexEntry *entry) {
    std::uint16_t code = LIB_OK;
    const int result = fetch_entry(area, place, entry, &code);
    if (code != LIB_OK) set_error(code);
    return result;
}

bool peek_index_entry(AreaHandle *area, std::uint32_t place, IndexEntry *entry) {
    std::uint16_t code = LIB_OK;
    return fetch_entry(area, place, entry, &code) == 0;
}

std::uint32_t uid_naming(AreaHandle *area, std::uint32_t number, std::uint32_t frame) {
    IndexEntry entry{};
    std::uint16_t code = LIB_OK;
    if (number == 0 || fetch_entry(area, number - 1, &entry, &code) != 0) return 0;
    return entry.frame_offset == frame ? entry.uid : 0;
}

int write_index_entry(AreaHandle *area, std::uint32_t place, const IndexEntry &entry) {
    BaseAreaData *d = data_of(area);
    std::uint64_t offset = std::uint64_t{kIndexEntrySize} * place;
    if (!index_held(area)) return write_entry_to_file(area, offset, entry);
    close_held_gap(d);
    // A held entry may be replaced or one appended right after the last.
    if (offset > d->index_length) return -1;
    if (offset + kIndexEntrySize > d->index_capacity) {
        if (!grow_index_buffer(d, static_cast<std::uint32_t>(offset + kIndexEntrySize))) {
            // Writes make room before they change anything (write.cc).
            set_error(LIB_NO_MEMORY);
            return -1;
        }
    }
    encode_index_entry(entry, d->index_buffer + offset);
    auto end = static_cast<std::uint32_t>(offset + kIndexEntrySize);
    if (end > d->index_length) d->index_length = end;
    if (end > d->dirty_end) d->dirty_end = end;
    if (offset < d->dirty_start) d->dirty_start = static_cast<std::uint32_t>(offset);
    return 0;
}

void index_image(AreaHandle *area, const std::uint8_t **bytes, std::uint32_t *length) {
    BaseAreaData *d = data_of(area);
    if (d->index_buffer != nullptr) close_held_gap(d);
    *bytes = d->index_buffer;
    *length = d->index_buffer == nullptr ? 0 : d->dirty_end;
}

namespace {

// lock_area's merge: the header as other processes left it taken into
// memory, with what this process has not published yet written on top, as
// the batch's first step. LIB_FILE_ERROR when the header cannot be read,
// LIB_WRITE_FAILED when it cannot be stored.
[[nodiscard]] int merge_on_locking(AreaHandle *area) {
    if (!header_to_publish(area)) {
        if (update_base_header(area, 1) == 0) return 0; // reads only
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    ChangeStep step(area);
    if (!step.begun()) return -1;
    if (update_base_header(area, 1) != 0) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    return step.commit(LIB_WRITE_FAILED);
}

} // namespace

// idle (or held, nested in a write's own region lock) -> held -> locked.
int16_t lock_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    if (is_locked(area)) return 0; // locks do not nest
    BaseAreaData *d = data_of(area);
    TESSALY_ASSERT(!d->batch.in_step());
    // Inside a write's own region lock: granted only where the system has
    // no byte-range locks to refuse it (take_region then counts one more).
    if (d->batch.held() && lock_base_region(area) != 0) return -1;
    if (take_region(area) != 0) return -1;
    if (load_index(area) != 0) {
        (void)release_region(area); // the batch is empty: nothing to end
        return -1;
    }
    enter_locked(area);
    open_read_window(area);
    if (merge_on_locking(area) != 0) {
        drop_index(area);
        close_read_window(area);
        leave_locked(area);
        (void)release_region(area); // the merge's step is undone: nothing to end
        return -1;
    }
    return 0;
}

// locked -> held -> (release) idle, or held when nested in a write's lock.
int16_t unlock_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    if (!is_locked(area)) return -1;
    const int stored = store_locked_batch(area);
    close_read_window(area);
    leave_locked(area);
    const int released = release_region(area);
    // The batch's header merge bounded the counts by the files' lengths as
    // the journal followed them, which misses the index the batch stored
    // after its last step: bound them again by the files as they are now,
    // or the messages just written would not show.
    bound_counts(area);
    return stored == 0 && released == 0 ? 0 : -1;
}

std::uint32_t number_to_uid(AreaHandle *area, std::uint32_t number) {
    if (check_area_handle(area) != 0) return 0xFFFFFFFFu;
    if (number == 0) return 0;
    IndexEntry entry;
    if (read_index_entry(area, number - 1, &entry) != 0) return 0;
    return entry.uid;
}

std::uint32_t uid_to_number(AreaHandle *area, std::uint32_t uid, std::uint16_t kind) {
    if (check_area_handle(area) != 0) return 0;
    if (uid == 0) return 0;
    BaseAreaData *d = data_of(area);
    bool loaded = false;
    if (!is_locked(area)) {
        if (load_index(area) != 0) return 0;
        loaded = true;
    }
    if (d->index_buffer == nullptr) return 0;
    std::uint32_t places = d->index_length / kIndexEntrySize;
    if (area->msg_count < places) places = area->msg_count;
    auto uid_at = [d](std::uint32_t p) {
        IndexEntry e;
        decode_index_entry(held_entry(d, p), &e);
        return e.uid;
    };
    std::uint32_t result = 0;
    for (std::uint32_t p = 0; p < places; ++p) {
        std::uint32_t id = uid_at(p);
        if (id == uid) {
            result = p + 1;
            break;
        }
        if (kind == LOOKUP_NEXT && id >= uid) {
            result = p + 1;
            break;
        }
        if (kind == LOOKUP_PREVIOUS && id != 0 && id <= uid &&
            (p + 1 >= places || uid_at(p + 1) > uid)) {
            result = p + 1;
            break;
        }
    }
    if (loaded) drop_index(area);
    return result;
}

std::uint32_t get_high_water(AreaHandle *area) {
    if (check_area_handle(area) != 0) return 0;
    return uid_to_number(area, area->high_water, LOOKUP_PREVIOUS);
}

int16_t set_high_water(AreaHandle *area, std::uint32_t number) {
    if (check_area_handle(area) != 0) return -1;
    // A locked step of its own (of the batch when the area is locked): the
    // number is looked up under the lock, and the mark reaches the file, or
    // the batch's notes, before the call returns. Refused when another
    // program holds the lock: -1, nothing changed.
    LockedChange change(area);
    if (!change.begun()) return -1;
    area->high_water = number_to_uid(area, number);
    return static_cast<int16_t>(change.finish(LIB_WRITE_FAILED));
}

} // namespace tessaly::base
