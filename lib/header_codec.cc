// The stored form of MessageHeader: 238 bytes, little-endian, no padding.
#include "lib/header_codec.h"

#include <cstring>

#include "lib/coding.h"

namespace tessaly {
namespace {

using coding::get_u16;
using coding::get_u32;
using coding::put_u16;
using coding::put_u32;

// Field offsets of the stored form.
constexpr std::size_t kAttributes = 0;
// Each offset is the one before plus that field's stored size: the name here runs from 4 to 39, so
// the next field starts at 40.
constexpr std::size_t kFrom = 4;
constexpr std::size_t kTo = 40;
constexpr std::size_t kSubject = 76;
constexpr std::size_t kOrigin = 148;
constexpr std::size_t kDestination = 156;
constexpr std::size_t kDateWritten = 164;
constexpr std::size_t kDateArrived = 168;
constexpr std::size_t kReserved = 172;
// The two reserved bytes put this 32-bit field at 174, which is no multiple of four, so fields are
// coded one by one instead of copying the struct.
constexpr std::size_t kReplyTo = 174;
constexpr std::size_t kReplies = 178;
constexpr std::size_t kDateText = 218;
// Ties only the last field to the total: 218 + 20 = 238. A shift among the earlier offsets passes
// unnoticed.
static_assert(kDateText + sizeof(MessageHeader::date_text) == MESSAGE_HEADER_SIZE);

void put_address(std::uint8_t *p, const NetAddress &a) {
    put_u16(p, a.zone);
    put_u16(p + 2, a.net);
    put_u16(p + 4, a.node);
    put_u16(p + 6, a.point);
}

NetAddress get_address(const std::uint8_t *p) {
    // The braces fill NetAddress in declaration order, which must match the order put_address
    // stores.
    return NetAddress{get_u16(p), get_u16(p + 2), get_u16(p + 4), get_u16(p + 6)};
}

void put_stamp(std::uint8_t *p, const DateStamp &s) {
    put_u16(p, s.date);
    put_u16(p + 2, s.time);
}

DateStamp get_stamp(const std::uint8_t *p) { return DateStamp{get_u16(p), get_u16(p + 2)}; }

// N comes from the array type, so the whole field is stored, including whatever follows its NUL.
template <std::size_t N> void put_chars(std::uint8_t *p, const char (&field)[N]) {
    std::memcpy(p, field, N);
}

template <std::size_t N> void get_chars(const std::uint8_t *p, char (&field)[N]) {
    std::memcpy(field, p, N);
}

} // namespace

void encode_message_header(const MessageHeader &h, std::uint8_t out[MESSAGE_HEADER_SIZE]) {
    put_u32(out + kAttributes, h.attributes);
    put_chars(out + kFrom, h.from);
    put_chars(out + kTo, h.to);
    put_chars(out + kSubject, h.subject);
    put_address(out + kOrigin, h.origin);
    put_address(out + kDestination, h.destination);
    put_stamp(out + kDateWritten, h.date_written);
    put_stamp(out + kDateArrived, h.date_arrived);
    put_u16(out + kReserved, h.reserved);
    put_u32(out + kReplyTo, h.reply_to);
    // The tenth entry starts at 178 + 36 = 214 and ends right before the date text at 218.
    for (std::size_t i = 0; i < 10; ++i) put_u32(out + kReplies + 4 * i, h.replies[i]);
    put_chars(out + kDateText, h.date_text);
}

// Text fields arrive exactly as stored and may lack a NUL; normalise_message_header supplies it.
void decode_message_header(const std::uint8_t in[MESSAGE_HEADER_SIZE], MessageHeader *h) {
    h->attributes = get_u32(in + kAttributes);
    get_chars(in + kFrom, h->from);
    get_chars(in + kTo, h->to);
    get_chars(in + kSubject, h->subject);
    h->origin = get_address(in + kOrigin);
    h->destination = get_address(in + kDestination);
    h->date_written = get_stamp(in + kDateWritten);
    h->date_arrived = get_stamp(in + kDateArrived);
    h->reserved = get_u16(in + kReserved);
    h->reply_to = get_u32(in + kReplyTo);
    for (std::size_t i = 0; i < 10; ++i) h->replies[i] = get_u32(in + kReplies + 4 * i);
    get_chars(in + kDateText, h->date_text);
}

// Terminators go in first, so the fields are proper strings when their control characters are
// blanked. A field filled to its last byte loses that character. The date text is terminated but
// not blanked.
void normalise_message_header(MessageHeader *h) {
    h->from[sizeof h->from - 1] = '\0';
    h->to[sizeof h->to - 1] = '\0';
    h->subject[sizeof h->subject - 1] = '\0';
    h->date_text[sizeof h->date_text - 1] = '\0';
    blank_control_chars(h->from);
    blank_control_chars(h->to);
    blank_control_chars(h->subject);
}

} // namespace tessaly
