// Between the library's message (MessageHeader, control information, text)
// and a JAM message (fixed header, subfields, text). Where each FTN line
// goes:
//   From / To / Subject        SENDERNAME / RECEIVERNAME / SUBJECT
//   origin, destination        OADDRESS / DADDRESS (INTL, FMPT and TOPT are
//                              taken into them and not kept)
//   MSGID, REPLY, PID          MSGID, REPLYID, PID (and the two CRCs)
//   FLAGS                      attribute bits where the format has one, the
//                              rest in FLAGS
//   TZUTC (four digits)        TZUTCINFO
//   SEEN-BY and PATH lines at  SEENBY2D / PATH2D, one per line; read back
//   the end of the text        at the end of the text in the same order
//   AREA                       dropped: the base is the area
//   any other kludge           FTSKLUDGE, as it stands
#pragma once

#include <cstdint>
#include <string>

#include "lib/jam/records.h"
#include "tessaly/tessaly.h"

namespace tessaly::jam {

// What reading a header gives: the library's header, the control
// information as a block ("\x01NAME value..." then NUL) and the lines the
// subfields add after the stored text.
struct ReadForm {
    MessageHeader header;
    std::string control;
    std::string tail;
    // How many bytes of the text come from the text file before the tail;
    // 0 when the whole text is held in tail (a text stored escaped).
    std::uint32_t file_text;
};

// A text stored with MSG_ESCAPED: "\\" and "\" with two hex digits back
// to the bytes they stand for; any other backslash stays as it is.
std::string unescape_text(const std::string &stored);

void decode_message(const FixedHeader &fixed, const std::uint8_t *subfields, std::uint32_t size, ReadForm *out);

// What writing a message stores: the subfield bytes and the fixed-header
// fields that follow from the message (attribute, dates, CRCs, replies);
// the caller sets the rest. text_kept: how many leading bytes of the text
// go to the text file (the trailing SEEN-BY and PATH lines become
// subfields).
struct WriteForm {
    std::string subfields;
    FixedHeader fixed;
    std::uint32_t to_crc;
    std::uint32_t text_kept;
};

// keep_attribute: the format's bits the library's header cannot say, kept
// from the stored message (0 for a new one). whole_text: the text given is
// the whole text, so its trailing lines may be moved to subfields.
void encode_message(const MessageHeader &header, const char *control, std::uint32_t control_count,
                    const char *text, std::uint32_t text_count, bool whole_text, std::uint32_t keep_attribute,
                    WriteForm *out);

// The library's attribute bits for the format's, and back.
std::uint32_t library_attributes(std::uint32_t jam);
std::uint32_t jam_attributes(std::uint32_t library);

// Seconds since 1970 of a stamp taken as UTC (0 for a stamp that is not a
// date), and back (a zero stamp for 0).
std::uint32_t stamp_seconds(const DateStamp &stamp);
DateStamp seconds_stamp(std::uint32_t seconds);

} // namespace tessaly::jam
