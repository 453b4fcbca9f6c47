// Deletion in the indexed base: the free chain and kill_msg, which unlinks
// a message's frame, frees it and closes the gap in the index so that every
// later message moves down by one number.
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/runtime.h"

namespace tessaly::base {

int add_to_free_chain(AreaHandle *area, FrameHeader *frame, std::uint32_t offset) {
    BaseAreaData *d = data_of(area);
    if (d->free_chain_head == 0 || d->free_chain_tail == 0) {
        d->free_chain_head = offset;
        d->free_chain_tail = offset;
        frame->next_link = 0;
        frame->prev_link = 0;
    } else {
        frame->next_link = 0;
        frame->prev_link = d->free_chain_tail;
        FrameHeader scratch;
        if (set_next_link(area, d->free_chain_tail, offset, &scratch) != 0) return -1;
        d->free_chain_tail = offset;
    }
    frame->frame_kind = FRAME_ON_FREE_CHAIN;
    if (write_frame_header(area, offset, frame) != 0) return -1;
    update_base_header(area, 0);
    return 0;
}

namespace {

// Closes the gap left by the entry at place: later entries move down one
// place and the place vacated at the end is zeroed; the whole index from
// place 0 is then due to be written back.
void close_index_gap(BaseAreaData *d, std::uint32_t place) {
    std::uint32_t from = (place + 1) * kIndexEntrySize;
    std::uint8_t *buffer = d->index_buffer;
    std::memmove(buffer + from - kIndexEntrySize, buffer + from, d->index_length - from);
    d->index_length -= kIndexEntrySize;
    std::memset(buffer + d->index_length, 0, kIndexEntrySize);
    d->dirty_start = 0;
}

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
    d->cursor_next = d->message_chain_head;
}

} // namespace

int16_t kill_msg(AreaHandle *area, std::uint32_t number) {
    if (check_area_handle(area) != 0) return -1;
    BaseAreaData *d = data_of(area);
    if (number == 0 || number > area->msg_count) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    const std::uint32_t place = number - 1;
    std::uint32_t frame_at;
    if (place == 0) {
        frame_at = d->message_chain_head;
    } else {
        IndexEntry entry;
        if (read_index_entry(area, place, &entry) != 0) {
            set_error(LIB_FILE_ERROR);
            return -1;
        }
        frame_at = entry.frame_offset;
    }
    // A frame already free (or none at all) is never put on the free chain
    // a second time: that would link the chain into a circle.
    FrameHeader frame;
    if (frame_at == 0 || frame_at == d->free_chain_head || frame_at == d->free_chain_tail ||
        read_frame_header(area, frame_at, &frame) != 0 || frame.frame_kind != FRAME_IN_USE) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }

    const bool loaded = !area->locked;
    if (loaded && load_index(area) != 0) return -1;
    // The entry must lie inside the index, or there is no gap to close.
    if (d->index_buffer == nullptr || std::uint64_t{place + 1} * kIndexEntrySize > d->index_length) {
        if (loaded) drop_index(area);
        set_error(LIB_FILE_ERROR);
        return -1;
    }

    FrameHeader scratch;
    set_next_link(area, frame.prev_link, frame.next_link, &scratch);
    set_prev_link(area, frame.next_link, frame.prev_link, &scratch);
    if (d->message_chain_head == frame_at) d->message_chain_head = frame.next_link;
    if (d->cursor_next == frame_at) d->cursor_next = frame.next_link;
    if (d->message_chain_tail == frame_at) d->message_chain_tail = frame.prev_link;
    if (d->cursor_prev == frame_at) d->cursor_prev = frame.prev_link;
    if (d->cursor_frame == frame_at) d->cursor_frame = frame.next_link;

    if (add_to_free_chain(area, &frame, frame_at) != 0) {
        if (loaded) drop_index(area);
        return -1;
    }
    close_index_gap(d, place);
    if (loaded && store_index(area) != 0) return -1;

    --area->msg_count;
    --area->highest_msg;
    if (area->current_msg == number) {
        keep_cursor_on(area, number - 1);
    } else if (area->current_msg > number) {
        --area->current_msg;
    }
    update_base_header(area, 0);
    return 0;
}

} // namespace tessaly::base
