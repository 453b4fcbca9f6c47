// Writing messages of the indexed base: placing a new or replacing message
// in a frame (first fit on the free chain, joining neighbours that touch,
// or a new frame at data_end), the message limit, and rewriting in place.
//
// A placing write runs under the region lock as one change step: every
// write saves what it overwrites to the journal first, and the first one
// that fails undoes the step, files and memory, so the base stays as it was
// before the call (apart from the kills of the message limit, each a step
// of its own). A write in place (the append flag, or a handle opened for
// rewriting) is a step under the lock too, one per call.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "lib/base/base_internal.h"
#include "lib/base/file_access.h"
#include "lib/coding.h"
#include "lib/runtime.h"
#include "lib/header_codec.h"

namespace tessaly::base {
namespace {

constexpr std::uint32_t kHeaderBytes = MESSAGE_HEADER_SIZE;
constexpr std::uint64_t kMaxFileOffset = kLongestDataFile;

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

[[nodiscard]] bool inside_frames(const BaseAreaData *d, std::uint32_t offset) {
    return offset >= kBaseHeaderSize &&
           static_cast<std::uint64_t>(offset) + d->header.frame_header_size <= d->header.data_end;
}

// The message limit: kills message protected_count + 1 until a new message
// fits. The lock_area around the kills does not release the region lock the
// write holds: where byte-range locks exist the second lock is refused, so
// only a lock that was actually granted is given back.
[[nodiscard]] int enforce_message_limit(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    // Limits set on a locked area meet the limit fields rule only at the
    // next merge; a limit that leaves fewer than two unprotected places
    // does not apply before that either.
    if (d->header.message_limit - 1 <= d->header.protected_count) return 0;
    bool asked = false;
    bool granted = false;
    int result = 0;
    // Each kill removes one message; never more kills than there were.
    for (std::uint32_t kills_left = area->msg_count;
         static_cast<std::uint64_t>(area->msg_count) + 1 > d->header.message_limit &&
         d->header.message_limit != 0 && kills_left > 0;
         --kills_left) {
        if (!asked && !is_locked(area)) {
            asked = true;
            granted = lock_area(area) == 0;
        }
        if (kill_msg(area, d->header.protected_count + 1) != 0) {
            result = -1;
            break;
        }
    }
    // A batch of kills that could not be stored stays in the journal: the
    // next taker of the lock, this write among them, completes it.
    if (granted) (void)unlock_area(area);
    return result;
}

// First fit along the free chain from candidate, joining free frames that
// follow each other both on the chain and in the file. Reads only.
// True when end is data_end, or the start of a frame before it.
[[nodiscard]] bool room_ends_at_a_frame(AreaHandle *area, std::uint64_t end) {
    BaseAreaData *d = data_of(area);
    if (end == d->header.data_end) return true;
    FrameHeader next{};
    return end < d->header.data_end && inside_frames(d, static_cast<std::uint32_t>(end)) &&
           read_frame_header(area, static_cast<std::uint32_t>(end), &next) == 0;
}

[[nodiscard]] bool search_free_chain(AreaHandle *area, std::uint32_t candidate, std::uint64_t need,
                       Room *room) {
    BaseAreaData *d = data_of(area);
    // Every frame takes at least a frame header: a longer walk is a loop.
    std::uint64_t budget = (d->header.data_end / kFrameHeaderSize) + 1;
    bool found = false;
    std::uint32_t previous = 0; // the frame the walk came from
    while (candidate != 0 && budget > 0 && inside_frames(d, candidate)) {
        --budget;
        FrameHeader h{};
        if (!peek_frame_header(area, candidate, &h)) break;
        // A frame that is not marked free, or that does not link back to
        // where the walk came from, means the chain cannot be trusted: never
        // hand out what may be a message, nor relink its neighbours.
        if (h.frame_kind != FRAME_ON_FREE_CHAIN || h.prev_link != previous) break;
        std::uint64_t capacity = h.frame_capacity;
        std::uint32_t last_joined = 0;
        while (capacity < need && budget > 0 && h.next_link != 0 &&
               static_cast<std::uint64_t>(candidate) + d->header.frame_header_size + capacity ==
                   h.next_link &&
               inside_frames(d, h.next_link)) {
            --budget;
            FrameHeader neighbour{};
            const std::uint32_t came_from = last_joined != 0 ? last_joined : candidate;
            if (!peek_frame_header(area, h.next_link, &neighbour) ||
                neighbour.frame_kind != FRAME_ON_FREE_CHAIN || neighbour.prev_link != came_from)
                break;
            capacity += d->header.frame_header_size + static_cast<std::uint64_t>(neighbour.frame_capacity);
            last_joined = h.next_link;
            h.next_link = neighbour.next_link;
        }
        // The room must end where the frames end or where the next frame
        // begins: a damaged capacity that reaches further would have the
        // message written over the frames after it.
        if (capacity >= need && capacity <= 0xFFFFFFFFu &&
            !room_ends_at_a_frame(area, std::uint64_t{candidate} + d->header.frame_header_size + capacity))
            break;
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
    return found;
}

// The frame offsets the index names: from the held index, or read from the
// file. Places past the count too: there they are damage, and may name a
// message all the same (one a damaged count hides). False when they cannot
// be had.
[[nodiscard]] bool named_frames(AreaHandle *area, std::vector<std::uint32_t> *frames) {
    BaseAreaData *d = data_of(area);
    const bool held = is_locked(area) && d->index_buffer != nullptr;
    std::vector<std::uint8_t> file_bytes;
    std::uint64_t length = d->index_length;
    if (!held) {
        const std::int64_t n = platform::file_length(d->index_file);
        if (n < 0 || n > 0xFFFFFFFF) return false;
        file_bytes.resize(static_cast<std::size_t>(n));
        if (n != 0 && read_index_bytes(d->index_file, file_bytes.data(), static_cast<std::uint32_t>(n)) != 0)
            return false;
        length = static_cast<std::uint64_t>(n);
    }
    const std::uint64_t places = length / kIndexEntrySize;
    frames->reserve(static_cast<std::size_t>(places));
    for (std::uint64_t p = 0; p < places; ++p) {
        IndexEntry e;
        decode_index_entry(held ? held_entry(d, static_cast<std::uint32_t>(p))
                                : file_bytes.data() + p * kIndexEntrySize, &e);
        if (e.frame_offset != 0) frames->push_back(e.frame_offset);
    }
    return true;
}

// The end of the highest frame the index names: the highest offset that
// holds a frame header, and its capacity. False when it cannot be had.
[[nodiscard]] bool work_out_frames_end(AreaHandle *area, std::uint32_t *end) {
    BaseAreaData *d = data_of(area);
    try {
        std::vector<std::uint32_t> frames;
        if (!named_frames(area, &frames)) return false;
        // The highest first; the others only when it is not a frame.
        auto highest = std::max_element(frames.begin(), frames.end());
        if (highest != frames.end() && highest != frames.begin()) std::iter_swap(frames.begin(), highest);
        bool sorted = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            FrameHeader h{};
            if (peek_frame_header(area, frames[i], &h)) {
                const std::uint64_t e = std::uint64_t{frames[i]} + d->header.frame_header_size + h.frame_capacity;
                *end = e > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e);
                return true;
            }
            if (!sorted) {
                std::sort(frames.begin() + 1, frames.end(), std::greater<>());
                sorted = true;
            }
        }
        *end = kBaseHeaderSize; // no frame named: nothing to keep clear
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// True when a new frame at data_end overwrites no frame the index names. An
// end worked out under an earlier region lock is trusted only from below
// (frames other processes made since raise it); beyond data_end it is
// worked out again.
[[nodiscard]] bool clear_of_frames(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    const std::uint32_t data_end = d->header.data_end;
    if (d->frames_end != 0 && (d->frames_end_current || d->frames_end <= data_end))
        return d->frames_end <= data_end;
    std::uint32_t end = 0;
    if (!work_out_frames_end(area, &end)) return false;
    d->frames_end = end;
    d->frames_end_current = true;
    return end <= data_end;
}

// The data file's length: as the batch's writes left it where the journal
// knows it and data_end lies within, else measured.
[[nodiscard]] std::int64_t data_file_length(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    const std::int64_t known = file_length_now(d, kDataFile);
    return known >= d->header.data_end ? known : platform::file_length(d->data_file);
}

// A new message takes the place after the last one, which must be free
// (places past the count are zero-filled, or the index ends there), and the
// area must show it afterwards, which shows no more messages than the data
// file could hold. A damaged count or index breaks one or the other: the
// message would take another message's entry, or be written out of sight.
[[nodiscard]] bool new_place_is_sound(AreaHandle *area, std::uint32_t number, std::uint64_t frame_end) {
    IndexEntry there{};
    if (peek_index_entry(area, number - 1, &there)) return false;
    const std::int64_t length = data_file_length(area);
    return length >= 0 &&
           messages_data_can_hold(std::max(static_cast<std::uint64_t>(length), frame_end)) >= number;
}

// True when the data file past data_end holds no frame id with room for a
// frame header after it. A data file that goes on beyond data_end with a
// frame there is damage (a data_end cut short): repair keeps the messages it
// finds there, and a new frame at data_end must neither be written over one
// nor hide them from repair by making the base look whole.
[[nodiscard]] bool nothing_framed_past_end(AreaHandle *area, std::int64_t data_length) {
    BaseAreaData *d = data_of(area);
    const std::uint64_t start = d->header.data_end;
    const auto length = static_cast<std::uint64_t>(data_length);
    if (length < start + kFrameHeaderSize) return true;
    const std::uint64_t last = length - kFrameHeaderSize; // where the last header could start
    std::uint8_t id[4];
    coding::put_u32(id, kFrameId);
    // Each piece is read with the three bytes after it, so that an id that
    // starts in it is seen whole.
    constexpr std::uint32_t kPiece = 4096;
    std::uint8_t bytes[kPiece + 3];
    for (std::uint64_t at = start; at <= last; at += kPiece) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece + 3, length - at));
        if (!read_all_at(d->data_file, at, bytes, count)) return false;
        overlay_deferred(area, at, bytes, count);
        for (std::uint32_t i = 0; i < kPiece && at + i <= last; ++i)
            if (std::memcmp(bytes + i, id, 4) == 0) return false;
    }
    return true;
}

// Every frame lies on one of the chains: with no message and no sound free
// chain there is none, and data_end must be where the frames begin. Beyond
// that, bytes no chain accounts for may hold a message repair keeps, which
// a new frame at data_end would cut into.
[[nodiscard]] bool frames_accounted_for(AreaHandle *area) {
    const BaseHeader &h = data_of(area)->header;
    return h.data_end == kBaseHeaderSize || h.message_chain_head != 0 ||
           (h.free_chain_head != 0 && free_chain_end_is_sound(area));
}

// A frame the write placed raises the end of the frames.
void raise_frames_end(BaseAreaData *d, std::uint32_t frame, std::uint32_t capacity) {
    const std::uint64_t e = std::uint64_t{frame} + d->header.frame_header_size + capacity;
    if (d->frames_end != 0 && e > d->frames_end)
        d->frames_end = e > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e);
}

// Where a message needing 238 + control_count + total bytes goes: a free
// frame (first fit, joined with free neighbours) or a new frame at data_end.
// Changes nothing in memory beyond the limit purge's kills: the free chain's
// tail moving onto a frame that swallowed it is left to the placing write,
// which makes it only once the message is stored.
[[nodiscard]] int choose_frame(AreaHandle *area, BaseMessageHandle *msg, std::uint32_t total,
                 std::uint32_t control_count, Room *room) {
    BaseAreaData *d = data_of(area);
    // Taken before the limit purge: frames it frees are not looked at when
    // the free chain was empty before.
    const std::uint32_t candidate = d->header.free_chain_head;
    if (msg->msg_number == 0 && d->header.message_limit != 0 && enforce_message_limit(area) != 0)
        return -1;
    const std::uint64_t need = kHeaderBytes + static_cast<std::uint64_t>(control_count) + total;
    if (search_free_chain(area, candidate, need, room)) return 0;
    // A new frame goes where the frames end, which is never inside the base
    // header, inside the frames nor past the end of the data file: a
    // damaged data_end that names such a place would have the frame
    // overwrite the header or live messages, or grow the file by up to 2 GB
    // of nothing.
    const std::int64_t data_length = data_file_length(area);
    if (d->header.data_end < kBaseHeaderSize || data_length < 0 || d->header.data_end > data_length ||
        !clear_of_frames(area) || !nothing_framed_past_end(area, data_length) || !frames_accounted_for(area)) {
        set_error(LIB_BAD_CHAIN);
        return -1;
    }
    if (d->header.data_end + static_cast<std::uint64_t>(d->header.frame_header_size) + need > kMaxFileOffset) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    room->offset = d->header.data_end;
    room->header = FrameHeader{};
    room->header.control_length = control_count;
    room->fresh = true;
    room->last_joined = 0;
    return 0;
}

// While the area is locked the index is held in memory; an append that the
// buffer cannot take would have write_index_entry drop the lock in the
// middle of the write. Grow the buffer now, or, when it cannot grow, give
// the caller's batch up before anything is changed (the transition
// locked -> held -> idle, give_up_batch_for_growth), so that the write runs
// under a region lock of its own; the caller finds the area unlocked.
void make_room_in_held_index(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (!is_locked(area) || d->index_buffer == nullptr) return;
    const std::uint64_t end = static_cast<std::uint64_t>(area->msg_count) * kIndexEntrySize +
                              kIndexEntrySize;
    if (end <= d->index_capacity) return;
    if (end <= 0xFFFFFFFFu && grow_index_buffer(d, static_cast<std::uint32_t>(end))) return;
    // A batch that could not be stored left its journal: the write's own
    // take of the region lock completes it before anything else changes.
    (void)give_up_batch_for_growth(area);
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
// 0, or -1 (the caller sets lib_error).
[[nodiscard]] int store_parts(AreaHandle *area, std::uint64_t space, const WriteArgs &a, std::uint32_t text_bytes) {
    if (a.header != nullptr) {
        std::uint8_t image[kHeaderBytes];
        encode_message_header(*a.header, image);
        if (write_span(area, space, image, kHeaderBytes) != 0) return -1;
    }
    if (a.control != nullptr && write_span(area, space + kHeaderBytes, a.control, a.control_count) != 0)
        return -1;
    if (text_bytes == 0) return 0;
    return write_span(area, space + kHeaderBytes + a.control_count, a.text, text_bytes);
}

// A text written short of its declared total (the rest to come in later
// calls) ends in a zero byte at once, as close_msg would leave it: the data
// file then reaches the end of the frame, which the header's data_end names
// as soon as the step is made. Written in the placing step, so that a death
// before the rest comes leaves a base whose files hold every frame.
[[nodiscard]] int end_declared_text(AreaHandle *area, std::uint32_t frame, const WriteArgs &a, std::uint32_t text_bytes) {
    if (text_bytes >= a.total) return 0;
    const std::uint64_t last = std::uint64_t{frame} + kFrameHeaderSize + kHeaderBytes + a.control_count + a.total - 1;
    const std::uint8_t zero = 0;
    return write_data(area, last, &zero, 1) == 1 ? 0 : -1;
}

// The frame header and the parts of a message together, up to this size.
constexpr std::uint32_t kOneWrite = 8192;

[[nodiscard]] bool fits_one_write(const BaseAreaData *d, const WriteArgs &a, std::uint32_t text_bytes) {
    return a.header != nullptr && d->header.frame_header_size == kFrameHeaderSize &&
           static_cast<std::uint64_t>(kFrameHeaderSize) + kHeaderBytes + a.control_count +
                   text_bytes <=
               kOneWrite;
}

// A new frame of a locked batch that follows the batch's last frame, the
// chain's tail, in the place that frame's next_link was written ahead to
// name (store_message): the file holds the link already, and no write of
// the tail's header is needed. Only while the batch holds the tail's header
// as it was written but for that link.
[[nodiscard]] bool follows_last_frame(AreaHandle *area, const Room &room, bool replacing) {
    BaseAreaData *d = data_of(area);
    if (!room.fresh || replacing || !is_locked(area) || d->batch.deferred == nullptr || !d->batch.in_step())
        return false;
    const std::vector<std::uint8_t> &last = d->batch.deferred->last_frame;
    const std::uint32_t tail = d->header.message_chain_tail;
    if (last.size() != kFrameHeaderSize || tail == 0 || d->batch.deferred->last_frame_offset != tail) return false;
    FrameHeader written;
    decode_frame_header(last.data(), &written);
    if (written.next_link != room.offset) return false;
    written.next_link = 0;
    std::uint8_t held[kFrameHeaderSize], now[kFrameHeaderSize];
    encode_frame_header(written, held);
    return read_deferred(area, tail, now, kFrameHeaderSize) && std::memcmp(now, held, kFrameHeaderSize) == 0;
}

// The frame header and the message: in one write when they lie back to back
// and are small, as most messages are (the frame header as
// write_frame_header stores it, with FRAME_ID). A new frame of a locked
// batch goes to the file with its next_link set ahead to the place right
// after it, where the batch's next new frame goes: the batch holds (and
// notes) the header without that link, so that reads, a crash's replay and
// unlock_area, which writes it, see the frame as the chain's tail; when the
// next new frame goes there, the file's link becomes true and is not
// written again (follows_last_frame).
[[nodiscard]] int store_message(AreaHandle *area, std::uint32_t frame, FrameHeader n, const WriteArgs &a,
                   std::uint32_t text_bytes, bool fresh, bool after_last) {
    BaseAreaData *d = data_of(area);
    if (!fits_one_write(d, a, text_bytes)) {
        if (write_frame_header(area, frame, &n) != 0 ||
            store_parts(area, std::uint64_t{frame} + d->header.frame_header_size, a, text_bytes) != 0)
            return -1;
        return end_declared_text(area, frame, a, text_bytes);
    }
    std::uint8_t buffer[kOneWrite];
    std::uint8_t *out = buffer;
    n.frame_id = kFrameId;
    std::uint8_t held[kFrameHeaderSize];
    encode_frame_header(n, held);
    const std::uint64_t next_place = std::uint64_t{frame} + kFrameHeaderSize + n.frame_capacity;
    const bool ahead = fresh && is_locked(area) && d->batch.deferred != nullptr && d->batch.in_step() &&
                       next_place <= 0xFFFFFFFFu;
    FrameHeader written = n;
    if (ahead) written.next_link = static_cast<std::uint32_t>(next_place);
    encode_frame_header(written, out);
    encode_message_header(*a.header, out + kFrameHeaderSize);
    std::uint32_t size = kFrameHeaderSize + kHeaderBytes;
    if (a.control_count != 0) std::memcpy(out + size, a.control, a.control_count);
    size += a.control_count;
    if (text_bytes != 0) std::memcpy(out + size, a.text, text_bytes);
    size += text_bytes;
    if (write_span(area, frame, buffer, size) != 0 || end_declared_text(area, frame, a, text_bytes) != 0) return -1;
    if (after_last) {
        // The tail's header as the file holds it, link and all, is now true.
        DeferredHeaders *p = d->batch.deferred;
        note_written_header(area, p->last_frame_offset, p->last_frame.data());
    }
    if (!ahead) {
        note_written_header(area, frame, out);
        return 0;
    }
    note_header_ahead(area, frame, held);
    try {
        d->batch.deferred->last_frame.assign(out, out + kFrameHeaderSize);
        d->batch.deferred->last_frame_offset = frame;
    } catch (const std::bad_alloc &) {
        d->batch.deferred->last_frame.clear();
    }
    return 0;
}

// The message a placing write is about: a new one (number past the last) or
// the one it replaces, with its frame and entry.
struct Target {
    std::uint32_t number = 0;
    bool replacing = false;
    std::uint32_t old_offset = 0;
    FrameHeader old{};
    IndexEntry entry{};
};

// The frame of message number when it holds a message: an entry naming a
// free frame (damage) names none, and replacing it would link the new frame
// into the free chain and free that frame a second time.
FrameHeader *replaced_frame(AreaHandle *area, std::uint32_t number, std::uint32_t *offset, IndexEntry *entry) {
    FrameHeader *old = load_message_frame(area, number, offset, entry, 0);
    if (old != nullptr && old->frame_kind != FRAME_IN_USE) {
        near_free(old);
        return nullptr;
    }
    return old;
}

Target settle_target(AreaHandle *area, const BaseMessageHandle *msg) {
    Target t;
    t.number = msg->msg_number == 0 ? area->msg_count + 1 : msg->msg_number;
    if (t.number != area->msg_count + 1) {
        FrameHeader *old = replaced_frame(area, t.number, &t.old_offset, &t.entry);
        if (old != nullptr) {
            t.replacing = true;
            t.old = *old;
            near_free(old);
        } else {
            t.number = area->msg_count + 1;
        }
    }
    return t;
}

// Takes a reused frame off the free chain: its neighbours there link past it.
[[nodiscard]] int take_off_free_chain(AreaHandle *area, const Room &room) {
    FrameHeader scratch;
    if (room.fresh) return 0;
    if (set_next_link(area, room.header.prev_link, room.header.next_link, &scratch) != 0) return -1;
    return set_prev_link(area, room.header.next_link, room.header.prev_link, &scratch);
}

// Links the frame into the message chain where the message belongs: after
// the chain's last message (its header as read and checked before), or in
// the place of the message it replaces.
[[nodiscard]] int link_into_chain(AreaHandle *area, const Target &t, FrameHeader last, std::uint32_t frame) {
    FrameHeader scratch;
    if (!t.replacing) {
        const std::uint32_t tail = data_of(area)->header.message_chain_tail;
        if (tail == 0) return 0;
        remember_frame_header(area, tail, last);
        last.next_link = frame;
        return write_frame_header(area, tail, &last);
    }
    if (set_next_link(area, t.old.prev_link, frame, &scratch) != 0) return -1;
    return set_prev_link(area, t.old.next_link, frame, &scratch);
}

// The memory view follows what the files now say; a replaced message's old
// frame goes to the free chain.
[[nodiscard]] int follow_in_memory(AreaHandle *area, const Room &room, Target &t, std::uint32_t frame,
                                   std::uint32_t used) {
    BaseAreaData *d = data_of(area);
    BaseHeader &h = d->header;
    if (!room.fresh) {
        std::uint32_t tail = h.free_chain_tail;
        if (room.last_joined != 0 && room.last_joined == tail) tail = frame;
        if (h.free_chain_head == frame) h.free_chain_head = room.header.next_link;
        h.free_chain_tail = tail == frame ? room.header.prev_link : tail;
    } else {
        h.data_end = frame + h.frame_header_size + used;
    }
    if (t.replacing) {
        for (std::uint32_t *field : {&h.message_chain_head, &h.message_chain_tail, &d->cursor_frame,
                                     &d->cursor_next, &d->cursor_prev})
            if (*field == t.old_offset) *field = frame;
        if (add_to_free_chain(area, &t.old, t.old_offset) != 0) return -1;
    } else {
        h.message_chain_tail = frame;
        if (d->cursor_next == 0) d->cursor_next = frame;
        h.next_uid += 1;
        area->msg_count += 1;
        area->highest_msg += 1;
    }
    if (h.message_chain_head == 0) h.message_chain_head = frame;
    return 0;
}

IndexEntry entry_for(const BaseAreaData *d, const Target &t, const WriteArgs &a, std::uint32_t frame) {
    IndexEntry e = t.replacing ? t.entry : IndexEntry{0, d->header.next_uid, 0};
    e.frame_offset = frame;
    if (a.header != nullptr) e.to_hash = hash_of(*a.header);
    return e;
}

// Everything a placing write is about to change, checked before anything
// is: the index reaches the place, there is a unique id to give, and the
// frames it links to hold what the header says. *last: the chain's last
// message, read and checked, that a new message follows. 0, or -1 with
// lib_error set.
[[nodiscard]] int check_placing(AreaHandle *area, const Target &t, std::uint32_t frame, const FrameHeader &n, FrameHeader *last) {
    BaseAreaData *d = data_of(area);
    // A held index must reach the place, or the entry could not be stored.
    if (is_locked(area) && std::uint64_t{t.number - 1} * kIndexEntrySize > d->index_length) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    // So must the index file: a damaged count far past its end would have
    // the entry written there, growing the file by up to 48 GB of nothing.
    if (!is_locked(area)) {
        const std::int64_t index_length = file_length_now(d, kIndexFile);
        if (index_length < 0 || std::uint64_t{t.number - 1} * kIndexEntrySize > static_cast<std::uint64_t>(index_length)) {
            set_error(LIB_FILE_ERROR);
            return -1;
        }
    }
    // Unique ids are above 0 and below next_uid, which only grows: a
    // next_uid of 0 (damaged) or one that would wrap to 0 has none to give.
    // Nor can a count stored at its largest (damaged: the area shows less)
    // count one more without wrapping to 0 and hiding every message.
    const BaseHeader stored = header_of(area);
    if (!t.replacing && (d->header.next_uid == 0 || d->header.next_uid == 0xFFFFFFFFu ||
                         stored.message_count == 0xFFFFFFFFu || stored.highest_number == 0xFFFFFFFFu)) {
        set_error(LIB_BAD_CHAIN);
        return -1;
    }
    // A replaced message's neighbours are linked to the new frame and its
    // frame goes to the free chain's tail, all checked as for a kill: a
    // damaged link or tail that names another message, or a false frame
    // inside one, would have those bytes rewritten.
    FrameHeader checked{};
    if (t.replacing && !kill_is_sound(area, t.old_offset, &checked)) {
        set_error(LIB_BAD_CHAIN);
        return -1;
    }
    // A new message follows the chain's last message, which must be one
    // without a successor: linking after a damaged tail that names a
    // message in the middle would cut off every message after it.
    if (!t.replacing) {
        const std::uint32_t tail = d->header.message_chain_tail;
        if ((tail == 0) != (d->header.message_chain_head == 0) ||
            (tail != 0 && !chain_end_is_sound(area, d->header.message_chain_head, tail, FRAME_IN_USE, last)) ||
            !new_place_is_sound(area, t.number, std::uint64_t{frame} + d->header.frame_header_size + n.frame_capacity)) {
            set_error(LIB_BAD_CHAIN);
            return -1;
        }
    }
    return 0;
}

// The small parts a placing write changes, to the journal in one write.
void save_placed_parts(AreaHandle *area, ChangeStep &step, const Room &room, const Target &t) {
    const BaseAreaData *d = data_of(area);
    if (!room.fresh) {
        step.save(kDataFile, room.header.prev_link, kFrameHeaderSize);
        step.save(kDataFile, room.header.next_link, kFrameHeaderSize);
    }
    step.save(kDataFile, t.replacing ? t.old.prev_link : d->header.message_chain_tail, kFrameHeaderSize);
    if (t.replacing) {
        step.save(kDataFile, t.old.next_link, kFrameHeaderSize);
        step.save(kDataFile, t.old_offset, kFrameHeaderSize);
        step.save(kDataFile, d->header.free_chain_tail, kFrameHeaderSize);
    }
    if (!is_locked(area)) step.save(kDataFile, 0, kBaseHeaderSize);
}

[[nodiscard]] int16_t place_message(AreaHandle *area, BaseMessageHandle *msg, const WriteArgs &a) {
    BaseAreaData *d = data_of(area);
    Room room;
    if (choose_frame(area, msg, a.total, a.control_count, &room) != 0) return -1;
    Target t = settle_target(area, msg);

    const std::uint32_t frame = room.offset;
    const std::uint32_t used = kHeaderBytes + a.control_count + a.total;
    FrameHeader n{};
    n.frame_capacity = room.fresh ? used : room.header.frame_capacity;
    n.used_length = used;
    n.control_length = a.control_count;
    n.frame_kind = FRAME_IN_USE;
    n.next_link = t.replacing ? t.old.next_link : 0;
    n.prev_link = t.replacing ? t.old.prev_link : d->header.message_chain_tail;
    const IndexEntry fresh_entry = entry_for(d, t, a, frame);
    FrameHeader last{}; // the chain's last message, read and checked
    if (check_placing(area, t, frame, n, &last) != 0) return -1;

    ChangeStep step(area);
    if (!step.begun()) return -1;
    save_placed_parts(area, step, room, t);

    // Linked before it is filled: the frame header read for the link and
    // the file lengths go to the journal together (a crash undoes both).
    const std::uint32_t text_bytes = a.count < a.total ? a.count : a.total;
    const bool after_last = fits_one_write(d, a, text_bytes) && follows_last_frame(area, room, t.replacing);
    if (!after_last && d->batch.deferred != nullptr) d->batch.deferred->last_frame.clear();
    if (take_off_free_chain(area, room) != 0 || (!after_last && link_into_chain(area, t, last, frame) != 0)) return -1;
    if (store_message(area, frame, n, a, text_bytes, room.fresh, after_last) != 0) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    if (follow_in_memory(area, room, t, frame, used) != 0) return -1;
    if (is_locked(area)) {
        step.note_entry_set(t.number - 1, fresh_entry);
    } else if (write_index_entry(area, t.number - 1, fresh_entry) != 0 ||
               update_base_header(area, 0) != 0) {
        // Publishing is what makes the message visible to other processes.
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    if (step.commit(LIB_WRITE_FAILED) != 0) return -1;
    raise_frames_end(d, frame, n.frame_capacity);
    // Room was made before anything changed (make_room_in_held_index): it
    // cannot fail, and the step's note holds the entry.
    if (is_locked(area)) (void)write_index_entry(area, t.number - 1, fresh_entry);

    msg->msg_number = t.number;
    msg->msg_frame = frame;
    msg->msg_uid = fresh_entry.uid;
    msg->control_bytes = a.control_count;
    msg->text_total = a.total;
    msg->text_written = text_bytes;
    return 0;
}

// Header and text rewritten inside the message's frame, and its entry's
// to_hash, as one change step under the region lock: a death in the middle
// leaves the message as it was before the call or as the call leaves it.
// The handle follows only once the step is made.
[[nodiscard]] int16_t write_in_place(AreaHandle *area, BaseMessageHandle *msg, const WriteArgs &a) {
    LockedChange change(area);
    if (!change.begun()) return -1;
    // The frame as the file holds it now: never write into one that holds
    // no message, or another one (killed since the handle was opened and
    // its frame reused, or damage).
    FrameHeader now{};
    if (!frame_still_holds(area, msg, &now)) return -1;
    if (msg->frame_copy != nullptr && msg->frame_copy->frame_kind != FRAME_IN_USE) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    const std::uint64_t fixed = kHeaderBytes + static_cast<std::uint64_t>(msg->control_bytes);
    const std::uint32_t room =
        now.frame_capacity > fixed ? static_cast<std::uint32_t>(now.frame_capacity - fixed) : 0;
    std::uint32_t total = msg->text_total;
    if (a.total != 0) total = a.total < room ? a.total : room;
    else if (msg->frame_copy != nullptr && total > room) total = room;
    std::uint32_t n = 0;
    if (a.text != nullptr && msg->text_written < total)
        n = a.count < total - msg->text_written ? a.count : total - msg->text_written;

    // Only the message's own entry: after other processes have killed
    // earlier messages the place may belong to another one.
    const std::uint32_t place = msg->msg_number - 1;
    IndexEntry entry{};
    const bool entry_changes = a.header != nullptr && msg->msg_number != 0 &&
                               peek_index_entry(area, place, &entry) && entry.frame_offset == msg->msg_frame;
    if (entry_changes) entry.to_hash = hash_of(*a.header);

    // What the call overwrites, to the journal in one write.
    const std::uint64_t space = std::uint64_t{msg->msg_frame} + kFrameHeaderSize;
    const std::uint64_t text_at = space + fixed + msg->text_written;
    ChangeStep &step = change.step();
    if (a.header != nullptr) step.save_original(kDataFile, static_cast<std::uint32_t>(space), kHeaderBytes);
    if (n != 0 && text_at + n <= kMaxFileOffset) step.save_original(kDataFile, static_cast<std::uint32_t>(text_at), n);
    if (entry_changes && !is_locked(area)) step.save_original(kIndexFile, place * kIndexEntrySize, kIndexEntrySize);

    if (a.header != nullptr) {
        std::uint8_t image[kHeaderBytes];
        encode_message_header(*a.header, image);
        if (write_span(area, space, image, kHeaderBytes) != 0) {
            set_error(LIB_WRITE_FAILED);
            return -1;
        }
    }
    if (n != 0 && write_span(area, text_at, a.text, n) != 0) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    if (entry_changes) {
        if (is_locked(area)) step.note_entry_set(place, entry);
        else if (write_index_entry(area, place, entry) != 0) return -1;
    }
    if (change.finish(LIB_WRITE_FAILED) != 0) return -1;
    // Replaces a held entry, which needs no room: it cannot fail.
    if (entry_changes && is_locked(area)) (void)write_index_entry(area, place, entry);
    msg->text_total = total;
    msg->text_written += n;
    return 0;
}

} // namespace

int16_t write_msg(MessageHandle *handle, std::uint16_t append, const MessageHeader *header,
                  const char *text, std::uint32_t count, std::uint32_t total,
                  std::uint32_t control_count, const char *control) {
    if (check_msg_handle(handle) != 0) return -1;
    auto *msg = reinterpret_cast<BaseMessageHandle *>(handle);
    AreaHandle *area = handle->area;
    // Message parts lie frame_header_size bytes into their frame, and a
    // frame header is 28 bytes: any other size, which only a damaged header
    // holds, would have the parts overwrite the frame header or other frames.
    if (data_of(area)->header.frame_header_size != kFrameHeaderSize) {
        set_error(LIB_BAD_CHAIN);
        return -1;
    }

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
    // A replacement whose message cannot be read is written as a new one.
    bool adds = msg->msg_number == 0 || msg->msg_number > area->msg_count;
    if (!adds && is_locked(area)) {
        std::uint32_t offset = 0;
        FrameHeader *old = replaced_frame(area, msg->msg_number, &offset, nullptr);
        adds = old == nullptr;
        near_free(old);
    }
    if (adds) make_room_in_held_index(area);

    BaseAreaData *d = data_of(area);
    const bool took = !is_locked(area);
    if (took) {
        if (!d->batch.held()) {
            // Opened afresh: the sizes other processes left are seen.
            close_base_files(area);
            std::uint16_t mode = AREA_MODE_EXISTING;
            if (open_base_files(area, &mode) != 0) {
                area->id = 0; // unusable from now on
                return -1;
            }
        }
        if (take_region(area) != 0) return -1;
        // Work from what other processes have published; without it the
        // frames and ids chosen could collide with theirs.
        if (update_base_header(area, 0) != 0) {
            (void)release_region(area); // nothing changed: the batch is empty
            set_error(LIB_FILE_ERROR);
            return -1;
        }
    }
    int16_t result = place_message(area, msg, {header, text, count, total, control_count, control});
    if (took && release_region(area) != 0) result = -1;
    return result;
}

} // namespace tessaly::base
