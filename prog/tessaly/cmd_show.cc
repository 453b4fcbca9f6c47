// tessaly show AREA NUMBER [--raw]: one message, header to text.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/message_date.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/report.h"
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

// What show prints beside the header's own fields: the code page, and the
// addresses and dates as a directory message's file holds them, before the
// library's fallbacks (an empty date text filled with the time of
// reading); zones and points where a file in the older layout has them.
struct Shown {
    Charset cs;
    NetAddress origin, destination;
    std::optional<DateStamp> written, arrived;
};

Shown shown_message(const AreaArg &arg, std::uint32_t number, const tessaly::MessageContents &c) {
    const MessageHeader &h = c.header;
    Shown m{message_charset(c.control), h.origin, h.destination, {}, {}};
    StoredDates dates{h.date_written, h.date_arrived, {}};
    std::memcpy(dates.date_text, h.date_text, sizeof dates.date_text);
    const bool directory = arg.kind == tessaly::Kind::directory;
    if (directory) {
        if (auto stored = MessageFiles(arg.path).start(number, kStoredHeadLimit)) {
            if (auto in_file = stored_dates(*stored)) dates = *in_file;
            apply_older_layout(*stored, &m.origin, &m.destination);
        }
    }
    m.written = message_date(dates.written, dates.date_text, directory);
    m.arrived = message_date(dates.arrived, dates.date_text, directory);
    return m;
}

nlohmann::ordered_json json_date(const std::optional<DateStamp> &date) {
    std::string iso = stamp_iso(date);
    return iso.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(iso);
}

// The keys list --json gives, then the rest of what show prints; texts in
// UTF-8, the text's lines ended by LF.
nlohmann::ordered_json show_json(const Shown &m, std::uint32_t number, std::uint32_t uid,
                                 const tessaly::MessageContents &c) {
    const MessageHeader &h = c.header;
    nlohmann::ordered_json replies = nlohmann::ordered_json::array();
    for (std::uint32_t r : h.replies)
        if (r != 0) replies.push_back(r);
    nlohmann::ordered_json control = nlohmann::ordered_json::array();
    for (std::size_t at = c.control.find('\x01'); at != std::string::npos;) {
        std::size_t end = c.control.find('\x01', at + 1);
        control.push_back(to_utf8(c.control.substr(at + 1, end == std::string::npos ? end : end - at - 1), m.cs));
        at = end;
    }
    return {{"number", number},
            {"uid", uid},
            {"from", field_utf8(h.from, sizeof h.from, m.cs)},
            {"to", field_utf8(h.to, sizeof h.to, m.cs)},
            {"subject", field_utf8(h.subject, sizeof h.subject, m.cs)},
            {"date_written", json_date(m.written)},
            {"attributes", h.attributes},
            {"origin", tessaly::Address(m.origin).to_string()},
            {"destination", tessaly::Address(m.destination).to_string()},
            {"date_arrived", json_date(m.arrived)},
            {"attribute_names", attribute_names(h.attributes)},
            {"reply_to", h.reply_to},
            {"replies", replies},
            {"control", control},
            {"text", text_lines(c.text, m.cs)}};
}

int run_show(const std::string &area_text, std::uint32_t number, bool raw, bool json) {
    AreaArg arg = parse_area_arg(area_text);
    tessaly::Area area = open_area_to_read(arg);
    lib_error = LIB_OK;
    tessaly::Message msg = area.try_open_message(number);
    if (!msg && (lib_error == LIB_NOT_FOUND || number > area.highest())) {
        report().error({area_text, number}, area_text + " has no message " + std::to_string(number) +
                                                " (it holds " + std::to_string(area.count()) + ", numbered up to " +
                                                std::to_string(area.highest()) + ")");
        return STATUS_FAILED;
    }
    if (!msg) tessaly::fail("opening message " + std::to_string(number) + " of " + area_text);
    if (raw) {
        msg.close();
        area.close();
        errno = 0;
        auto bytes = raw_message(arg, number);
        if (!bytes) {
            report().error({area_text, number},
                           "the stored bytes of message " + std::to_string(number) + " of " + area_text +
                               " cannot be read" + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
            return STATUS_FAILED;
        }
        std::fwrite(bytes->data(), 1, bytes->size(), stdout);
        return STATUS_OK;
    }
    tessaly::MessageContents c = msg.read();
    const Shown m = shown_message(arg, number, c);
    if (json) {
        std::printf("%s\n", shown_json(stdout, show_json(m, number, area.uid(number), c).dump()).c_str());
        return STATUS_OK;
    }
    const MessageHeader &h = c.header;
    auto field = [&m](const char *f, std::size_t size) { return shown(stdout, field_utf8(f, size, m.cs)); };
    std::string out;
    out += "Message:    " + std::to_string(number) + " (uid " + std::to_string(area.uid(number)) + ")\n";
    out += "From:       " + field(h.from, sizeof h.from) + ", " + tessaly::Address(m.origin).to_string() + "\n";
    out += "To:         " + field(h.to, sizeof h.to) + ", " + tessaly::Address(m.destination).to_string() + "\n";
    out += "Subject:    " + field(h.subject, sizeof h.subject) + "\n";
    out += "Written:    " + date_line(m.written) + "\n";
    out += "Arrived:    " + date_line(m.arrived) + "\n";
    std::string names = attribute_names(h.attributes);
    out += "Attributes: " + (names.empty() ? std::string("-") : names) + "\n";
    if (h.reply_to != 0) out += "Reply to:   " + std::to_string(h.reply_to) + "\n";
    std::string replies;
    for (std::uint32_t r : h.replies)
        if (r != 0) replies += (replies.empty() ? "" : " ") + std::to_string(r);
    if (!replies.empty()) out += "Replies:    " + replies + "\n";
    if (!c.control.empty()) out += "Control:\n" + control_lines(c.control, m.cs);
    out += "\n" + shown_text(stdout, text_lines(c.text, m.cs));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return STATUS_OK;
}

} // namespace

void register_show(CLI::App &app) {
    static std::string area;
    static std::uint32_t number = 0;
    static bool raw = false, json = false;
    CLI::App *cmd = add_command(app, "show",
                                "Show one message: header fields, addresses as zone:net/node.point, both dates, "
                                "attributes by name, the control lines (kludges) one a line, then the text, in "
                                "UTF-8 from the message's code page (its CHRS or CODEPAGE kludge, CP437 without).",
                                [] { return run_show(area, number, raw, json); });
    cmd->add_option("AREA", area, "the message area: a directory, $NAME for an indexed base or NAME.jhr for a JAM base")->required();
    cmd->add_option("NUMBER", number, "the message number")->required()->check(whole_number(1, 0xFFFFFFFF));
    cmd->add_flag("--raw", raw,
                  "write the message's stored bytes as the store holds them: the whole N.msg file, the "
                  "frame's contents after its frame header, or a JAM message's header with its subfields");
    cmd->add_flag("--json", json,
                  "print one JSON object instead, with the keys of list --json (number, uid, from, to, subject, "
                  "date_written, attributes), then origin and destination (zone:net/node.point), date_arrived "
                  "(as date_written), attribute_names, reply_to (0 for none), replies (an array of numbers), "
                  "control (an array of the kludge lines without their ^A) and text (LF line ends); texts in "
                  "UTF-8")
        ->excludes("--raw");
}

} // namespace toolkit
