// Deletion in the indexed base: the free chain and kill_msg, which unlinks
// a message's frame, frees it and closes the gap in the index so that every
// later message moves down by one number.
//
// A kill runs under the region lock (taken here when the area is not
// locked) as one change step, and changes nothing it has not checked
// first: the frame comes from the message's own index entry and holds a
// message, its neighbours on the message chain link back to it, and the
// free chain's tail is a free frame at the end of its chain. Any write that
// fails undoes the step: the base is then as it was.
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/runtime.h"

namespace tessaly::base {

int add_to_free_chain(AreaHandle *area, FrameHeader *frame, std::uint32_t offset) {
    BaseAreaData *d = data_of(area);
    if (d->header.free_chain_head == 0 || d->header.free_chain_tail == 0) {
        d->header.free_chain_head = offset;
        d->header.free_chain_tail = offset;
        frame->next_link = 0;
        frame->prev_link = 0;
    } else {
        frame->next_link = 0;
        frame->prev_link = d->header.free_chain_tail;
        FrameHeader scratch;
        if (set_next_link(area, d->header.free_chain_tail, offset, &scratch) != 0) return -1;
        d->header.free_chain_tail = offset;
    }
    frame->frame_kind = FRAME_ON_FREE_CHAIN;
    return write_frame_header(area, offset, frame);
}

namespace {

// The current message, one number lower now, made current again; before
// the first message when there is none.
void keep_cursor_on(AreaHandle *area, std::uint32_t number) {
    BaseAreaData *d = data_of(area);
    if (number != 0) {
        std::uint32_t frame;
        FrameHeader *record = load_message_frame(area, number, &frame, nullptr, 1);
        if (record != nullptr) {
            near_free(record);
            return;
        }
    }
    area->current_msg = 0;
    d->cursor_frame = 0;
    d->cursor_prev = 0;
    d->cursor_next = d->header.message_chain_head;
}

[[nodiscard]] bool inside_frames(const BaseAreaData *d, std::uint32_t offset) {
    return offset >= kBaseHeaderSize &&
           std::uint64_t{offset} + kFrameHeaderSize <= d->header.data_end;
}

// The frame at offset, read and checked to hold a message.
[[nodiscard]] bool message_frame_at(AreaHandle *area, std::uint32_t offset, FrameHeader *out) {
    return inside_frames(data_of(area), offset) && read_frame_header(area, offset, out) == 0 &&
           out->frame_kind == FRAME_IN_USE;
}

} // namespace

bool chain_end_is_sound(AreaHandle *area, std::uint32_t head, std::uint32_t tail, std::uint16_t kind,
                        FrameHeader *last) {
    const BaseAreaData *d = data_of(area);
    const std::uint64_t size = d->header.frame_header_size;
    if (!inside_frames(d, tail) || read_frame_header(area, tail, last) != 0 || last->frame_kind != kind ||
        last->next_link != 0 || tail + size + last->frame_capacity > d->header.data_end)
        return false;
    const std::uint32_t prev = last->prev_link;
    if (prev == 0) return head == tail;
    FrameHeader before{};
    return prev != tail && inside_frames(d, prev) && read_frame_header(area, prev, &before) == 0 &&
           before.frame_kind == kind && before.next_link == tail &&
           (prev + size + before.frame_capacity <= tail || tail + size + last->frame_capacity <= prev);
}

bool free_chain_end_is_sound(AreaHandle *area) {
    const BaseHeader &h = data_of(area)->header;
    if ((h.free_chain_head == 0) != (h.free_chain_tail == 0)) return false;
    FrameHeader tail{};
    return h.free_chain_tail == 0 ||
           chain_end_is_sound(area, h.free_chain_head, h.free_chain_tail, FRAME_ON_FREE_CHAIN, &tail);
}

bool kill_is_sound(AreaHandle *area, std::uint32_t x, FrameHeader *frame) {
    BaseAreaData *d = data_of(area);
    const BaseHeader &h = d->header;
    if (x == h.free_chain_head || x == h.free_chain_tail || !message_frame_at(area, x, frame))
        return false;
    FrameHeader n{};
    if (frame->prev_link == 0 ? h.message_chain_head != x
                              : frame->prev_link == x || !message_frame_at(area, frame->prev_link, &n) ||
                                    n.next_link != x)
        return false;
    if (frame->next_link == 0 ? h.message_chain_tail != x
                              : frame->next_link == x || !message_frame_at(area, frame->next_link, &n) ||
                                    n.prev_link != x)
        return false;
    return free_chain_end_is_sound(area);
}

namespace {

// The frames the kill relinks are the index's messages before and after:
// a chain that another frame joins in the middle (two frames naming the
// same next one) would otherwise lose the messages behind it.
[[nodiscard]] bool neighbours_are_indexed(AreaHandle *area, std::uint32_t place, const FrameHeader &frame) {
    IndexEntry e{};
    bool sound = true;
    if (place > 0) sound = read_index_entry(area, place - 1, &e) == 0 && e.frame_offset == frame.prev_link;
    if (sound && place + 1 < area->msg_count)
        sound = read_index_entry(area, place + 1, &e) == 0 && e.frame_offset == frame.next_link;
    return sound; // the caller reports a refusal
}

// The frame of message number, checked before the kill changes anything:
// the number names it still, it holds a message whose neighbours link back
// and are the index's, and the free chain ends soundly. Its offset in *x
// and header in *frame; 0, or -1 with LIB_FILE_ERROR.
[[nodiscard]] int frame_to_kill(AreaHandle *area, std::uint32_t number, bool was_locked, std::uint32_t *x, FrameHeader *frame) {
    const BaseAreaData *d = data_of(area);
    if (number == 0 || number > area->msg_count) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    const std::uint32_t place = number - 1;
    IndexEntry entry;
    if (read_index_entry(area, place, &entry) != 0) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    *x = entry.frame_offset;
    // A caller that opened this number last tested the message it found
    // there; when another process has changed the base since, the number
    // may name another message now (even one in the same frame, reused:
    // the uid tells), which is not the one to delete.
    if (!was_locked && area->current_msg == number && d->cursor_frame != 0 &&
        (d->cursor_frame != *x || d->cursor_uid != entry.uid)) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    if (!kill_is_sound(area, *x, frame) || !neighbours_are_indexed(area, place, *frame)) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    return 0;
}

[[nodiscard]] int kill_in_region(AreaHandle *area, std::uint32_t number, bool was_locked) {
    BaseAreaData *d = data_of(area);
    const std::uint32_t place = number - 1;
    std::uint32_t x = 0;
    FrameHeader frame;
    if (frame_to_kill(area, number, was_locked, &x, &frame) != 0) return -1;
    if (!is_locked(area) && load_index(area) != 0) return -1;
    // The entry must lie inside the index, or there is no gap to close.
    if (std::uint64_t{place + 1} * kIndexEntrySize > d->index_length) {
        if (!is_locked(area)) drop_index(area);
        set_error(LIB_FILE_ERROR);
        return -1;
    }

    ChangeStep step(area);
    if (!step.begun()) {
        if (!is_locked(area)) drop_index(area);
        return -1;
    }
    // The frames it changes, to the journal in one write.
    step.save(kDataFile, x, kFrameHeaderSize);
    step.save(kDataFile, frame.prev_link, kFrameHeaderSize);
    step.save(kDataFile, frame.next_link, kFrameHeaderSize);
    step.save(kDataFile, d->header.free_chain_tail, kFrameHeaderSize);
    if (!is_locked(area)) {
        step.save(kDataFile, 0, kBaseHeaderSize);
        // The index was loaded just now: the part of it that moves is saved
        // from memory instead of being read again (a failure: the write saves it).
        const std::uint32_t from = place * kIndexEntrySize;
        (void)d->batch.journal->save_bytes(kIndexFile, from, d->index_buffer + from, d->index_length - from);
    }

    FrameHeader scratch;
    const bool unlinked = set_next_link(area, frame.prev_link, frame.next_link, &scratch) == 0 &&
                          set_prev_link(area, frame.next_link, frame.prev_link, &scratch) == 0;
    if (d->header.message_chain_head == x) d->header.message_chain_head = frame.next_link;
    if (d->cursor_next == x) d->cursor_next = frame.next_link;
    if (d->header.message_chain_tail == x) d->header.message_chain_tail = frame.prev_link;
    if (d->cursor_prev == x) d->cursor_prev = frame.prev_link;
    if (!unlinked || add_to_free_chain(area, &frame, x) != 0) {
        if (!is_locked(area)) drop_index(area);
        return -1; // the step undoes itself
    }
    --area->msg_count;
    --area->highest_msg;
    if (is_locked(area)) {
        step.note_entry_removed(place);
    } else {
        remove_held_entry(d, place);
        if (store_index(area) != 0 || update_base_header(area, 0) != 0) return -1;
    }
    if (step.commit(LIB_FILE_ERROR) != 0) return -1;
    if (is_locked(area)) remove_held_entry(d, place);

    // The current message is gone also when another number named its frame
    // (two index entries naming one frame).
    if (area->current_msg == number || d->cursor_frame == x) {
        keep_cursor_on(area, number - 1);
    } else if (area->current_msg > number) {
        --area->current_msg;
    }
    return 0;
}

} // namespace

int16_t kill_msg(AreaHandle *area, std::uint32_t number) {
    if (check_area_handle(area) != 0) return -1;
    if (number == 0 || number > area->msg_count) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    const bool was_locked = is_locked(area);
    if (!was_locked) {
        // The kill holds the whole index; one that cannot be held fails at
        // once, before the lock and the journal are looked at (load_index's
        // bound and error).
        const std::int64_t index_length = platform::file_length(data_of(area)->index_file);
        if (index_length >= 0 && static_cast<std::uint64_t>(index_length) + kIndexGrowth >= index_buffer_limit()) {
            set_error(LIB_NO_MEMORY);
            return -1;
        }
        // Never a change without the region lock: refused, nothing changed.
        if (take_region(area) != 0) return -1;
        if (update_base_header(area, 0) != 0) {
            (void)release_region(area); // nothing changed: the batch is empty
            set_error(LIB_FILE_ERROR);
            return -1;
        }
    }
    int result = kill_in_region(area, number, was_locked);
    if (!was_locked && release_region(area) != 0) result = -1;
    return static_cast<int16_t>(result);
}

} // namespace tessaly::base
