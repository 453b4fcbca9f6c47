/*
 * Builds a message file in memory as a zero-filled 190-byte header with fields set at fixed
 * offsets, then appends the body and writes the result out. The sample message goes through the
 * same structure.
 */
#include "support/msg_fixture.h"

#include "support/temp_dir.h"

namespace testing_support {
namespace {

// Replaces as many bytes as it inserts, so later offsets never shift; a text that fills its field
// gets no closing zero.
void put_text(std::string &out, std::size_t at, const std::string &text, std::size_t size) {
    out.replace(at, text.size() < size ? text.size() : size, text.substr(0, size));
}

void put_word(std::string &out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}

} // namespace

std::string msg_file_bytes(const MsgFile &m) {
    std::string out(190, '\0');
    put_text(out, 0, m.from, 36);
    put_text(out, 36, m.to, 36);
    put_text(out, 72, m.subject, 72);
    put_text(out, 144, m.date_text, 20);
    put_word(out, 164, m.origin_point);
    put_word(out, 166, m.dest_node);
    put_word(out, 168, m.origin_node);
    put_word(out, 170, m.point_check);
    put_word(out, 172, m.origin_net);
    put_word(out, 174, m.dest_net);
    // Words are stored low byte first: 5 March 1991 gives 11 * 512 + 3 * 32 + 5 = 5733, or 0x1665,
    // stored as 65 16.
    put_word(out, 176, m.written_date);
    put_word(out, 178, m.written_time);
    put_word(out, 180, m.arrived_date);
    put_word(out, 182, m.arrived_time);
    put_word(out, 184, m.reply_to);
    put_word(out, 186, m.attributes);
    put_word(out, 188, m.next_reply);
    return out + m.body;
}

void write_msg_file(const std::string &path, const MsgFile &msg) {
    write_file(path, msg_file_bytes(msg));
}

MsgFile foreign_echo_message() {
    MsgFile m;
    m.from = "Ada Quill";
    m.to = "All";
    m.subject = "Re: point setup";
    m.date_text = "05 Mar 91  14:07:30";
    // The header carries net and node only; zones and points stand in the INTL, FMPT and TOPT
    // lines of the body.
    m.origin_net = 123;
    m.origin_node = 4;
    m.dest_net = 280;
    m.dest_node = 1;
    m.written_date = dos_date(1991, 3, 5);
    m.written_time = dos_time(14, 7, 30);
    m.arrived_date = dos_date(1991, 3, 6);
    m.arrived_time = dos_time(9, 0, 0);
    m.attributes = 0x0100;
    // The literal is split before FMPT because F is a hex digit and would be read into the \x01
    // escape. The last NUL is added as a string of its own, since a literal's end is not copied.
    m.body = std::string("AREA:NET_CHAT\r") +
             "\x01INTL 2:280/1 3:123/4\r"
             "\x01" "FMPT 7\r"
             "\x01TOPT 9\r"
             "\x01MSGID: 3:123/4.7 1a2b3c4d\r"
             "Hello there.\rSecond line.\r" + std::string(1, '\0');
    return m;
}

} // namespace testing_support
