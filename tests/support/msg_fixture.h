// Message files of a directory area written byte by byte from the stored
// layout, independently of the library's own writer.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

struct MsgFile {
    std::string from;      // up to 36 bytes; written as given
    std::string to;
    std::string subject;   // up to 72 bytes
    std::string date_text; // up to 20 bytes
    std::uint16_t origin_point = 0; // the raw word at 164
    std::uint16_t point_check = 0;  // the raw word at 170
    std::uint16_t dest_node = 0;
    std::uint16_t origin_node = 0;
    std::uint16_t origin_net = 0;
    std::uint16_t dest_net = 0;
    std::uint16_t written_date = 0, written_time = 0;
    std::uint16_t arrived_date = 0, arrived_time = 0;
    std::uint16_t reply_to = 0;
    std::uint16_t attributes = 0;
    std::uint16_t next_reply = 0;
    std::string body; // written after the header exactly as given
};

// A stamp's date and time words.
constexpr std::uint16_t dos_date(unsigned year, unsigned month, unsigned day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t dos_time(unsigned hours, unsigned minutes, unsigned seconds) {
    return static_cast<std::uint16_t>((hours << 11) | (minutes << 5) | (seconds / 2));
}

// The 190-byte header followed by the body.
std::string msg_file_bytes(const MsgFile &msg);
void write_msg_file(const std::string &path, const MsgFile &msg);

// A message as other FidoNet programs write it: an AREA: line, INTL, FMPT,
// TOPT and MSGID kludges, CR line ends and a NUL after the text.
MsgFile foreign_echo_message();

} // namespace testing_support
