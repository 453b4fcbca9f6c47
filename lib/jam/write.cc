// Writing and killing messages of a JAM base. Every change runs under the
// lock byte and in an order that a death at any point leaves readable: the
// modification counter first, then new text and header appended where no
// index record points yet, then the index record (the step that makes the
// change visible, one 8-byte write), then what the replaced or killed
// header says of itself, and the active count last.
#include <cstring>
#include <new>

#include "lib/coding.h"
#include "lib/jam/jam_internal.h"

namespace tessaly::jam {
namespace {

bool is_header_type(std::uint16_t id) {
    return id == kOAddress || id == kDAddress || id == kSenderName || id == kReceiverName || id == kSubject ||
           id == kEnclosedFile;
}

// The format's bits that the library's attributes do not say.
std::uint32_t unmapped_bits(std::uint32_t attribute) {
    return attribute & ~jam_attributes(0xFFFFFFFFu) & ~kMsgDeleted;
}

// Reads the handle's message again after a change, for later reads.
bool reload(JamMessageHandle *msg) {
    AreaHandle *area = msg->head.area;
    try {
        if (!load_message(area, msg->number, msg->stored) || !read_form(area, *msg->stored, msg->form)) return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// True when another message's header, named by its own index record,
// starts inside the fixed part of the header at offset (damage: headers
// that overlap), so that a write into that fixed part would change it.
bool shares_fixed_part(AreaHandle *area, std::uint32_t offset) {
    JamAreaData *d = area_data(area);
    std::uint8_t bytes[2 * kFixedHeaderSize];
    const std::int32_t got = platform::read_at(d->header_file, offset, bytes, sizeof bytes);
    for (std::int32_t p = 1; p + static_cast<std::int32_t>(kFixedHeaderSize) <= got && p < static_cast<std::int32_t>(kFixedHeaderSize); ++p) {
        FixedHeader other;
        if (!decode_fixed_header(bytes + p, &other)) continue;
        const std::uint64_t slot = std::uint64_t{other.message_number} - d->header.base_msg_num;
        std::uint8_t record[kIndexRecordSize];
        IndexRecord r;
        if (other.message_number < d->header.base_msg_num || slot >= d->index_count ||
            platform::read_at(d->index_file, static_cast<std::uint32_t>(slot * kIndexRecordSize), record,
                              kIndexRecordSize) != kIndexRecordSize)
            continue;
        decode_index_record(record, &r);
        if (r.header_offset == offset + static_cast<std::uint32_t>(p)) return true;
    }
    return false;
}

// Whether the fixed part of a stored header may be written in place: not
// when another header overlaps it (lib_error LIB_FILE_ERROR). Asked before
// a change begins to write, so that a refusal leaves the base as it was.
bool may_mark(AreaHandle *area, const StoredMessage &old) {
    if (!shares_fixed_part(area, old.record.header_offset)) return true;
    set_error(LIB_FILE_ERROR);
    return false;
}

// Sets fields of a stored header's fixed part in place (the attribute,
// and the text length unless null), once may_mark allowed it.
bool mark_header(Change *change, AreaHandle *area, const StoredMessage &old, std::uint32_t attribute,
                 const std::uint32_t *text_length) {
    const std::uint32_t at = old.record.header_offset;
    std::uint8_t bytes[4];
    if (text_length != nullptr) {
        coding::put_u32(bytes, *text_length);
        if (!change->write(area_data(area)->header_file, std::uint64_t{at} + kTxtLenAt, bytes, 4)) return false;
    }
    coding::put_u32(bytes, attribute);
    return change->write(area_data(area)->header_file, std::uint64_t{at} + kAttributeAt, bytes, 4);
}

// A header that no longer describes the message: its text now belongs to
// the new header (length 0), and it is deleted.
bool supersede(Change *change, AreaHandle *area, const StoredMessage &old) {
    const std::uint32_t none = 0;
    return mark_header(change, area, old, old.fixed.attribute | kMsgDeleted, &none);
}

// Appends header and subfields at the end of the header file and points
// slot's index record at them.
bool append_header(Change *change, AreaHandle *area, std::uint32_t slot, const FixedHeader &fixed,
                   const std::string &subfields, std::uint32_t to_crc) {
    JamAreaData *d = area_data(area);
    const std::int64_t end = platform::file_length(d->header_file);
    if (end < static_cast<std::int64_t>(kBaseHeaderSize) || end > 0x7FFFFFFF) {
        set_error(LIB_WRITE_FAILED);
        return false;
    }
    std::string bytes(kFixedHeaderSize, '\0');
    encode_fixed_header(fixed, reinterpret_cast<std::uint8_t *>(bytes.data()));
    bytes += subfields;
    std::uint8_t record[kIndexRecordSize];
    encode_index_record({.to_crc = to_crc, .header_offset = static_cast<std::uint32_t>(end)}, record);
    return change->write(d->header_file, static_cast<std::uint64_t>(end), bytes.data(),
                         static_cast<std::uint32_t>(bytes.size())) &&
           change->write(d->index_file, std::uint64_t{slot} * kIndexRecordSize, record, kIndexRecordSize);
}

// The first write of a MODE_CREATE handle: a new message under the next
// number, or the replacement of the message the handle was opened on.
int place_message(JamMessageHandle *msg, const MessageHeader *given, const char *text, std::uint32_t count,
                  std::uint32_t total, const char *control, std::uint32_t control_count) {
    AreaHandle *area = msg->head.area;
    JamAreaData *d = area_data(area);
    Change change(area);
    if (!change.begin()) return -1;
    const bool replacing = msg->number != 0;
    if (replacing && (!load_message(area, msg->number, msg->stored) || !may_mark(area, *msg->stored))) return -1;
    const std::uint32_t slot = replacing ? msg->stored->slot : d->index_count;
    if (!replacing && (d->header.base_msg_num == 0 || std::uint64_t{d->header.base_msg_num} + slot > kHighestNumber)) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    const std::uint32_t piece = count < total ? count : total;
    const std::uint32_t type = replacing ? unmapped_bits(msg->stored->fixed.attribute)
                                         : (area->echo_area != 0 ? kMsgTypeEcho : kMsgTypeNet);
    WriteForm w;
    encode_message(given != nullptr ? *given : MessageHeader{}, control, control_count, text, piece, piece == total,
                   type, &w);
    const std::uint32_t text_length = piece == total ? w.text_kept : total;
    const std::int64_t text_end = platform::file_length(d->text_file);
    if (text_end < 0 || text_end + text_length > 0x7FFFFFFF) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    w.fixed.message_number = d->header.base_msg_num + slot;
    w.fixed.offset = static_cast<std::uint32_t>(text_end);
    w.fixed.txt_len = text_length;
    const std::uint32_t written = piece < text_length ? piece : text_length;
    if (!change.write(d->text_file, static_cast<std::uint64_t>(text_end), text, written) ||
        (written < text_length && !change.extend(d->text_file, w.fixed.offset + text_length)) ||
        !append_header(&change, area, slot, w.fixed, w.subfields, w.to_crc) ||
        (replacing && !supersede(&change, area, *msg->stored)) || change.finish(replacing ? 0 : 1) != 0) {
        return -1;
    }
    msg->number = w.fixed.message_number;
    msg->placed = 1;
    msg->text_written = written;
    msg->text_total = text_length;
    if (msg->stored == nullptr) msg->stored = new (std::nothrow) StoredMessage{};
    if (msg->form == nullptr) msg->form = new (std::nothrow) ReadForm{};
    if (msg->stored == nullptr || msg->form == nullptr || !reload(msg)) {
        delete msg->stored;
        delete msg->form;
        msg->stored = nullptr;
        msg->form = nullptr;
    }
    return 0;
}

// A new header for a message: subfields from the header given, the rest
// of the stored ones kept, appended as a new header.
int rewrite_header(JamMessageHandle *msg, const MessageHeader &given) {
    AreaHandle *area = msg->head.area;
    Change change(area);
    if (!change.begin()) return -1;
    StoredMessage old;
    if (!load_message(area, msg->number, &old) || !may_mark(area, old)) return -1;
    WriteForm w;
    encode_message(given, nullptr, 0, nullptr, 0, false, unmapped_bits(old.fixed.attribute), &w);
    SubfieldReader reader(reinterpret_cast<const std::uint8_t *>(old.subfields.data()),
                          static_cast<std::uint32_t>(old.subfields.size()));
    for (Subfield f; reader.next(&f);) {
        if (is_header_type(f.lo_id)) continue;
        w.subfields.append(reinterpret_cast<const char *>(f.data) - kSubfieldHeadSize, kSubfieldHeadSize + f.length);
    }
    FixedHeader fixed = old.fixed;
    fixed.subfield_len = static_cast<std::uint32_t>(w.subfields.size());
    fixed.attribute = w.fixed.attribute;
    // Dates the caller left as read keep their seconds (a stamp holds
    // them only to two seconds, and from 1980 to 2107).
    const auto same = [](const DateStamp &a, const DateStamp &b) { return a.date == b.date && a.time == b.time; };
    if (!same(given.date_written, seconds_stamp(old.fixed.date_written))) fixed.date_written = w.fixed.date_written;
    if (!same(given.date_arrived, seconds_stamp(old.fixed.date_processed)))
        fixed.date_processed = w.fixed.date_processed;
    fixed.reply_to = w.fixed.reply_to;
    fixed.reply_1st = w.fixed.reply_1st;
    // Always appended, also when it is as long as the old one: the old
    // subfields of a damaged header may reach into the next header, which
    // a write in place would overwrite.
    const bool done = append_header(&change, area, old.slot, fixed, w.subfields, w.to_crc) &&
                      supersede(&change, area, old);
    return done && change.finish(0) == 0 ? 0 : -1;
}

// Text written over the stored text, continuing where the last call ended,
// never past the stored length.
int write_text_in_place(JamMessageHandle *msg, const char *text, std::uint32_t count) {
    // An escaped text would need the bytes escaped in turn: not written.
    if ((msg->stored->fixed.attribute & kMsgEscaped) != 0) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    const std::uint32_t room = msg->text_total > msg->text_written ? msg->text_total - msg->text_written : 0;
    const std::uint32_t n = count < room ? count : room;
    if (n == 0) return 0;
    Change change(msg->head.area);
    if (!change.begin()) return -1;
    StoredMessage now;
    if (!load_message(msg->head.area, msg->number, &now) || now.fixed.offset != msg->stored->fixed.offset) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    if (!change.write(area_data(msg->head.area)->text_file,
                      std::uint64_t{now.fixed.offset} + msg->text_written, text, n) ||
        change.finish(0) != 0)
        return -1;
    msg->text_written += n;
    return 0;
}

} // namespace

int16_t write_msg(MessageHandle *handle, std::uint16_t append, const MessageHeader *header, const char *text,
                  std::uint32_t count, std::uint32_t total, std::uint32_t control_count, const char *control) {
    if (check_msg_handle(handle) != 0) return -1;
    JamMessageHandle *msg = jam_msg(handle);
    if (text == nullptr) count = 0;
    if (control == nullptr) control_count = 0;
    try {
        if (msg->mode == MODE_CREATE && msg->placed == 0)
            return static_cast<int16_t>(place_message(msg, header, text, count, total, control, control_count));
        (void)append;
        if (msg->stored == nullptr) {
            set_error(LIB_FILE_ERROR);
            return -1;
        }
        if (msg->mode != MODE_CREATE && total != 0)
            msg->text_total = total < msg->stored->text_length ? total : msg->stored->text_length;
        if (header != nullptr && rewrite_header(msg, *header) != 0) return -1;
        if (count != 0 && write_text_in_place(msg, text, count) != 0) return -1;
        if (header != nullptr && !reload(msg)) {
            set_error(LIB_FILE_ERROR);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    return 0;
}

int finish_written(JamMessageHandle *msg) {
    if (msg->mode != MODE_READ_WRITE || msg->text_written == 0 || msg->stored == nullptr ||
        msg->text_total >= msg->stored->text_length)
        return 0;
    AreaHandle *area = msg->head.area;
    Change change(area);
    if (!change.begin()) return -1;
    StoredMessage now;
    if (!load_message(area, msg->number, &now) || !may_mark(area, now) ||
        !mark_header(&change, area, now, now.fixed.attribute, &msg->text_total))
        return -1;
    return change.finish(0);
}

// The deleted bit set in place; header, text and index record stay until
// a pack, and the number is never given to another message.
int16_t kill_msg(AreaHandle *area, std::uint32_t number) {
    if (check_area_handle(area) != 0) return -1;
    JamAreaData *d = area_data(area);
    Change change(area);
    if (!change.begin()) return -1;
    StoredMessage old;
    bool found;
    try {
        found = load_message(area, number, &old);
    } catch (const std::bad_alloc &) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    if (!found || !may_mark(area, old) || !mark_header(&change, area, old, old.fixed.attribute | kMsgDeleted, nullptr))
        return -1;
    return static_cast<int16_t>(change.finish(d->header.active_msgs != 0 ? -1 : 0));
}

} // namespace tessaly::jam
