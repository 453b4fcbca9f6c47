// tessaly list AREA [--json]: one line (or JSON object) per message, each
// written as its message is read, so that memory stays the same whatever
// the size of the area.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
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

struct Names {
    std::string from, to, subject;
};

struct Row {
    std::uint32_t number, uid;
    std::string written;
    Names names;
    std::uint32_t text_length, control_length, attributes;
};

bool is_ascii(const char *field, std::size_t size) {
    for (std::size_t i = 0; i < size && field[i] != '\0'; ++i)
        if (static_cast<unsigned char>(field[i]) >= 0x80) return false;
    return true;
}

// The names and subject in UTF-8 from the message's code page. Fields of
// ASCII alone read the same in every code page: the control information,
// which names it, is then not read.
Names names_of(tessaly::Message &m) {
    const MessageHeader &h = m.header();
    const bool ascii = is_ascii(h.from, sizeof h.from) && is_ascii(h.to, sizeof h.to) &&
                       is_ascii(h.subject, sizeof h.subject);
    Charset cs = ascii ? Charset::cp437 : message_charset(m.control());
    return {field_utf8(h.from, sizeof h.from, cs), field_utf8(h.to, sizeof h.to, cs),
            field_utf8(h.subject, sizeof h.subject, cs)};
}

// The same as they are shown (escaped on a terminal), so that the columns
// are measured on what is printed.
Names shown_names(Names names) {
    for (std::string *field : {&names.from, &names.to, &names.subject}) *field = shown(stdout, *field);
    return names;
}

Row read_row(tessaly::Area &area, WrittenDates &dates, std::uint32_t n, tessaly::Message &m) {
    const MessageHeader &h = m.header();
    return {n, area.uid(n), stamp_iso(dates.of(n, h)), names_of(m), m.text_length(), m.control_length(),
            h.attributes};
}

// A message that cannot be read, said on standard error.
struct SayFailure {
    int &status;
    void operator()(std::uint32_t n, const tessaly::Error &e) const {
        std::fflush(stdout); // whole lines of the listing before the error
        print_line(stderr, "tessaly: message " + std::to_string(n) + ": " + e.what());
        status = STATUS_FAILED;
    }
};

// The messages numbered first and up, each handed to use(n, message) in
// turn. A number the area says it does not hold is passed over; one it
// cannot open for another reason (a damaged chain, a file that cannot be
// read) and one use() cannot read go to failed(n, error). The walk ends
// early when standard output can take nothing more.
template <class Use, class Failed>
void walk_from(tessaly::Area &area, std::uint32_t first, const char *what, Use use, Failed failed) {
    Progress progress(what, area.highest());
    for (std::uint32_t n = first; n != 0 && n <= area.highest() && !std::ferror(stdout); ++n) {
        progress.update(n);
        lib_error = LIB_OK;
        tessaly::Message m = area.try_open_message(n);
        try {
            if (!m) {
                if (lib_error == LIB_NOT_FOUND || lib_error == LIB_OK) continue;
                tessaly::fail("opening the message");
            }
            use(n, m);
        } catch (const tessaly::Error &e) {
            failed(n, e);
        }
    }
}

// Characters (not bytes) of a UTF-8 string.
std::size_t width(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// s, then spaces up to w characters.
void append_left(std::string &out, std::string_view s, std::size_t w) {
    out += s;
    const std::size_t n = width(s);
    if (n < w) out.append(w - n, ' ');
}

// Spaces up to w bytes, then s (ASCII: numbers).
void append_right(std::string &out, std::string_view s, std::size_t w) {
    if (s.size() < w) out.append(w - s.size(), ' ');
    out += s;
}

struct Widths {
    std::size_t from = 4, to = 2, subject = 7;
    void take(const Names &n) {
        from = std::max(from, width(n.from));
        to = std::max(to, width(n.to));
        subject = std::max(subject, width(n.subject));
    }
};

void print_line_of(const Widths &w, std::string_view number, std::string_view uid, std::string_view written,
                   const Names &names, std::string_view length, std::string_view attributes) {
    static std::string text; // its storage reused from line to line
    text.clear();
    append_right(text, number, 6);
    text += ' ';
    append_right(text, uid, 10);
    text += ' ';
    append_left(text, written, 19);
    text += "  ";
    append_left(text, names.from, w.from);
    text += "  ";
    append_left(text, names.to, w.to);
    text += "  ";
    append_left(text, names.subject, w.subject);
    text += ' ';
    append_right(text, length, 7);
    text += "  ";
    text += attributes;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_row(const Widths &w, const Row &r) {
    print_line_of(w, std::to_string(r.number), std::to_string(r.uid), r.written.empty() ? "-" : r.written, r.names,
                  std::to_string(r.text_length), attribute_names(r.attributes));
}

// The columns are as wide as the widest name of the area, so the widths
// are known before the first line: the first kHeld rows are kept as they
// are read, and in a larger area the rest are only measured (their names
// read), then read again and printed one by one after the kept ones. A
// message's failure is said by the pass that prints its line.
constexpr std::size_t kHeld = 4096;

int print_table(tessaly::Area &area, WrittenDates &dates) {
    int status = STATUS_OK;
    std::vector<Row> held;
    Widths widths;
    std::uint32_t rest = 0; // the first number not held, 0 when all are
    auto past_held = [&](std::uint32_t n) {
        if (rest == 0 && held.size() == kHeld) rest = n;
        return rest != 0;
    };
    const SayFailure say{status};
    walk_from(
        area, 1, "Reading",
        [&](std::uint32_t n, tessaly::Message &m) {
            if (past_held(n)) {
                widths.take(shown_names(names_of(m)));
                return;
            }
            Row r = read_row(area, dates, n, m);
            r.names = shown_names(std::move(r.names));
            widths.take(r.names);
            held.push_back(std::move(r));
        },
        [&](std::uint32_t n, const tessaly::Error &e) {
            if (!past_held(n)) say(n, e); // else said when its line is due
        });
    print_line_of(widths, "#", "UID", "Written", {"From", "To", "Subject"}, "Length", "Attributes");
    for (const Row &r : held) print_row(widths, r);
    if (rest == 0) return status;
    held = {};
    walk_from(
        area, rest, "Listing",
        [&](std::uint32_t n, tessaly::Message &m) {
            Row r = read_row(area, dates, n, m);
            r.names = shown_names(std::move(r.names));
            print_row(widths, r);
        },
        say);
    return status;
}

// A text as a JSON string: the JSON writer's own escapes.
std::string json_string(const std::string &text) { return nlohmann::ordered_json(text).dump(); }

// The object of a row, as the JSON writer writes it: the keys in order, no
// spaces. Put together here, not built as a document: a tenth of the cost.
std::string json_object(const Row &r) {
    return "{\"number\":" + std::to_string(r.number) + ",\"uid\":" + std::to_string(r.uid) +
           ",\"from\":" + json_string(r.names.from) + ",\"to\":" + json_string(r.names.to) +
           ",\"subject\":" + json_string(r.names.subject) +
           ",\"date_written\":" + (r.written.empty() ? std::string("null") : json_string(r.written)) +
           ",\"attributes\":" + std::to_string(r.attributes) + ",\"text_length\":" + std::to_string(r.text_length) +
           ",\"control_length\":" + std::to_string(r.control_length) + "}";
}

// One object per line, written as its message is read (each line once the
// next shows whether a comma ends it, so that an error said meanwhile falls
// between whole lines). The array is closed however the walk ends, so that
// what was printed is a whole document.
int print_json(tessaly::Area &area, WrittenDates &dates) {
    int status = STATUS_OK;
    std::string pending; // the last object's line, without its end
    std::fputs("[", stdout);
    auto close = [&pending] { std::fputs(pending.empty() ? "]\n" : (pending + "\n]\n").c_str(), stdout); };
    try {
        walk_from(
            area, 1, "Reading",
            [&](std::uint32_t n, tessaly::Message &m) {
                const Row r = read_row(area, dates, n, m);
                std::fputs(pending.empty() ? "\n" : (pending + ",\n").c_str(), stdout);
                pending = "  " + shown_json(stdout, json_object(r));
            },
            SayFailure{status});
    } catch (...) {
        close();
        throw;
    }
    close();
    return status;
}

int run_list(const std::string &area_text, bool json) {
    const AreaArg arg = parse_area_arg(area_text);
    tessaly::Area area = open_area_to_read(arg);
    WrittenDates dates(arg);
    return json ? print_json(area, dates) : print_table(area, dates);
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
