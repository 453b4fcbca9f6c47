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

bool seek_to(platform::File file, std::uint32_t offset) {
    return platform::seek_file(file, static_cast<std::int32_t>(offset), platform::Whence::kStart) >= 0;
}

// Writes the block, read no further than count bytes, as kludge lines at
// the current position. Failures write nothing and are not reported.
void write_control(platform::File file, const char *block, std::uint32_t count) {
    char *lines = control_info_to_text_bounded(block, count);
    if (lines == nullptr) return;
    const std::size_t length = std::strlen(lines);
    for (std::size_t done = 0; done < length;) {
        const auto piece = static_cast<std::uint16_t>(length - done < 0xFFFF ? length - done : 0xFFFF);
        if (platform::write_file(file, lines + done, piece) != piece) break;
        done += piece;
    }
    free_control_text(lines);
}

} // namespace

int16_t write_msg(MessageHandle *handle, uint16_t append, const MessageHeader *header,
                  const char *text, uint32_t text_count, uint32_t /*text_total*/,
                  uint32_t control_count, const char *control) {
    if (control_count == 0) control = nullptr;
    if (check_msg_handle(handle) != 0) return -1;
    DirMessageHandle *msg = dir_msg(handle);
    drop_prefix(msg);
    const platform::File file = msg->file;
    seek_to(file, 0);

    if (header != nullptr) {
        std::uint8_t raw[kFileHeaderSize];
        encode_file_header(*header, raw);
        if (platform::write_file(file, raw, kFileHeaderSize) != static_cast<std::int32_t>(kFileHeaderSize)) {
            set_error(LIB_WRITE_FAILED);
            return -1;
        }
        if (append == 0 && msg->control_size == kAllOnes && msg->kludge_bytes == 0) {
            char lines[128];
            const std::size_t length = address_lines(*header, lines, sizeof(lines));
            const std::int32_t written =
                length == 0 ? 0 : platform::write_file(file, lines, static_cast<std::uint16_t>(length));
            msg->kludge_bytes = static_cast<std::uint16_t>(written > 0 ? written : 0);
        } else if (msg->kludge_bytes != 0) {
            seek_to(file, kFileHeaderSize + msg->kludge_bytes);
        }
    } else if (append == 0 || control != nullptr) {
        seek_to(file, kFileHeaderSize + msg->kludge_bytes);
    }

    if (control != nullptr) write_control(file, control, control_count);
    if (append != 0) platform::seek_file(file, 0, platform::Whence::kEnd);

    // Texts of 65,536 bytes or more are written whole, in pieces.
    if (text != nullptr) {
        for (std::uint32_t done = 0; done < text_count;) {
            const auto piece = static_cast<std::uint16_t>(
                text_count - done < 0xFFFF ? text_count - done : 0xFFFF);
            if (platform::write_file(file, text + done, piece) != piece) {
                set_error(LIB_WRITE_FAILED);
                return -1;
            }
            done += piece;
        }
    }
    set_error(LIB_OK);
    return 0;
}

} // namespace tessaly::dirarea
