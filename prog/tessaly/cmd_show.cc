// tessaly show AREA NUMBER [--raw]: one message, header to text.
#include <cstdio>
#include <cstring>
#include <string>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/message_date.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/stored.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

// The text with CR line ends as new lines (a LF after a CR, and NUL bytes,
// dropped), converted to UTF-8.
std::string text_lines(const std::string &text, Charset cs) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\0') continue;
        if (c == '\r') {
            lines += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            lines += c;
        }
    }
    std::string out = to_utf8(lines, cs);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

// One kludge a line, each shown with ^A in front and, on a terminal, its
// controls escaped.
std::string control_lines(const std::string &control, Charset cs) {
    std::string out;
    std::size_t at = 0;
    while ((at = control.find('\x01', at)) != std::string::npos) {
        std::size_t end = control.find('\x01', at + 1);
        std::string field = control.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        out += "  ^A" + shown(stdout, to_utf8(field, cs)) + "\n";
        at = end;
        if (at == std::string::npos) break;
    }
    return out;
}

std::string date_line(const std::optional<DateStamp> &date) {
    std::string iso = stamp_iso(date);
    if (iso.empty()) return "-";
    iso[10] = ' ';
    return iso;
}

int run_show(const std::string &area_text, std::uint32_t number, bool raw) {
    AreaArg arg = parse_area_arg(area_text);
    tessaly::Area area = open_area_to_read(arg);
    tessaly::Message msg = area.open_message(number);
    if (raw) {
        msg.close();
        area.close();
        auto bytes = raw_message(arg, number);
        if (!bytes) {
            std::fprintf(stderr, "tessaly: the stored bytes of message %u cannot be read\n", number);
            return STATUS_FAILED;
        }
        std::fwrite(bytes->data(), 1, bytes->size(), stdout);
        return STATUS_OK;
    }
    tessaly::MessageContents c = msg.read();
    const MessageHeader &h = c.header;
    Charset cs = message_charset(c.control);
    // The dates as a directory message's file holds them, before the
    // library's fallbacks (an empty date text filled with the time of
    // reading); zones and points where a file in the older layout has them.
    NetAddress origin = h.origin, destination = h.destination;
    StoredDates dates{h.date_written, h.date_arrived, {}};
    std::memcpy(dates.date_text, h.date_text, sizeof dates.date_text);
    const bool directory = arg.kind == tessaly::Kind::directory;
    if (directory) {
        if (auto stored = MessageFiles(arg.path).start(number, kStoredHeadLimit)) {
            if (auto in_file = stored_dates(*stored)) dates = *in_file;
            apply_older_layout(*stored, &origin, &destination);
        }
    }
    auto field = [cs](const char *f, std::size_t size) { return shown(stdout, field_utf8(f, size, cs)); };
    std::string out;
    out += "Message:    " + std::to_string(number) + " (uid " + std::to_string(area.uid(number)) + ")\n";
    out += "From:       " + field(h.from, sizeof h.from) + ", " + tessaly::Address(origin).to_string() + "\n";
    out += "To:         " + field(h.to, sizeof h.to) + ", " + tessaly::Address(destination).to_string() + "\n";
    out += "Subject:    " + field(h.subject, sizeof h.subject) + "\n";
    out += "Written:    " + date_line(message_date(dates.written, dates.date_text, directory)) + "\n";
    out += "Arrived:    " + date_line(message_date(dates.arrived, dates.date_text, directory)) + "\n";
    std::string names = attribute_names(h.attributes);
    out += "Attributes: " + (names.empty() ? std::string("-") : names) + "\n";
    if (h.reply_to != 0) out += "Reply to:   " + std::to_string(h.reply_to) + "\n";
    std::string replies;
    for (std::uint32_t r : h.replies)
        if (r != 0) replies += (replies.empty() ? "" : " ") + std::to_string(r);
    if (!replies.empty()) out += "Replies:    " + replies + "\n";
    if (!c.control.empty()) out += "Control:\n" + control_lines(c.control, cs);
    out += "\n" + shown_text(stdout, text_lines(c.text, cs));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return STATUS_OK;
}

} // namespace

void register_show(CLI::App &app) {
    static std::string area;
    static std::uint32_t number = 0;
    static bool raw = false;
    CLI::App *cmd = add_command(app, "show",
                                "Show one message: header fields, addresses as zone:net/node.point, both dates, "
                                "attributes by name, the control lines (kludges) one a line, then the text, in "
                                "UTF-8 from the message's code page (its CHRS or CODEPAGE kludge, CP437 without).",
                                [] { return run_show(area, number, raw); });
    cmd->add_option("AREA", area, "the message area: a directory, or $NAME for an indexed base")->required();
    cmd->add_option("NUMBER", number, "the message number")->required()->check(whole_number(1, 0xFFFFFFFF));
    cmd->add_flag("--raw", raw,
                  "write the message's stored bytes as the store holds them: the whole N.msg file, or the "
                  "frame's contents after its frame header");
}

} // namespace toolkit
