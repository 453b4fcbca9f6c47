// Writing messages of the indexed base: placing a new or replacing message
// in a frame (first fit on the free chain, joining neighbours that touch,
// or a new frame at data_end), the message limit, and rewriting in place.
//
// A placing write changes the data file in an order that keeps a failure
// recoverable: the chosen frame is taken off the free chain, filled and only
// then linked into the message chain and the index. Every write is checked;
// on the first one that fails the steps already made are undone, the memory
// view is restored and the write reports the failure, so the base stays as
// it was before the call (apart from the kills of the message limit).
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/runtime.h"
#include "lib/header_codec.h"

namespace tessaly::base {
namespace {

constexpr std::uint32_t kHeaderBytes = MESSAGE_HEADER_SIZE;
constexpr std::uint32_t kMaxPiece = 0xFFFF; // one file write moves a 16-bit count
// File positions go to the platform as signed 32-bit values.
constexpr std::uint64_t kMaxFileOffset = 0x7FFFFFFF;

// Writes to the data file, seeking only when the position is not already
// the one wanted. The position is asked for once and then tracked.
class DataWriter {
public:
    explicit DataWriter(platform::File file) : file_(file) {}

    // Forget the position after another operation has used the file.
    void forget() { known_ = -1; }
    // Or take it from what that operation is known to have done.
    void now_at(std::uint32_t offset) { known_ = offset; }

    // Offsets are computed wide: a damaged frame's lengths may put a part
    // beyond any file position, which fails instead of wrapping around.
    bool write_at(std::uint64_t offset, const void *data, std::uint32_t count) {
        if (count == 0) return true;
        if (offset > kMaxFileOffset) return false;
        if (known_ < 0) known_ = platform::tell_file(file_);
        if (known_ != static_cast<std::int64_t>(offset)) {
            if (platform::seek_file(file_, static_cast<std::int32_t>(offset),
                                    platform::Whence::kStart) < 0) {
                known_ = -1;
                return false;
            }
            known_ = offset;
        }
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        while (count > 0) {
            const std::uint16_t piece =
                static_cast<std::uint16_t>(count < kMaxPiece ? count : kMaxPiece);
            const std::int32_t done = platform::write_file(file_, bytes, piece);
            if (done != piece) {
                known_ = -1;
                return false;
            }
            bytes += piece;
            count -= piece;
            known_ += piece;
        }
        return true;
    }

private:
    platform::File file_;
    std::int64_t known_ = -1;
};

// Sets one link of the frame header at offset; old receives its value
// before. Offset 0 is no frame and succeeds without touching anything.
bool relink(AreaHandle *area, std::uint32_t offset, bool next, std::uint32_t value,
            std::uint32_t *old) {
    *old = 0;
    if (offset == 0) return true;
    FrameHeader h{};
    if (read_frame_header(area, offset, &h) != 0) return false;
    std::uint32_t &link = next ? h.next_link : h.prev_link;
    *old = link;
    link = value;
    return write_frame_header(area, offset, &h) == 0;
}

// Link changes made so far, undone in reverse order when a later step fails.
class LinkJournal {
public:
    bool set(AreaHandle *area, std::uint32_t offset, bool next, std::uint32_t value) {
        std::uint32_t old = 0;
        const bool ok = relink(area, offset, next, value, &old);
        if (ok && offset != 0 && count_ < kMax) entries_[count_++] = {offset, next, old};
        return ok;
    }
    void undo(AreaHandle *area) {
        while (count_ > 0) {
            const Entry &e = entries_[--count_];
            std::uint32_t ignored = 0;
            relink(area, e.offset, e.next, e.old, &ignored);
        }
    }

private:
    struct Entry {
        std::uint32_t offset;
        bool next;
        std::uint32_t old;
    };
    static constexpr int kMax = 4;
    Entry entries_[kMax] = {};
    int count_ = 0;
};

// The memory view a placing write changes, kept to be put back on failure.
struct MemoryView {
    std::uint32_t message_chain_head, message_chain_tail;
    std::uint32_t free_chain_head, free_chain_tail, data_end;
    std::uint32_t cursor_next, cursor_prev, cursor_frame;
    std::uint32_t next_uid;
    std::uint32_t msg_count, highest_msg, current_msg;

    static MemoryView of(const AreaHandle *area) {
        const BaseAreaData *d = static_cast<const BaseAreaData *>(area->driver_data);
        return {d->message_chain_head, d->message_chain_tail, d->free_chain_head,
                d->free_chain_tail,    d->data_end,           d->cursor_next,
                d->cursor_prev,        d->cursor_frame,       d->next_uid,
                area->msg_count,       area->highest_msg,     area->current_msg};
    }
    void restore(AreaHandle *area) const {
        BaseAreaData *d = data_of(area);
        d->message_chain_head = message_chain_head;
        d->message_chain_tail = message_chain_tail;
        d->free_chain_head = free_chain_head;
        d->free_chain_tail = free_chain_tail;
        d->data_end = data_end;
        d->cursor_next = cursor_next;
        d->cursor_prev = cursor_prev;
        d->cursor_frame = cursor_frame;
        d->next_uid = next_uid;
        area->msg_count = msg_count;
        area->highest_msg = highest_msg;
        area->current_msg = current_msg;
    }
};

// Holds the region lock taken by a write on an area that is not locked.
class RegionLock {
public:
    explicit RegionLock(AreaHandle *area) : area_(area) {}
    ~RegionLock() {
        if (held_) unlock_base_region(area_);
    }
    RegionLock(const RegionLock &) = delete;
    RegionLock &operator=(const RegionLock &) = delete;
    void mark_held() { held_ = true; }
    bool held() const { return held_; }

private:
    AreaHandle *area_;
    bool held_ = false;
};

// A frame header record from load_message_frame, given back on every path.
class FrameCopy {
public:
    FrameCopy() = default;
    ~FrameCopy() { near_free(record_); }
    FrameCopy(const FrameCopy &) = delete;
    FrameCopy &operator=(const FrameCopy &) = delete;
    FrameHeader *record_ = nullptr;
};

// The frame a message goes to, as the free-chain search found it.
struct Room {
    std::uint32_t offset = 0;
    FrameHeader header{};         // capacity after joining; next_link skips the joined frames
    bool fresh = false;           // a new frame at data_end
    std::uint32_t last_joined = 0; // the last frame joined to it, 0 when none
};

bool inside_frames(const BaseAreaData *d, std::uint32_t offset) {
    return offset >= kBaseHeaderSize &&
           static_cast<std::uint64_t>(offset) + d->frame_header_size <= d->data_end;
}

// The message limit: kills message protected_count + 1 until a new message
// fits. The lock_area around the kills does not release the region lock the
// write holds: where byte-range locks exist the second lock is refused, so
// only a lock that was actually granted is given back.
int enforce_message_limit(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    // Limits set on a locked area meet the limit fields rule only at the
    // next merge; a limit that leaves fewer than two unprotected places
    // does not apply before that either.
    if (d->message_limit - 1 <= d->protected_count) return 0;
    bool asked = false;
    bool granted = false;
    int result = 0;
    // Each kill removes one message; never more kills than there were.
    for (std::uint32_t kills_left = area->msg_count;
         static_cast<std::uint64_t>(area->msg_count) + 1 > d->message_limit &&
         d->message_limit != 0 && kills_left > 0;
         --kills_left) {
        if (!asked && area->locked == 0) {
            asked = true;
            granted = lock_area(area) == 0;
        }
        if (kill_msg(area, d->protected_count + 1) != 0) {
            result = -1;
            break;
        }
    }
    if (granted) unlock_area(area);
    return result;
}

// First fit along the free chain from candidate, joining free frames that
// follow each other both on the chain and in the file. Reads only.
bool search_free_chain(AreaHandle *area, std::uint32_t candidate, std::uint64_t need,
                       Room *room) {
    BaseAreaData *d = data_of(area);
    const std::uint16_t saved_error = lib_error;
    // Every frame takes at least a frame header: a longer walk is a loop.
    std::uint64_t budget = (d->data_end / kFrameHeaderSize) + 1;
    bool found = false;
    std::uint32_t previous = 0; // the frame the walk came from
    while (candidate != 0 && budget > 0 && inside_frames(d, candidate)) {
        --budget;
        FrameHeader h{};
        if (read_frame_header(area, candidate, &h) != 0) break;
        // A frame that is not marked free, or that does not link back to
        // where the walk came from, means the chain cannot be trusted: never
        // hand out what may be a message, nor relink its neighbours.
        if (h.frame_kind != FRAME_ON_FREE_CHAIN || h.prev_link != previous) break;
        std::uint64_t capacity = h.frame_capacity;
        std::uint32_t last_joined = 0;
        while (capacity < need && budget > 0 && h.next_link != 0 &&
               static_cast<std::uint64_t>(candidate) + d->frame_header_size + capacity ==
                   h.next_link &&
               inside_frames(d, h.next_link)) {
            --budget;
            FrameHeader neighbour{};
            const std::uint32_t came_from = last_joined != 0 ? last_joined : candidate;
            if (read_frame_header(area, h.next_link, &neighbour) != 0 ||
                neighbour.frame_kind != FRAME_ON_FREE_CHAIN || neighbour.prev_link != came_from)
                break;
            capacity += d->frame_header_size + static_cast<std::uint64_t>(neighbour.frame_capacity);
            last_joined = h.next_link;
            h.next_link = neighbour.next_link;
        }
        if (capacity >= need && capacity <= 0xFFFFFFFFu) {
            h.frame_capacity = static_cast<std::uint32_t>(capacity);
            room->offset = candidate;
            room->header = h;
            room->fresh = false;
            room->last_joined = last_joined;
            found = true;
            break;
        }
        previous = last_joined != 0 ? last_joined : candidate;
        candidate = h.next_link;
    }
    lib_error = saved_error;
    return found;
}

// Where a message needing 238 + control_count + total bytes goes: a free
// frame (first fit, joined with free neighbours) or a new frame at data_end.
// Changes nothing in memory beyond the limit purge's kills: the free chain's
// tail moving onto a frame that swallowed it is left to the placing write,
// which makes it only once the message is stored.
int choose_frame(AreaHandle *area, BaseMessageHandle *msg, std::uint32_t total,
                 std::uint32_t control_count, Room *room) {
    BaseAreaData *d = data_of(area);
    // Taken before the limit purge: frames it frees are not looked at when
    // the free chain was empty before.
    const std::uint32_t candidate = d->free_chain_head;
    if (msg->msg_number == 0 && d->message_limit != 0 && enforce_message_limit(area) != 0)
        return -1;
    const std::uint64_t need = kHeaderBytes + static_cast<std::uint64_t>(control_count) + total;
    if (search_free_chain(area, candidate, need, room)) return 0;
    if (d->data_end + static_cast<std::uint64_t>(d->frame_header_size) + need > kMaxFileOffset) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    room->offset = d->data_end;
    room->header = FrameHeader{};
    room->header.control_length = control_count;
    room->fresh = true;
    room->last_joined = 0;
    return 0;
}

// While the area is locked the index is held in memory; an append that the
// buffer cannot take would make write_index_entry drop the lock in the
// middle of the write. Grow the buffer now, or, when it cannot grow, give
// the caller's lock up before anything is changed, so that the write runs
// under a region lock of its own.
void make_room_in_held_index(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (area->locked == 0 || d->index_buffer == nullptr) return;
    const std::uint64_t end = static_cast<std::uint64_t>(area->msg_count) * kIndexEntrySize +
                              kIndexEntrySize;
    if (end <= d->index_capacity) return;
    if (end <= 0xFFFFFFFFu && grow_index_buffer(d, static_cast<std::uint32_t>(end))) return;
    unlock_area(area);
}

struct WriteArgs {
    const MessageHeader *header;
    const char *text;
    std::uint32_t count;
    std::uint32_t total;
    std::uint32_t control_count;
    const char *control;
};

std::uint32_t hash_of(const MessageHeader &header) {
    char to[sizeof header.to + 1];
    std::memcpy(to, header.to, sizeof header.to);
    to[sizeof header.to] = '\0';
    return index_to_hash(to, header.attributes);
}

// Header, control information and text of a message, in file order.
bool store_parts(DataWriter &out, std::uint64_t space, const WriteArgs &a,
                 std::uint32_t text_bytes) {
    if (a.header != nullptr) {
        std::uint8_t image[kHeaderBytes];
        encode_message_header(*a.header, image);
        if (!out.write_at(space, image, kHeaderBytes)) return false;
    }
    if (a.control != nullptr && !out.write_at(space + kHeaderBytes, a.control, a.control_count))
        return false;
    return text_bytes == 0 ||
           out.write_at(space + kHeaderBytes + a.control_count, a.text, text_bytes);
}

// The frame header and the parts of a message together, up to this size.
constexpr std::uint32_t kOneWrite = 8192;

bool fits_one_write(const BaseAreaData *d, const WriteArgs &a, std::uint32_t text_bytes) {
    return a.header != nullptr && d->frame_header_size == kFrameHeaderSize &&
           static_cast<std::uint64_t>(kFrameHeaderSize) + kHeaderBytes + a.control_count +
                   text_bytes <=
               kOneWrite;
}

// Frame header, message header, control information and text as one write
// (the frame header as write_frame_header stores it, with FRAME_ID).
bool store_frame(DataWriter &out, std::uint32_t frame, FrameHeader n, const WriteArgs &a,
                 std::uint32_t text_bytes) {
    std::uint8_t buffer[kOneWrite];
    n.frame_id = kFrameId;
    encode_frame_header(n, buffer);
    encode_message_header(*a.header, buffer + kFrameHeaderSize);
    std::uint32_t size = kFrameHeaderSize + kHeaderBytes;
    if (a.control_count != 0) std::memcpy(buffer + size, a.control, a.control_count);
    size += a.control_count;
    if (text_bytes != 0) std::memcpy(buffer + size, a.text, text_bytes);
    size += text_bytes;
    return out.write_at(frame, buffer, size);
}

// Gives a frame taken off the free chain back to it, as one free frame of
// its joined capacity, at the place it had.
void give_back(AreaHandle *area, const Room &room) {
    FrameHeader h = room.header;
    h.frame_kind = FRAME_ON_FREE_CHAIN;
    write_frame_header(area, room.offset, &h);
    std::uint32_t ignored = 0;
    relink(area, h.prev_link, true, room.offset, &ignored);
    relink(area, h.next_link, false, room.offset, &ignored);
}

int16_t place_message(AreaHandle *area, BaseMessageHandle *msg, const WriteArgs &a,
                      RegionLock &region) {
    BaseAreaData *d = data_of(area);
    Room room;
    if (choose_frame(area, msg, a.total, a.control_count, &room) != 0) return -1;

    // Settle the number: a new message, or the existing one to replace.
    std::uint32_t number = msg->msg_number == 0 ? area->msg_count + 1 : msg->msg_number;
    FrameCopy old_frame;
    std::uint32_t old_offset = 0;
    IndexEntry entry{};
    if (number != area->msg_count + 1) {
        old_frame.record_ = load_message_frame(area, number, &old_offset, &entry, 0);
        if (old_frame.record_ == nullptr) number = area->msg_count + 1;
    }
    const FrameHeader *old = old_frame.record_;
    const bool replacing = old != nullptr;

    const std::uint32_t frame = room.offset;
    const std::uint32_t used = kHeaderBytes + a.control_count + a.total;
    FrameHeader n{};
    n.frame_capacity = room.fresh ? used : room.header.frame_capacity;
    n.used_length = used;
    n.control_length = a.control_count;
    n.frame_kind = FRAME_IN_USE;
    if (replacing) {
        n.next_link = old->next_link;
        n.prev_link = old->prev_link;
    } else {
        n.next_link = 0;
        n.prev_link = d->message_chain_tail;
    }
    const std::uint32_t text_bytes = a.count < a.total ? a.count : a.total;

    const MemoryView before = MemoryView::of(area);
    LinkJournal links;
    DataWriter out(d->data_file);
    bool taken_off_free_chain = false;
    bool index_written = false;
    bool freeing_old_frame = false;
    std::uint32_t free_tail_before_add = 0;

    auto fail = [&](std::uint16_t code) -> int16_t {
        if (code != 0) lib_error = code;
        const std::uint16_t reason = lib_error;
        std::uint32_t ignored = 0;
        if (freeing_old_frame) {
            // The old frame goes back into the message chain as it was, and
            // the free chain's tail leads nowhere again.
            relink(area, free_tail_before_add, true, 0, &ignored);
            FrameHeader restored = *old;
            write_frame_header(area, old_offset, &restored);
        }
        if (index_written) {
            if (replacing) {
                write_index_entry(area, number - 1, entry);
            } else {
                write_index_entry(area, number - 1, IndexEntry{});
            }
        }
        links.undo(area);
        before.restore(area);
        if (taken_off_free_chain) {
            give_back(area, room);
            if (room.last_joined != 0 && room.last_joined == d->free_chain_tail)
                d->free_chain_tail = frame;
        }
        if (region.held() && area->locked == 0) write_base_header(area);
        lib_error = reason;
        return -1;
    };

    // 1. Take a reused frame off the free chain.
    if (!room.fresh) {
        taken_off_free_chain = true;
        if (!links.set(area, room.header.prev_link, true, room.header.next_link) ||
            !links.set(area, room.header.next_link, false, room.header.prev_link))
            return fail(0);
    }
    // 2. The frame header, then the parts behind it: in one write when they
    // lie back to back and are small, as most messages are.
    if (fits_one_write(d, a, text_bytes)) {
        if (!store_frame(out, frame, n, a, text_bytes)) return fail(LIB_WRITE_FAILED);
    } else {
        if (write_frame_header(area, frame, &n) != 0) return fail(0);
        out.now_at(frame + kFrameHeaderSize); // just after the 28 bytes written
        if (!store_parts(out, std::uint64_t{frame} + d->frame_header_size, a, text_bytes))
            return fail(LIB_WRITE_FAILED);
    }
    // 3. Link the frame into the message chain where the message belongs.
    if (replacing) {
        if (!links.set(area, old->prev_link, true, frame) ||
            !links.set(area, old->next_link, false, frame))
            return fail(0);
    } else if (!links.set(area, d->message_chain_tail, true, frame)) {
        return fail(0);
    }
    // 4. The index entry.
    IndexEntry fresh_entry{};
    if (replacing) {
        fresh_entry = entry;
        fresh_entry.frame_offset = frame;
        if (a.header != nullptr) fresh_entry.to_hash = hash_of(*a.header);
    } else {
        fresh_entry.frame_offset = frame;
        fresh_entry.uid = d->next_uid;
        fresh_entry.to_hash = a.header != nullptr ? hash_of(*a.header) : 0;
    }
    const bool was_locked = area->locked != 0;
    index_written = true;
    if (write_index_entry(area, number - 1, fresh_entry) != 0) return fail(0);
    // A held index that could not grow has been written back and the
    // caller's lock dropped; hold the region for the rest of the write,
    // and give it back with the write's own.
    if (was_locked && area->locked == 0 && !region.held() && lock_base_region(area) != 0)
        region.mark_held();

    // 5. The memory view follows what the files now say.
    if (!room.fresh) {
        std::uint32_t tail = d->free_chain_tail;
        if (room.last_joined != 0 && room.last_joined == tail) tail = frame;
        if (d->free_chain_head == frame) d->free_chain_head = room.header.next_link;
        d->free_chain_tail = tail == frame ? room.header.prev_link : tail;
    } else {
        d->data_end = frame + d->frame_header_size + used;
    }
    if (replacing) {
        auto follow = [&](std::uint32_t &field) {
            if (field == old_offset) field = frame;
        };
        follow(d->message_chain_head);
        follow(d->message_chain_tail);
        follow(d->cursor_frame);
        follow(d->cursor_next);
        follow(d->cursor_prev);
        free_tail_before_add = d->free_chain_tail;
        FrameHeader freed = *old;
        freeing_old_frame = true;
        if (add_to_free_chain(area, &freed, old_offset) != 0) return fail(0);
    } else {
        d->message_chain_tail = frame;
        if (d->cursor_next == 0) d->cursor_next = frame;
        d->next_uid += 1;
        area->msg_count += 1;
        area->highest_msg += 1;
    }
    if (d->message_chain_head == 0) d->message_chain_head = frame;

    // 6. Publish. On an area that is not locked this is the step that makes
    // the message visible to other processes; when the header cannot be
    // written everything is taken back.
    if (area->locked == 0 && update_base_header(area, 0) != 0) return fail(LIB_WRITE_FAILED);

    msg->msg_number = number;
    msg->msg_frame = frame;
    msg->control_bytes = a.control_count;
    msg->text_total = a.total;
    msg->text_written = text_bytes;
    return 0;
}

int16_t write_in_place(AreaHandle *area, BaseMessageHandle *msg, const WriteArgs &a) {
    BaseAreaData *d = data_of(area);
    std::uint64_t capacity = 0;
    if (msg->frame_copy != nullptr) {
        // Never write into a frame that does not hold a message.
        if (msg->frame_copy->frame_kind != FRAME_IN_USE) {
            set_error(LIB_FILE_ERROR);
            return -1;
        }
        capacity = msg->frame_copy->frame_capacity;
    } else if (a.total != 0) {
        FrameHeader h{};
        if (read_frame_header(area, msg->msg_frame, &h) != 0) return -1;
        capacity = h.frame_capacity;
    }
    const std::uint64_t fixed = kHeaderBytes + static_cast<std::uint64_t>(msg->control_bytes);
    const std::uint32_t room =
        capacity > fixed ? static_cast<std::uint32_t>(capacity - fixed) : 0;
    if (a.total != 0) msg->text_total = a.total < room ? a.total : room;
    else if (msg->frame_copy != nullptr && msg->text_total > room) msg->text_total = room;

    DataWriter out(d->data_file);
    const std::uint64_t space = std::uint64_t{msg->msg_frame} + d->frame_header_size;
    if (a.header != nullptr) {
        std::uint8_t image[kHeaderBytes];
        encode_message_header(*a.header, image);
        if (!out.write_at(space, image, kHeaderBytes)) {
            set_error(LIB_WRITE_FAILED);
            return -1;
        }
    }
    if (a.text != nullptr && msg->text_written < msg->text_total) {
        const std::uint32_t left = msg->text_total - msg->text_written;
        const std::uint32_t n = a.count < left ? a.count : left;
        if (!out.write_at(space + kHeaderBytes + msg->control_bytes + msg->text_written, a.text,
                          n)) {
            set_error(LIB_WRITE_FAILED);
            return -1;
        }
        msg->text_written += n;
    }
    if (a.header != nullptr && msg->msg_number != 0) {
        // Only the message's own entry: after other processes have killed
        // earlier messages the place may belong to another one.
        IndexEntry entry{};
        const std::uint16_t saved_error = lib_error;
        if (read_index_entry(area, msg->msg_number - 1, &entry) == 0 &&
            entry.frame_offset == msg->msg_frame) {
            entry.to_hash = hash_of(*a.header);
            write_index_entry(area, msg->msg_number - 1, entry);
        }
        lib_error = saved_error;
    }
    return 0;
}

} // namespace

int16_t write_msg(MessageHandle *handle, std::uint16_t append, const MessageHeader *header,
                  const char *text, std::uint32_t count, std::uint32_t total,
                  std::uint32_t control_count, const char *control) {
    if (check_msg_handle(handle) != 0) return -1;
    auto *msg = reinterpret_cast<BaseMessageHandle *>(handle);
    AreaHandle *area = handle->area;

    if (control == nullptr) control_count = 0;
    if (text == nullptr) count = 0;
    if (count == 0) text = nullptr;
    if (control_count == 0) control = nullptr;
    if (msg->mode != MODE_CREATE) append = 1;
    if (control != nullptr) {
        // Up to and including the terminating NUL, when it lies within the count.
        for (std::uint32_t i = 0; i < control_count; ++i) {
            if (control[i] == '\0') {
                control_count = i + 1;
                break;
            }
        }
    }
    // A created message that has not been placed yet has no frame to
    // append to: its first call places it, with or without the flag.
    if (append != 0 && msg->mode == MODE_CREATE && msg->msg_frame == 0) append = 0;

    if (append != 0) return write_in_place(area, msg, {header, text, count, total, 0, nullptr});

    const std::uint64_t need = kHeaderBytes + static_cast<std::uint64_t>(control_count) + total;
    if (need > kMaxFileOffset - kBaseHeaderSize - kFrameHeaderSize) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    if (msg->msg_number == 0 || msg->msg_number > area->msg_count) make_room_in_held_index(area);

    RegionLock lock(area);
    if (area->locked == 0) {
        close_base_files(area);
        std::uint16_t mode = AREA_MODE_EXISTING;
        if (open_base_files(area, &mode) == 0) {
            area->id = 0; // unusable from now on
            return -1;
        }
        if (lock_base_region(area) == 0) return -1;
        lock.mark_held();
        // Work from what other processes have published; without it the
        // frames and ids chosen could collide with theirs.
        if (update_base_header(area, 0) != 0) {
            set_error(LIB_FILE_ERROR);
            return -1;
        }
    }
    return place_message(area, msg, {header, text, count, total, control_count, control}, lock);
}

} // namespace tessaly::base
