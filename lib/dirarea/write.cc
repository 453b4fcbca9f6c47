// Writing a message file: the header, the address lines that carry what the
// header cannot hold (zones and points), the control information as kludge
// lines, and the text.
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

int16_t write_failed() {
    set_error(LIB_WRITE_FAILED);
    return -1;
}

// Writes all of bytes at offset; -1 (lib_error LIB_WRITE_FAILED) when the
// system wrote less.
int put_at(platform::File file, std::uint32_t offset, const void *bytes, std::uint32_t count) {
    if (count == 0 || platform::write_at(file, offset, bytes, count) == static_cast<std::int32_t>(count)) return 0;
    return write_failed();
}

// Writes the block, read no further than count bytes, as kludge lines at
// *offset and moves *offset past them. -1 with lib_error set on a failure.
int write_control(platform::File file, const char *block, std::uint32_t count, std::uint32_t *offset) {
    char *lines = control_info_to_text_bounded(block, count);
    if (lines == nullptr) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    const auto length = static_cast<std::uint32_t>(std::strlen(lines));
    const int written = put_at(file, *offset, lines, length);
    free_control_text(lines);
    if (written != 0) return -1;
    *offset += length;
    return 0;
}

} // namespace

// Every part goes to its own offset in one positioned write, and every write
// and every look at the file's length is checked: a failure is reported and
// never turns a rewrite into an append.
int16_t write_msg(MessageHandle *handle, uint16_t append, const MessageHeader *header,
                  const char *text, uint32_t text_count, uint32_t /*text_total*/,
                  uint32_t control_count, const char *control) {
    if (control_count == 0) control = nullptr;
    if (check_msg_handle(handle) != 0) return -1;
    DirMessageHandle *msg = dir_msg(handle);
    drop_prefix(msg);
    const platform::File file = msg->file;
    // Where the body starts once the header and its address lines are in.
    std::uint32_t offset = kFileHeaderSize + msg->kludge_bytes;

    if (header != nullptr) {
        std::uint8_t raw[kFileHeaderSize];
        encode_file_header(*header, raw);
        if (put_at(file, 0, raw, kFileHeaderSize) != 0) return -1;
        if (append == 0 && msg->control_size == kAllOnes && msg->kludge_bytes == 0) {
            char lines[128];
            const auto length = static_cast<std::uint32_t>(address_lines(*header, lines, sizeof(lines)));
            if (put_at(file, kFileHeaderSize, lines, length) != 0) return -1;
            msg->kludge_bytes = static_cast<std::uint16_t>(length);
            offset = kFileHeaderSize + length;
        }
    }

    if (control != nullptr && write_control(file, control, control_count, &offset) != 0) return -1;
    if (append != 0) {
        const std::int32_t end = platform::seek_file(file, 0, platform::Whence::kEnd);
        if (end < 0) return write_failed();
        offset = static_cast<std::uint32_t>(end);
    }

    // Texts of 65,536 bytes or more are written whole.
    if (text != nullptr) {
        if (static_cast<std::uint64_t>(offset) + text_count > 0x7FFFFFFFu) return write_failed();
        if (put_at(file, offset, text, text_count) != 0) return -1;
    }
    set_error(LIB_OK);
    return 0;
}

} // namespace tessaly::dirarea
