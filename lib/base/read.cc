// Reading in the indexed base: frame headers read, the per-area cursor,
// opening, reading and closing messages (frame writes: frame_writes.cc).
#include <algorithm>
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/runtime.h"
#include "lib/header_codec.h"

namespace tessaly::base {
namespace {

enum class Move { kCurrent, kNext, kPrevious, kExplicit };

FrameHeader *new_frame_record() {
    auto *record = static_cast<FrameHeader *>(near_alloc(sizeof(FrameHeader)));
    if (record == nullptr) set_error(LIB_NO_MEMORY);
    return record;
}

// A message frame whose lengths describe more than the frame holds, or a
// control part longer than the used space, cannot be read safely.
[[nodiscard]] bool lengths_fit(const FrameHeader &frame) {
    std::uint64_t parts = std::uint64_t{MESSAGE_HEADER_SIZE} + frame.control_length;
    return parts <= frame.used_length && frame.used_length <= frame.frame_capacity;
}

[[nodiscard]] bool is_relative(std::uint32_t number) {
    return number == NUM_CURRENT || number == NUM_NEXT || number == NUM_PREVIOUS;
}

// The frame reached through the cursor must link back to where the cursor
// stood, and the index (when it is held) must name it for the number asked.
[[nodiscard]] bool cursor_move_agrees(AreaHandle *area, std::uint32_t number, Move move, std::uint32_t from,
                        std::uint32_t frame, const FrameHeader &record) {
    BaseAreaData *d = data_of(area);
    if (move == Move::kNext && (record.prev_link != from || (from != 0 && frame == d->header.message_chain_head)))
        return false;
    if (move == Move::kPrevious && (record.next_link != from || frame == d->header.message_chain_tail))
        return false;
    if (is_locked(area) && d->index_buffer != nullptr && !is_relative(number)) {
        const std::uint8_t *held = held_entry(d, number - 1);
        if (held == nullptr) return false;
        IndexEntry entry;
        decode_index_entry(held, &entry);
        if (entry.frame_offset != frame) return false;
    }
    return true;
}

// Every message takes a frame header and a message header of the data file,
// so a number beyond what the file can hold is never a message: a walk
// along links that agree with each other but go round a circle ends there.
// The file is measured again only when a number passes the last measure.
[[nodiscard]] bool file_can_hold(AreaHandle *area, std::uint32_t number) {
    BaseAreaData *d = data_of(area);
    constexpr std::uint32_t kLeast = kFrameHeaderSize + MESSAGE_HEADER_SIZE;
    auto holds = [&] {
        return d->data_size_seen > kBaseHeaderSize && number <= (d->data_size_seen - kBaseHeaderSize) / kLeast;
    };
    if (holds()) return true;
    const std::int64_t size = platform::file_length(d->data_file);
    d->data_size_seen = size > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(size, 0xFFFFFFFF)) : 0;
    return holds();
}

// The frame header at offset: true when 28 bytes with FRAME_ID are there.
// Sets no error: callers that report one do (read_frame).
[[nodiscard]] bool fetch_frame(AreaHandle *area, std::uint32_t offset, FrameHeader *record, bool fill) {
    if (offset == 0) return true;
    std::uint8_t bytes[kFrameHeaderSize];
    if (read_data(area, offset, bytes, kFrameHeaderSize, fill) != kFrameHeaderSize) return false;
    FrameHeader read;
    decode_frame_header(bytes, &read);
    if (read.frame_id != kFrameId) return false;
    *record = read;
    return true;
}

[[nodiscard]] int read_frame(AreaHandle *area, std::uint32_t offset, FrameHeader *record, bool fill) {
    if (fetch_frame(area, offset, record, fill)) return 0;
    set_error(LIB_FILE_ERROR);
    return -1;
}

} // namespace

int read_frame_header(AreaHandle *area, std::uint32_t offset, FrameHeader *record) {
    return read_frame(area, offset, record, false);
}

bool peek_frame_header(AreaHandle *area, std::uint32_t offset, FrameHeader *record) {
    return fetch_frame(area, offset, record, false);
}

FrameHeader *load_message_frame(AreaHandle *area, std::uint32_t number, std::uint32_t *frame_offset,
                                IndexEntry *entry, int make_current) {
    IndexEntry local;
    if (entry == nullptr) entry = &local;
    if (read_index_entry(area, number - 1, entry) != 0) return nullptr;
    std::uint32_t frame = entry->frame_offset;
    *frame_offset = frame;
    FrameHeader *record = new_frame_record();
    if (record == nullptr) return nullptr;
    if (read_frame_header(area, frame, record) != 0) {
        near_free(record);
        return nullptr;
    }
    if (make_current) {
        BaseAreaData *d = data_of(area);
        area->current_msg = number;
        d->cursor_frame = frame;
        d->cursor_uid = entry->uid;
        d->cursor_next = record->next_link;
        d->cursor_prev = record->prev_link;
    }
    return record;
}

// Resolves a number to its frame, through the cursor for the current
// message and its neighbours, through the index for any other. The cursor
// moves only when the whole open succeeds.
namespace {

// How locate_message reaches the number asked for: along the cursor (the
// frame it starts from in *frame) or through the index (kExplicit).
Move choose_move(AreaHandle *area, std::uint32_t number, std::uint32_t *frame, bool *past_cursor) {
    const BaseAreaData *d = data_of(area);
    Move move = Move::kExplicit;
    if (number == NUM_CURRENT || number == area->current_msg) {
        move = Move::kCurrent;
        *frame = d->cursor_frame;
    } else if (number == NUM_NEXT || number == area->current_msg + 1) {
        move = Move::kNext;
        *frame = d->cursor_next;
    } else if (number == NUM_PREVIOUS || number == area->current_msg - 1) {
        move = Move::kPrevious;
        *frame = d->cursor_prev;
    }
    // A cursor that ends where another process has since added messages
    // (an area opened while the base was empty, then locked) must not hide
    // them: a number asked for outright is found through the index.
    *past_cursor = move != Move::kExplicit && *frame == 0 && !is_relative(number) && number <= area->msg_count;
    if (*past_cursor) move = Move::kExplicit;
    // A step along a link that names the cursor's own frame (damaged) goes
    // nowhere: a number asked for outright is found through the index.
    if ((move == Move::kNext || move == Move::kPrevious) && *frame == d->cursor_frame && !is_relative(number))
        move = Move::kExplicit;
    return move;
}

// The frame a move along the cursor reaches from frame, read; *current the
// number it has. A number asked for outright whose frame the links do not
// agree on is found through the index. Null with lib_error set.
FrameHeader *follow_cursor(AreaHandle *area, std::uint32_t number, Move move, std::uint32_t *frame,
                           std::uint32_t *current) {
    BaseAreaData *d = data_of(area);
    const std::uint32_t from = d->cursor_frame;
    // Message 1 has no predecessor, whatever a damaged link says; a walk
    // back along such links would reach number 0 and wrap around.
    if (move == Move::kPrevious && (*frame == 0 || *current <= 1)) {
        // Before the first message.
        d->cursor_next = d->header.message_chain_head;
        d->cursor_prev = 0;
        d->cursor_frame = 0;
        area->current_msg = 0;
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    if (*frame == 0) {
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    if ((*frame == from && move != Move::kCurrent) ||
        (number == NUM_NEXT && !file_can_hold(area, *current + 1))) {
        set_error(LIB_BAD_CHAIN);
        return nullptr;
    }
    if (move == Move::kNext) ++*current;
    if (move == Move::kPrevious) --*current;
    FrameHeader *record = new_frame_record();
    if (record == nullptr) return nullptr;
    const bool read = fetch_frame(area, *frame, record, true);
    if (read && cursor_move_agrees(area, number, move, from, *frame, *record)) return record;
    near_free(record);
    // A number asked for outright is still found through the index.
    if (is_relative(number)) {
        set_error(read ? LIB_BAD_CHAIN : LIB_FILE_ERROR);
        return nullptr;
    }
    // Only a failure of the index look-up counts.
    record = load_message_frame(area, number, frame, nullptr, 0);
    if (record != nullptr) *current = number;
    return record;
}

// The handle of the message in frame, numbered current, which becomes the
// cursor's; it takes record. Null (record freed) with lib_error set.
BaseMessageHandle *handle_for(AreaHandle *area, FrameHeader *record, std::uint32_t frame, std::uint32_t current) {
    BaseAreaData *d = data_of(area);
    if (!lengths_fit(*record)) {
        near_free(record);
        set_error(LIB_FILE_ERROR);
        return nullptr;
    }
    auto *msg = static_cast<BaseMessageHandle *>(near_alloc_zeroed(sizeof(BaseMessageHandle)));
    if (msg == nullptr) {
        near_free(record);
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    area->current_msg = current;
    d->cursor_frame = frame;
    d->cursor_uid = uid_naming(area, current, frame);
    d->cursor_next = record->next_link;
    d->cursor_prev = record->prev_link;

    msg->head.area = area;
    msg->frame_copy = record;
    msg->msg_frame = frame;
    msg->msg_uid = d->cursor_uid;
    msg->text_written = 0;
    msg->position = 0;
    msg->control_bytes = record->control_length;
    msg->text_length = record->used_length - record->control_length - MESSAGE_HEADER_SIZE;
    msg->text_total = msg->text_length;
    msg->msg_number = current;
    return msg;
}

} // namespace

BaseMessageHandle *locate_message(AreaHandle *area, std::uint32_t number) {
    const BaseAreaData *d = data_of(area);
    if (number == NUM_CURRENT && (d->cursor_frame == 0 || d->cursor_frame == d->header.data_end)) {
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    std::uint32_t frame = 0;
    bool past_cursor = false;
    const Move move = choose_move(area, number, &frame, &past_cursor);
    std::uint32_t current = area->current_msg;
    FrameHeader *record = nullptr;
    if (move == Move::kExplicit) {
        record = load_message_frame(area, number, &frame, nullptr, 0);
        if (record == nullptr) {
            if (past_cursor) set_error(LIB_NOT_FOUND); // as the cursor would have said
            return nullptr;
        }
        current = number;
    } else {
        record = follow_cursor(area, number, move, &frame, &current);
        if (record == nullptr) return nullptr;
    }
    return handle_for(area, record, frame, current);
}

MessageHandle *open_msg(AreaHandle *area, std::uint16_t mode, std::uint32_t number) {
    if (check_area_handle(area) != 0) return nullptr;
    BaseMessageHandle *msg;
    if (mode == MODE_CREATE) {
        if ((number & 0x80000000u) != 0 || number > area->msg_count) {
            set_error(LIB_NOT_FOUND);
            return nullptr;
        }
        msg = static_cast<BaseMessageHandle *>(near_alloc_zeroed(sizeof(BaseMessageHandle)));
        if (msg == nullptr) {
            set_error(LIB_NO_MEMORY);
            return nullptr;
        }
        msg->head.area = area;
        msg->msg_number = number;
    } else {
        if (number == 0) {
            set_error(LIB_NOT_FOUND);
            return nullptr;
        }
        // A message's parts lie frame_header_size bytes into its frame, and
        // a frame header is 28 bytes: with any other size, which only a
        // damaged header holds, what would be read is not the message.
        if (data_of(area)->header.frame_header_size != kFrameHeaderSize) {
            set_error(LIB_BAD_CHAIN);
            return nullptr;
        }
        msg = locate_message(area, number);
        if (msg == nullptr) return nullptr;
    }
    msg->mode = mode;
    msg->head.id = MESSAGE_ID;
    ++data_of(area)->open_messages;
    return &msg->head;
}

std::uint32_t read_msg(MessageHandle *handle, MessageHeader *header, std::uint32_t offset,
                       std::uint32_t count, char *text, std::uint32_t control_count, char *control) {
    if (check_msg_handle(handle) != 0) return kAllOnes;
    auto *msg = reinterpret_cast<BaseMessageHandle *>(handle);
    AreaHandle *area = handle->area;
    BaseAreaData *d = data_of(area);
    const FrameHeader *frame = msg->frame_copy;
    // A handle opened for creation holds no frame to read from.
    if (frame == nullptr) {
        set_error(LIB_NOT_FOUND);
        return kAllOnes;
    }
    const std::uint64_t header_at = std::uint64_t{msg->msg_frame} + d->header.frame_header_size;
    const std::uint64_t control_at = header_at + MESSAGE_HEADER_SIZE;
    const std::uint64_t text_at = control_at + msg->control_bytes;

    // The parts in file order: header, control information, text.
    if (header != nullptr) {
        std::uint8_t bytes[MESSAGE_HEADER_SIZE];
        const std::int32_t got = read_data(area, header_at, bytes, MESSAGE_HEADER_SIZE, true);
        if (got < static_cast<std::int32_t>(MESSAGE_HEADER_SIZE)) {
            // Bytes a short read does not reach keep what the caller had there.
            std::uint8_t kept[MESSAGE_HEADER_SIZE];
            encode_message_header(*header, kept);
            const std::size_t reached = got > 0 ? static_cast<std::size_t>(got) : 0;
            std::memcpy(bytes + reached, kept + reached, MESSAGE_HEADER_SIZE - reached);
        }
        decode_message_header(bytes, header);
        normalise_message_header(header);
    }

    std::uint64_t parts = std::uint64_t{MESSAGE_HEADER_SIZE} + msg->control_bytes + offset;
    std::uint32_t remaining =
        frame->used_length > parts ? static_cast<std::uint32_t>(frame->used_length - parts) : 0;
    if (count == 0 || count > remaining) count = remaining;
    const bool want_text = text != nullptr && count != 0;
    if (!want_text && control_count == 0) return 0;
    if (frame->frame_kind != FRAME_IN_USE) {
        set_error(LIB_FILE_ERROR);
        return kAllOnes;
    }
    msg->position = offset;
    if (control_count != 0 && control != nullptr) {
        control[0] = '\0';
        std::uint32_t n = control_count < msg->control_bytes ? control_count : msg->control_bytes;
        if (read_data(area, control_at, control, static_cast<std::uint16_t>(n), true) == kNotPositioned) {
            set_error(LIB_FILE_ERROR);
            return kAllOnes;
        }
    }
    if (!want_text) return 0;
    // One call moves at most 65,535 bytes: the read takes the low 16 bits.
    std::int32_t n = read_data(area, text_at + offset, text, static_cast<std::uint16_t>(count), true);
    if (n == kNotPositioned) {
        set_error(LIB_FILE_ERROR);
        return kAllOnes;
    }
    if (n < 0) return kAllOnes;
    msg->position += static_cast<std::uint32_t>(n);
    return static_cast<std::uint32_t>(n);
}

bool frame_still_holds(AreaHandle *area, BaseMessageHandle *msg, FrameHeader *now) {
    if (read_frame_header(area, msg->msg_frame, now) != 0) return false;
    bool holds = now->frame_kind == FRAME_IN_USE;
    // Killed and its frame given to another message, or moved by a
    // replacement: the index no longer names the frame under the uid.
    if (holds && msg->msg_uid != 0 && uid_naming(area, msg->msg_number, msg->msg_frame) != msg->msg_uid) {
        const std::uint32_t number = uid_to_number(area, msg->msg_uid, LOOKUP_EXACT);
        holds = number != 0 && uid_naming(area, number, msg->msg_frame) == msg->msg_uid;
        if (holds) msg->msg_number = number;
    }
    if (!holds) set_error(LIB_FILE_ERROR);
    return holds;
}

namespace {

// What closing a message writes, as a locked step of its own: the zero byte
// that ends a text written short of its declared total, or the text length a
// rewrite changed. The frame header is the one the file holds now, with
// only its used_length changed: the copy taken at open may have older links.
[[nodiscard]] int finish_message(AreaHandle *area, BaseMessageHandle *msg) {
    if (msg->mode == MODE_CREATE) {
        if (msg->msg_frame == 0 || msg->text_written >= msg->text_total) return 0;
    } else if (msg->mode != MODE_READ_WRITE || msg->text_written == 0 ||
               msg->text_total == msg->text_length || msg->frame_copy == nullptr) {
        return 0;
    }
    LockedChange change(area);
    if (!change.begun()) return -1;
    FrameHeader now{};
    if (!frame_still_holds(area, msg, &now)) return -1;
    const std::uint64_t used = std::uint64_t{MESSAGE_HEADER_SIZE} + msg->control_bytes + msg->text_total;
    if (msg->mode == MODE_CREATE) {
        const std::uint64_t last = std::uint64_t{msg->msg_frame} + kFrameHeaderSize + used - 1;
        const std::uint8_t zero = 0;
        change.step().save_original(kDataFile, static_cast<std::uint32_t>(last), 1);
        if (write_data(area, last, &zero, 1) != 1) {
            set_error(LIB_WRITE_FAILED);
            return -1;
        }
    } else {
        if (used > now.frame_capacity) {
            set_error(LIB_FILE_ERROR);
            return -1;
        }
        remember_frame_header(area, msg->msg_frame, now);
        now.used_length = static_cast<std::uint32_t>(used);
        if (write_frame_header(area, msg->msg_frame, &now) != 0) return -1;
    }
    return change.finish(LIB_WRITE_FAILED);
}

} // namespace

// A message whose last change cannot be stored is closed all the same: -1
// tells the caller, and the base is as it was before that change.
int16_t close_msg(MessageHandle *handle) {
    if (check_msg_handle(handle) != 0) return -1;
    auto *msg = reinterpret_cast<BaseMessageHandle *>(handle);
    AreaHandle *area = handle->area;
    BaseAreaData *d = data_of(area);
    const int finished = finish_message(area, msg);
    --d->open_messages;
    near_free(msg->frame_copy);
    msg->head.id = 0;
    near_free(msg);
    return static_cast<int16_t>(finished);
}

} // namespace tessaly::base
