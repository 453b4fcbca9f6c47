// Writing a message file: the header, the address lines that carry what the
// header cannot hold (zones and points), the control information as kludge
// lines, and the text; a new message under the next free number goes to a
// temporary file first, placed under its number by its first write.
#include <cstdio>
#include <cstring>

#include "lib/control_internal.h"
#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {
namespace {

// INTL when either zone is not the default one, FMPT and TOPT for points.
// Returns the length of the lines put into out.
std::size_t address_lines(const MessageHeader &header, char *out, std::size_t size) {
    const unsigned zone = setup().default_zone;
    const NetAddress &o = header.origin;
    const NetAddress &d = header.destination;
    std::size_t n = 0;
    if (d.zone != zone || o.zone != zone) {
        n += static_cast<std::size_t>(std::snprintf(out + n, size - n, "\x01INTL %u:%u/%u %u:%u/%u\r",
                                                    d.zone, d.net, d.node, o.zone, o.net, o.node));
    }
    if (o.point != 0) {
        n += static_cast<std::size_t>(std::snprintf(out + n, size - n, "\x01" "FMPT %u\r", o.point));
    }
    if (d.point != 0) {
        n += static_cast<std::size_t>(std::snprintf(out + n, size - n, "\x01TOPT %u\r", d.point));
    }
    return n;
}

// Bytes that go to the file one after another from start, written with one
// call.
class Run {
public:
    explicit Run(std::uint32_t start) : start_(start) {}
    void add(const void *bytes, std::uint32_t count) {
        pieces_[count_++] = platform::Piece{bytes, count};
        length_ += count;
    }
    std::uint32_t end() const { return static_cast<std::uint32_t>(start_ + length_); }
    // False when the system wrote less, or the run would end past what a
    // 32-bit position reaches.
    bool write(platform::File file) const {
        if (start_ + length_ > 0x7FFFFFFFu) return false;
        return length_ == 0 ||
               platform::write_pieces_at(file, start_, pieces_, count_) == static_cast<std::int32_t>(length_);
    }

private:
    std::uint32_t start_;
    platform::Piece pieces_[4];
    int count_ = 0;
    std::uint64_t length_ = 0;
};

int16_t write_failed() {
    set_error(LIB_WRITE_FAILED);
    return -1;
}

// The next free number: above the highest, never 1 in an echo area (message
// 1 there holds the high-water mark), and not a name another program has
// made since the listing in any case of its name: the directory is then
// read again once, and numbers still taken are stepped over. Taken at once,
// so that the area's next creation goes above it, and left taken when the
// message is never placed: a number that cannot be placed does not block
// later ones. 0 (lib_error set) when none is left.
std::uint32_t take_next_number(AreaHandle *area) {
    bool rescanned = false;
    for (;;) {
        if (area->highest_msg >= kHighestNumber) {
            set_error(LIB_NOT_FOUND);
            return 0;
        }
        std::uint32_t number = area->highest_msg + 1;
        if (area->echo_area != 0 && number == 1) number = 2;
        char name[kMessageNameSize];
        message_name(number, name);
        if (!platform::entry_in(area_data(area)->directory, name)) {
            area->highest_msg = number;
            return number;
        }
        if (!rescanned) {
            rescanned = true;
            if (scan_directory(area) != 0) return 0;
        }
        if (number > area->highest_msg) area->highest_msg = number;
    }
}

// Gives msg's temporary file its number's name, exclusively: never over an
// existing file, in any case of its name. A number another program has
// taken since the open goes to it (it stays in the list, now naming that
// program's message), and the message takes the next free one, becoming
// current when its first number was. 0 or -1 (lib_error set), the file
// unplaced.
int place_unplaced(DirMessageHandle *msg) {
    AreaHandle *area = msg->head.area;
    for (;;) {
        // The number is listed since the open unless it changed or a reading
        // of the directory dropped it: only a new entry needs room.
        if (!has_number(area, msg->number) && make_room_for_one_more(area) != 0) return -1;
        char name[kMessageNameSize];
        message_name(msg->number, name);
        bool exists = false;
        if (platform::place_new_in(area_data(area)->directory, msg->file, msg->temporary, name, &exists) == 0) break;
        if (!exists) return write_failed();
        const std::uint32_t taken = msg->number;
        msg->listed = 0;
        msg->number = take_next_number(area);
        if (msg->number == 0) return -1;
        if (area->current_msg == taken) area->current_msg = msg->number;
    }
    msg->unplaced = 0;
    // Listed already, unless its number changed or a reading of the
    // directory since dropped it.
    insert_number(area, static_cast<std::uint16_t>(msg->number));
    return 0;
}

} // namespace

std::uint32_t create_unplaced(AreaHandle *area, DirMessageHandle *msg) {
    msg->file = platform::kNoFile;
    if (make_room_for_one_more(area) != 0) return 0;
    const std::uint32_t number = take_next_number(area);
    if (number == 0) return 0;
    msg->file = platform::create_temporary_in(area_data(area)->directory, msg->temporary);
    if (msg->file == platform::kNoFile) {
        msg->temporary[0] = '\0';
        set_error(LIB_FILE_ERROR);
        return 0;
    }
    msg->number = number;
    msg->listed = 1;
    msg->unplaced = 1;
    return number;
}

void drop_unplaced(DirMessageHandle *msg) {
    if (msg->unplaced == 0) return;
    msg->unplaced = 0;
    AreaHandle *area = msg->head.area;
    // One that cannot go now is removed as a dead process's temporary later;
    // one without a name went with its closing.
    if (msg->temporary[0] != '\0') (void)platform::delete_in(area_data(area)->directory, msg->temporary);
    // Its number leaves the list: no file holds it.
    const std::uint16_t at = find_number(area, msg->number);
    if (msg->listed != 0 && at < area->msg_count && area_data(area)->numbers[at] == msg->number)
        remove_number_at(area, at);
}

// The header, its address lines, the control lines and the text go out in
// one positioned write (an appended text in a second one at the end of the
// file); no seek is made, and every write is checked: a failure is reported
// and never turns a rewrite into an append.
int16_t write_msg(MessageHandle *handle, uint16_t append, const MessageHeader *header,
                  const char *text, uint32_t text_count, uint32_t /*text_total*/,
                  uint32_t control_count, const char *control) {
    if (control_count == 0) control = nullptr;
    if (check_msg_handle(handle) != 0) return -1;
    DirMessageHandle *msg = dir_msg(handle);
    drop_prefix(msg);
    drop_opened_ahead(handle->area);
    const platform::File file = msg->file;

    std::uint8_t raw[kFileHeaderSize];
    char address[128];
    std::uint32_t address_length = 0;
    if (header != nullptr) {
        encode_file_header(*header, raw);
        if (append == 0 && msg->control_size == kAllOnes && msg->kludge_bytes == 0)
            address_length = static_cast<std::uint32_t>(address_lines(*header, address, sizeof(address)));
    }
    // The body starts behind the header and its address lines.
    Run run(header != nullptr ? 0 : kFileHeaderSize + msg->kludge_bytes);
    if (header != nullptr) {
        run.add(raw, kFileHeaderSize);
        if (address_length != 0) {
            run.add(address, address_length);
        } else if (msg->kludge_bytes != 0) {
            // Address lines an earlier call wrote stay in place: the header
            // goes alone, the body after them.
            if (!run.write(file)) return write_failed();
            run = Run(kFileHeaderSize + msg->kludge_bytes);
        }
    }
    char *lines = nullptr;
    if (control != nullptr) {
        lines = control_info_to_text_bounded(control, control_count);
        if (lines == nullptr) {
            set_error(LIB_NO_MEMORY);
            return -1;
        }
        run.add(lines, static_cast<std::uint32_t>(std::strlen(lines)));
    }
    // Texts of 65,536 bytes or more are written whole.
    if (text != nullptr && append == 0) run.add(text, text_count);
    const bool written = run.write(file);
    free_control_text(lines);
    if (!written) return write_failed();
    if (address_length != 0) msg->kludge_bytes = static_cast<std::uint16_t>(address_length);

    if (text != nullptr && append != 0) {
        const std::int32_t end = platform::file_length(file);
        if (end < 0) return write_failed();
        Run tail(static_cast<std::uint32_t>(end));
        tail.add(text, text_count);
        if (!tail.write(file)) return write_failed();
    }
    // A new message appears under its number only with what its first
    // write stored: a failed or killed write leaves no empty N.msg.
    if (msg->unplaced != 0 && place_unplaced(msg) != 0) return -1;
    set_error(LIB_OK);
    return 0;
}

} // namespace tessaly::dirarea
