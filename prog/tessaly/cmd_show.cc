// tessaly show AREA NUMBER [--raw]: one message, header to text.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

constexpr std::size_t kTextPiece = 64 * 1024;

// The text as show prints it, converted piece by piece as it is read: CR
// line ends (and CR LF) as LF, NUL bytes dropped, the code page's bytes as
// UTF-8, and a LF after the last line when the text does not end with one.
// A UTF-8 sequence a piece ends inside waits for the next piece.
class TextLines {
public:
    explicit TextLines(Charset cs) : cs_(cs) {}

    std::string add(std::string_view piece) {
        for (char c : piece) {
            const bool after_cr = std::exchange(after_cr_, false);
            if (c == '\0' || (c == '\n' && after_cr)) continue;
            if (c == '\r') {
                c = '\n';
                after_cr_ = true;
            }
            pending_ += c;
        }
        return take(cs_ == Charset::utf8 ? complete_utf8(pending_) : pending_.size());
    }

    std::string finish() {
        std::string out = take(pending_.size());
        if (!out.empty() ? out.back() != '\n' : last_ != '\n' && last_ != '\0') out += '\n';
        return out;
    }

private:
    // The length of bytes without a sequence that its end cuts short.
    static std::size_t complete_utf8(const std::string &bytes) {
        const std::size_t size = bytes.size();
        for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
            const auto b = static_cast<unsigned char>(bytes[size - back]);
            if ((b & 0xC0) == 0x80) continue; // a continuation byte: look further back
            const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return n > back ? size - back : size;
        }
        return size;
    }

    std::string take(std::size_t n) {
        std::string out = to_utf8(std::string_view(pending_).substr(0, n), cs_);
        pending_.erase(0, n);
        if (!out.empty()) last_ = out.back();
        return out;
    }

    Charset cs_;
    bool after_cr_ = false;
    std::string pending_;
    char last_ = '\0'; // the last byte given out, NUL before any
};

// Each piece of the message's text, as TextLines gives it, handed to put in
// turn: the text is never held whole.
template <class Put> void each_text_piece(tessaly::Message &msg, Charset cs, Put put) {
    TextLines lines(cs);
    std::string piece(kTextPiece, '\0');
    for (std::uint32_t offset = 0;;) {
        const std::size_t got = msg.read_text(offset, piece);
        if (got == 0) break;
        put(lines.add(std::string_view(piece).substr(0, got)));
        offset += static_cast<std::uint32_t>(got);
    }
    put(lines.finish());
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

// The keys list --json gives, then the rest of what show prints but the
// text, which is written after them (the last key) as it is read; texts in
// UTF-8.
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
            {"control", control}};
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
    // The header and control information; the text is read in pieces as it is written out.
    tessaly::MessageContents c{msg.header(), msg.control(), {}};
    const Shown m = shown_message(arg, number, c);
    if (json) {
        // The object's last key, "text", written a piece at a time: each
        // piece as a JSON string without its quotes.
        std::string head = shown_json(stdout, show_json(m, number, area.uid(number), c).dump());
        head.pop_back(); // its closing brace
        std::fputs((head + ",\"text\":\"").c_str(), stdout);
        try {
            each_text_piece(msg, m.cs, [](const std::string &piece) {
                const std::string quoted = nlohmann::ordered_json(piece).dump();
                const std::string text = shown_json(stdout, std::string_view(quoted).substr(1, quoted.size() - 2));
                std::fwrite(text.data(), 1, text.size(), stdout);
            });
        } catch (...) {
            std::fputs("\"}\n", stdout); // a whole document still
            throw;
        }
        std::fputs("\"}\n", stdout);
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
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    each_text_piece(msg, m.cs, [](const std::string &piece) {
        const std::string text = shown_text(stdout, piece);
        std::fwrite(text.data(), 1, text.size(), stdout);
    });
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
