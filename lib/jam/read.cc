// Opening, reading and closing messages of a JAM base. Every length read
// from the files is bounded by the files' sizes before anything is
// allocated or read by it.
#include <cstring>
#include <iterator>
#include <new>

#include "lib/jam/jam_internal.h"

namespace tessaly::jam {
namespace {

// Messages are opened, read and closed here on handles that keep a decoded copy of one stored
// message. Opening refreshes the area, turns the requested number into a real one, loads the index
// record, header and subfields, and builds the read form; the message text stays on disk unless it
// is escaped. Reads then join two sources, the text file and the in-memory tail, into one run of
// offsets. Closing first settles what earlier writes owe, then frees the handle. File reads go
// through a helper that counts a short read as failure and adds position and size in 64 bits, so
// the sum cannot wrap below its limit.
bool read_exact(platform::File f, std::uint64_t at, void *out, std::uint32_t count) {
    return at + count <= 0x7FFFFFFFu &&
           platform::read_at(f, static_cast<std::uint32_t>(at), out, count) == static_cast<std::int32_t>(count);
}

// Numbers given directly, and the current one, pass through unchecked; load_message decides later
// whether they are live. The result 0 means there is no such message, and stepping back from 0
// gives 0 without a search.
std::uint32_t resolve_number(AreaHandle *area, std::uint32_t number) {
    if (number == NUM_CURRENT) return area->current_msg;
    if (number == NUM_NEXT) return live_neighbour(area, area->current_msg, 1);
    if (number == NUM_PREVIOUS) return area->current_msg == 0 ? 0 : live_neighbour(area, area->current_msg, -1);
    return number;
}

// The replies after the first: the format links them one to the next
// (ReplyNext), and the library's header lists up to ten.
void list_replies(AreaHandle *area, MessageHeader *header) {
    std::uint32_t n = header->replies[0];
    for (std::size_t k = 1; n != 0 && k < std::size(header->replies); ++k) {
        FixedHeader h;
        if (!read_live_header(area, n, &h) || h.reply_next == n) return;
        n = h.reply_next;
        // Comparing with the whole list catches longer loops too: with 5 linking to 7 and 7 back
        // to 5, the list stops at 5, 7.
        for (std::size_t j = 0; j < k; ++j)
            if (header->replies[j] == n) return; // a chain that goes round
        header->replies[k] = n;
    }
}

// The two records come from new and the handle from the near heap, so each goes back to its own
// allocator. Either pointer may be null, which lets a half-built handle be freed here as well.
void free_handle(JamMessageHandle *msg) {
    delete msg->stored;
    delete msg->form;
    msg->head.id = 0;
    near_free(msg);
}

} // namespace

bool read_form(AreaHandle *area, const StoredMessage &stored, ReadForm *out) {
    const std::string &s = stored.subfields;
    decode_message(stored.fixed, reinterpret_cast<const std::uint8_t *>(s.data()), static_cast<std::uint32_t>(s.size()),
                   out);
    // This must follow decode_message, since the chain starts from the first reply in the decoded
    // header.
    list_replies(area, &out->header);
    out->file_text = stored.text_length;
    if ((stored.fixed.attribute & kMsgEscaped) == 0) return true;
    // An escaped text is read and decoded at once, into the tail.
    std::string text(stored.text_length, '\0');
    if (!read_exact(area_data(area)->text_file, stored.fixed.offset, text.data(), stored.text_length)) {
        set_error(LIB_FILE_ERROR);
        return false;
    }
    // The decoded text goes in front of the lines already in the tail, which keeps the order of a
    // plain message. With file_text at 0, read_msg then takes everything from memory and never
    // mixes escaped bytes from the file into the result.
    out->tail = unescape_text(text) + out->tail;
    out->file_text = 0;
    return true;
}

bool load_message(AreaHandle *area, std::uint32_t number, StoredMessage *out) {
    JamAreaData *d = area_data(area);
    // Set in advance, this error stands for each failing return below that sets no other.
    set_error(LIB_NOT_FOUND);
    // The lower bound is tested first because the subtraction is unsigned. With a base number of 1
    // and an index count of 3, numbers 1 to 3 give slots 0 to 2, and 4 is refused.
    if (number < d->header.base_msg_num || number - d->header.base_msg_num >= d->index_count) return false;
    out->slot = number - d->header.base_msg_num;
    std::uint8_t bytes[kFixedHeaderSize];
    if (!read_exact(d->index_file, std::uint64_t{out->slot} * kIndexRecordSize, bytes, kIndexRecordSize)) return false;
    decode_index_record(bytes, &out->record);
    const std::uint32_t at = out->record.header_offset;
    if (is_hole(out->record)) return false;
    // A header must say it is this number's: one that names another
    // number (an index record pointing at another message's header) is
    // damage, never read, written or killed as this number's.
    if (at < kBaseHeaderSize || !read_exact(d->header_file, at, bytes, kFixedHeaderSize) ||
        !decode_fixed_header(bytes, &out->fixed) || out->fixed.message_number != number) {
        set_error(LIB_FILE_ERROR);
        return false;
    }
    if ((out->fixed.attribute & kMsgDeleted) != 0) return false;
    // Subfields and text as far as the files hold them: a damaged length
    // reads what is there.
    const std::int64_t header_length = platform::file_length(d->header_file);
    const std::int64_t text_length = platform::file_length(d->text_file);
    if (header_length < 0 || text_length < 0) return false;
    const std::uint64_t sub_at = std::uint64_t{at} + kFixedHeaderSize;
    std::uint64_t sub_size = out->fixed.subfield_len;
    // For example, a header at 1024 has its subfields at 1100; if it claims 5000 bytes in a
    // 2000-byte file, 900 are read.
    if (sub_at + sub_size > static_cast<std::uint64_t>(header_length))
        sub_size = static_cast<std::uint64_t>(header_length) - sub_at;
    out->subfields.resize(sub_size);
    if (!read_exact(d->header_file, sub_at, out->subfields.data(), static_cast<std::uint32_t>(sub_size))) return false;
    std::uint64_t text_end = std::uint64_t{out->fixed.offset} + out->fixed.txt_len;
    if (text_end > static_cast<std::uint64_t>(text_length)) text_end = static_cast<std::uint64_t>(text_length);
    // An offset of 500 with length 300 in a 600-byte file leaves 100 bytes. An offset at or beyond
    // the end of the file leaves 0, not a wrapped difference.
    out->text_length = text_end > out->fixed.offset ? static_cast<std::uint32_t>(text_end - out->fixed.offset) : 0;
    return true;
}

MessageHandle *open_msg(AreaHandle *area, std::uint16_t mode, std::uint32_t number) {
    if (check_area_handle(area) != 0) return nullptr;
    if (refresh(area) != 0) return nullptr;
    // Here 0 stands for a new message, which gets its number only at the first write.
    const std::uint32_t wanted = mode == MODE_CREATE && number == 0 ? 0 : resolve_number(area, number);
    if (mode != MODE_CREATE && wanted == 0) {
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    // Zeroed memory matters: null record pointers, placed at 0 and text_written at 0 are the
    // starting state that writing and free_handle count on.
    auto *msg = static_cast<JamMessageHandle *>(near_alloc_zeroed(sizeof(JamMessageHandle)));
    if (msg == nullptr) {
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    msg->head.area = area;
    msg->mode = mode;
    msg->number = wanted;
    if (wanted != 0) {
        msg->stored = new (std::nothrow) StoredMessage{};
        msg->form = new (std::nothrow) ReadForm{};
        bool found = false;
        try {
            // The null tests come first, so a failed allocation never reaches the loader. The test
            // below then tells that case from a loader failure, whose own error is kept.
            found = msg->stored != nullptr && msg->form != nullptr && load_message(area, wanted, msg->stored) &&
                    read_form(area, *msg->stored, msg->form);
        } catch (const std::bad_alloc &) {
            free_handle(msg);
            set_error(LIB_NO_MEMORY);
            return nullptr;
        }
        if (!found) {
            if (msg->stored == nullptr || msg->form == nullptr) set_error(LIB_NO_MEMORY);
            free_handle(msg);
            return nullptr;
        }
        msg->text_total = msg->stored->text_length;
        // Only a successful open of a stored message moves the current position; a failed step to
        // the next one leaves it where it was.
        area->current_msg = wanted;
    }
    msg->head.id = MESSAGE_ID;
    ++area_data(area)->open_messages;
    return &msg->head;
}

int16_t close_msg(MessageHandle *handle) {
    if (check_msg_handle(handle) != 0) return -1;
    JamMessageHandle *msg = jam_msg(handle);
    // This needs the handle and its area still intact, so it precedes the freeing. Its failure is
    // returned, but the handle is gone either way and must not be closed again.
    const int finished = finish_written(msg);
    --area_data(handle->area)->open_messages;
    free_handle(msg);
    return static_cast<int16_t>(finished);
}

uint32_t get_text_length(MessageHandle *handle) {
    if (check_msg_handle(handle) != 0) return 0;
    const JamMessageHandle *msg = jam_msg(handle);
    if (msg->stored == nullptr) return 0;
    // The tail counts too, so 100 bytes in the file and 40 in the tail give 140, the same total
    // that read_msg serves.
    return msg->form->file_text + static_cast<std::uint32_t>(msg->form->tail.size());
}

uint32_t get_control_length(MessageHandle *handle) {
    if (check_msg_handle(handle) != 0) return 0;
    const JamMessageHandle *msg = jam_msg(handle);
    return msg->form == nullptr ? 0 : static_cast<std::uint32_t>(msg->form->control.size());
}

// The text is the stored text followed by the lines the subfields give
// (seen-by, then path), as a message file holds them.
uint32_t read_msg(MessageHandle *handle, MessageHeader *header, uint32_t offset, uint32_t count, char *text,
                  uint32_t control_count, char *control) {
    if (check_msg_handle(handle) != 0) return kAllOnes;
    JamMessageHandle *msg = jam_msg(handle);
    if (msg->stored == nullptr) {
        set_error(LIB_NOT_FOUND);
        return kAllOnes;
    }
    const ReadForm &form = *msg->form;
    // Header and control text are filled before the text is looked at, so a caller can ask for
    // them alone and gets 0 back.
    if (header != nullptr) *header = form.header;
    if (control != nullptr && control_count != 0) {
        const std::size_t n = form.control.size() < control_count ? form.control.size() : control_count;
        std::memcpy(control, form.control.data(), n);
        // Empty control text leaves an empty string in the buffer. Otherwise no terminator is
        // added, and the caller must go by get_control_length.
        if (n == 0) control[0] = '\0';
    }
    if (text == nullptr || count == 0) return 0;
    const std::uint32_t stored = form.file_text;
    const std::uint64_t total = std::uint64_t{stored} + form.tail.size();
    if (offset >= total) {
        msg->position = offset;
        return 0;
    }
    if (count > total - offset) count = static_cast<std::uint32_t>(total - offset);
    std::uint32_t placed = 0;
    // Take 100 bytes in the file, 40 in the tail, offset 90 and count 100: count is cut to 50, 10
    // bytes come from the file, and the tail gives 40 from its start. At offset 120 the file is
    // skipped and the tail is read from its byte 20.
    if (offset < stored) {
        placed = count < stored - offset ? count : stored - offset;
        if (!read_exact(area_data(handle->area)->text_file, std::uint64_t{msg->stored->fixed.offset} + offset, text,
                        placed)) {
            set_error(LIB_FILE_ERROR);
            return kAllOnes;
        }
    }
    if (placed < count) {
        const std::uint32_t from = offset + placed - stored;
        std::memcpy(text + placed, form.tail.data() + from, count - placed);
        placed = count;
    }
    msg->position = offset + placed;
    return placed;
}

} // namespace tessaly::jam
