// The 190-byte header of a message file, little-endian, and its conversion
// to and from the library's MessageHeader.
//
//   0  from (36)        144 date text (20)     172 origin net
//  36  to (36)          164 origin point       174 destination net
//  72  subject (72)     166 destination node   176 date written (4)
//                       168 origin node        180 date arrived (4)
//                       170 ~origin point      184 reply to, 186 attributes,
//                                              188 next reply
#include <cstdio>
#include <cstring>

#include "lib/coding.h"
#include "lib/dates.h"
#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"
#include "lib/header_codec.h"

namespace tessaly::dirarea {
namespace {

namespace at {
constexpr std::size_t kFrom = 0;
constexpr std::size_t kTo = 36;
constexpr std::size_t kSubject = 72;
constexpr std::size_t kDateText = 144;
constexpr std::size_t kOriginPoint = 164;
constexpr std::size_t kDestNode = 166;
constexpr std::size_t kOriginNode = 168;
constexpr std::size_t kPointCheck = 170;
constexpr std::size_t kOriginNet = 172;
constexpr std::size_t kDestNet = 174;
constexpr std::size_t kDateWritten = 176;
constexpr std::size_t kDateArrived = 180;
constexpr std::size_t kReplyTo = 184;
constexpr std::size_t kAttributes = 186;
constexpr std::size_t kNextReply = 188;
} // namespace at

// Copies at most size - 1 bytes of a string field; the rest of out stays zero.
void copy_field(char *out, const void *in, std::size_t size) {
    const auto *bytes = static_cast<const char *>(in);
    std::size_t n = 0;
    while (n + 1 < size && bytes[n] != '\0') ++n;
    std::memcpy(out, bytes, n);
}

DateStamp get_stamp(const std::uint8_t *p) {
    return DateStamp{coding::get_u16(p), coding::get_u16(p + 2)};
}

void put_stamp(std::uint8_t *p, const DateStamp &stamp) {
    coding::put_u16(p, stamp.date);
    coding::put_u16(p + 2, stamp.time);
}

} // namespace

void decode_file_header(const std::uint8_t in[kFileHeaderSize], MessageHeader *header) {
    std::memset(header, 0, sizeof(*header));
    copy_field(header->from, in + at::kFrom, sizeof(header->from));
    copy_field(header->to, in + at::kTo, sizeof(header->to));
    copy_field(header->subject, in + at::kSubject, sizeof(header->subject));
    copy_field(header->date_text, in + at::kDateText, sizeof(header->date_text));

    const std::uint16_t zone = setup().default_zone;
    header->origin = NetAddress{zone, coding::get_u16(in + at::kOriginNet),
                                coding::get_u16(in + at::kOriginNode), 0};
    header->destination = NetAddress{zone, coding::get_u16(in + at::kDestNet),
                                     coding::get_u16(in + at::kDestNode), 0};
    const std::uint16_t point = coding::get_u16(in + at::kOriginPoint);
    if (point != 0 && coding::get_u16(in + at::kPointCheck) == static_cast<std::uint16_t>(~point)) {
        header->origin.point = point;
    }

    // Both stamps fall back to the date text; an empty text is filled with
    // the current time by the first of them, and the header keeps that text.
    const DateStamp written = get_stamp(in + at::kDateWritten);
    const DateStamp arrived = get_stamp(in + at::kDateArrived);
    resolve_stamp(&header->date_written, &written, header->date_text);
    resolve_stamp(&header->date_arrived, &arrived, header->date_text);

    header->reply_to = coding::get_u16(in + at::kReplyTo);
    header->replies[0] = coding::get_u16(in + at::kNextReply);
    header->attributes = coding::get_u16(in + at::kAttributes);
    normalise_message_header(header);
}

void encode_file_header(const MessageHeader &header, std::uint8_t out[kFileHeaderSize]) {
    std::memset(out, 0, kFileHeaderSize);
    copy_field(reinterpret_cast<char *>(out + at::kFrom), header.from, 36);
    copy_field(reinterpret_cast<char *>(out + at::kTo), header.to, 36);
    copy_field(reinterpret_cast<char *>(out + at::kSubject), header.subject, 72);
    if (header.date_text[0] != '\0') {
        copy_field(reinterpret_cast<char *>(out + at::kDateText), header.date_text, 20);
    } else {
        char text[20];
        form_date_text(header.date_written, text);
        copy_field(reinterpret_cast<char *>(out + at::kDateText), text, 20);
    }

    coding::put_u16(out + at::kOriginNet, header.origin.net);
    coding::put_u16(out + at::kOriginNode, header.origin.node);
    coding::put_u16(out + at::kDestNet, header.destination.net);
    coding::put_u16(out + at::kDestNode, header.destination.node);
    put_stamp(out + at::kDateWritten, header.date_written);
    put_stamp(out + at::kDateArrived, header.date_arrived);
    coding::put_u16(out + at::kReplyTo, static_cast<std::uint16_t>(header.reply_to));
    coding::put_u16(out + at::kAttributes, static_cast<std::uint16_t>(header.attributes));
    coding::put_u16(out + at::kNextReply, static_cast<std::uint16_t>(header.replies[0]));
    if (header.origin.point != 0) {
        coding::put_u16(out + at::kOriginPoint, header.origin.point);
        coding::put_u16(out + at::kPointCheck, static_cast<std::uint16_t>(~header.origin.point));
    }
}

} // namespace tessaly::dirarea
