// tessaly list AREA [--json]: one line (or JSON object) per message.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/message_date.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

struct Row {
    std::uint32_t number, uid;
    std::string written, from, to, subject;
    std::uint32_t text_length, control_length, attributes;
};

// Characters (not bytes) of a UTF-8 string.
std::size_t width(const std::string &s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string pad(const std::string &s, std::size_t w) { return s + std::string(w > width(s) ? w - width(s) : 0, ' '); }

// The names and subjects as they are shown (escaped on a terminal), so
// that the columns are measured on what is printed.
void print_table(std::vector<Row> &rows) {
    std::size_t wf = 4, wt = 2, ws = 7;
    for (Row &r : rows) {
        for (std::string *field : {&r.from, &r.to, &r.subject}) *field = shown(stdout, *field);
        wf = std::max(wf, width(r.from));
        wt = std::max(wt, width(r.to));
        ws = std::max(ws, width(r.subject));
    }
    auto line = [&](const char *number, const char *uid, const std::string &written, const std::string &from,
                    const std::string &to, const std::string &subject, const char *length,
                    const std::string &attributes) {
        char head[64];
        std::snprintf(head, sizeof head, "%6s %10s %-19s", number, uid, written.c_str());
        std::string text = std::string(head) + "  " + pad(from, wf) + "  " + pad(to, wt) + "  " + pad(subject, ws) +
                           " " + std::string(7 - std::min<std::size_t>(7, std::strlen(length)), ' ') + length + "  " +
                           attributes;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::printf("%s\n", text.c_str());
    };
    line("#", "UID", "Written", "From", "To", "Subject", "Length", "Attributes");
    for (const Row &r : rows)
        line(std::to_string(r.number).c_str(), std::to_string(r.uid).c_str(), r.written.empty() ? "-" : r.written,
             r.from, r.to, r.subject, std::to_string(r.text_length).c_str(), attribute_names(r.attributes));
}

// One object per line, written as it is made: the array of a large area
// is never held whole.
void print_json(const std::vector<Row> &rows) {
    std::fputs("[", stdout);
    const char *separator = "\n";
    for (const Row &r : rows) {
        nlohmann::ordered_json date = r.written.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.written);
        nlohmann::ordered_json object = {{"number", r.number},
                                         {"uid", r.uid},
                                         {"from", r.from},
                                         {"to", r.to},
                                         {"subject", r.subject},
                                         {"date_written", date},
                                         {"attributes", r.attributes},
                                         {"text_length", r.text_length},
                                         {"control_length", r.control_length}};
        std::printf("%s  %s", separator, shown_json(stdout, object.dump()).c_str());
        separator = ",\n";
    }
    std::fputs(rows.empty() ? "]\n" : "\n]\n", stdout);
}

int run_list(const std::string &area_text, bool json) {
    const AreaArg arg = parse_area_arg(area_text);
    tessaly::Area area = open_area_to_read(arg);
    WrittenDates dates(arg);
    std::vector<Row> rows;
    rows.reserve(area.count());
    Progress progress("Reading", area.highest());
    int status = STATUS_OK;
    for (auto it = area.messages().begin(); it != std::default_sentinel; ++it) {
        progress.update(it.number());
        tessaly::Message &m = *it;
        try {
            const MessageHeader &h = m.header();
            Charset cs = message_charset(m.control());
            rows.push_back({it.number(), area.uid(it.number()), stamp_iso(dates.of(it.number(), h)),
                            field_utf8(h.from, sizeof h.from, cs), field_utf8(h.to, sizeof h.to, cs),
                            field_utf8(h.subject, sizeof h.subject, cs), m.text_length(), m.control_length(),
                            h.attributes});
        } catch (const tessaly::Error &e) {
            print_line(stderr, "tessaly: message " + std::to_string(it.number()) + ": " + e.what());
            status = STATUS_FAILED;
        }
    }
    if (json)
        print_json(rows);
    else
        print_table(rows);
    return status;
}

} // namespace

void register_list(CLI::App &app) {
    static std::string area;
    static bool json = false;
    CLI::App *cmd = add_command(app, "list", "List the messages of an area, one line each: number, unique id, "
                                "date written, from, to, subject, text length and attributes.",
                                [] { return run_list(area, json); });
    cmd->add_option("AREA", area, "the message area: a directory, $NAME for an indexed base or NAME.jhr for a JAM base")->required();
    cmd->add_flag("--json", json,
                  "print one JSON array of objects with the keys number, uid, from, to, subject, "
                  "date_written (YYYY-MM-DDTHH:MM:SS as stored, or null when it cannot be read), attributes, "
                  "text_length and control_length; texts in UTF-8");
}

} // namespace toolkit
