// tessaly post AREA --from NAME --to NAME --subject TEXT ...: writes one
// message whose text comes from a file or standard input.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/charset.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/input_file.h"
#include "prog/tessaly/lock_wait.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/report.h"
#include "prog/tessaly/terminal_text.h"
#include "tessaly/dates.h"

namespace toolkit {

namespace {

// Builds one message from the command line and a text, then stores it in an area. run_post checks
// the code page, attributes and addresses before it reads the text, and finishes all conversion
// before it opens and locks the area, so a bad option changes nothing and the lock is not held
// while standard input is awaited. One counter gathers the characters lost in the text and the
// three header fields, for a single warning. The number is printed after the message has been
// written and closed.
struct PostOptions {
    std::string area, from, to, subject, orig, dest, charset = "cp437", file;
    std::vector<std::string> attributes;
};

DateStamp stamp_now() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
#ifdef _WIN32
    localtime_s(&t, &now);
#else
    localtime_r(&now, &t);
#endif
    DateStamp s{};
    s.date = static_cast<std::uint16_t>(((t.tm_year + 1900 - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    s.time = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    return s;
}

// New lines (LF or CR LF) become CR.
std::string cr_lines(const std::string &in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A CR is dropped only when an LF follows, and that LF then becomes the CR: "a\r\nb" gives
        // "a\rb". A lone CR stays.
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
        out += in[i] == '\n' ? '\r' : in[i];
    }
    return out;
}

std::string read_text(const std::string &file) {
    return file.empty() || file == "-" ? read_standard_input() : read_input_file(file, "text file");
}

tessaly::Address address_option(const std::string &text, const char *name) {
    if (text.empty()) return {};
    auto a = tessaly::Address::parse(text);
    if (!a) throw UsageError(std::string(name) + " takes an address zone:net/node or zone:net/node.point, not " + text);
    return *a;
}

// The string field in the code page. A text longer than the field holds
// is refused: cut, a name could name someone else.
void put_field(char *field, std::size_t size, const std::string &utf8, Charset cs, const std::string &cs_name,
               const char *option, std::size_t *lost) {
    std::string bytes = from_utf8(utf8, cs, lost);
    if (bytes.size() > size - 1)
        throw UsageError(std::string(option) + " takes at most " + std::to_string(size - 1) + " bytes in " + cs_name +
                         ", the size of its field; this one has " + std::to_string(bytes.size()));
    std::memset(field, 0, size);
    std::memcpy(field, bytes.data(), bytes.size());
}

std::string msgid_serial() {
    std::random_device rd;
    std::uint32_t serial = rd() ^ static_cast<std::uint32_t>(std::time(nullptr));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(serial));
    return hex;
}

// zone:net/node, with .point only when there is one.
std::string msgid_address(const tessaly::Address &a) {
    std::string s = a.to_string();
    // The cut relies on the point being the part after the last dot: "2:5020/1.0" becomes
    // "2:5020/1". Without a dot, rfind gives npos and the string stays whole.
    return a.point == 0 ? s.substr(0, s.rfind('.')) : s;
}

int run_post(const PostOptions &o) {
    auto cs = charset_by_name(o.charset);
    if (!cs) throw UsageError("unknown --charset " + o.charset + " (cp437, cp850, cp866, latin-1 or utf-8)");
    std::uint32_t attributes = ATTR_LOCAL;
    for (const std::string &name : o.attributes) {
        auto bit = attribute_bit(name);
        if (!bit) throw UsageError("unknown attribute " + name + " (" + attribute_name_list() + ")");
        attributes |= *bit;
    }
    tessaly::Address orig = address_option(o.orig, "--orig");
    tessaly::Address dest = address_option(o.dest, "--dest");
    AreaArg arg = parse_area_arg(o.area);
    std::size_t lost = 0; // characters the code page cannot hold
    std::string text = from_utf8(cr_lines(read_text(o.file)), *cs, &lost);

    MessageHeader h{};
    h.attributes = attributes;
    put_field(h.from, sizeof h.from, o.from, *cs, o.charset, "--from", &lost);
    put_field(h.to, sizeof h.to, o.to, *cs, o.charset, "--to", &lost);
    put_field(h.subject, sizeof h.subject, o.subject, *cs, o.charset, "--subject", &lost);
    if (lost != 0)
        report().error({o.area, {}}, std::to_string(lost) + " characters have no form in " + o.charset +
                                         " and are stored as '?'");
    h.origin = orig;
    h.destination = dest;
    h.date_written = stamp_now();
    h.date_arrived = h.date_written;
    stamp_to_date_text(&h.date_written, h.date_text);

    std::string control;
    if (!o.orig.empty()) control += "\x01MSGID: " + msgid_address(orig) + " " + msgid_serial();
    control += std::string("\x01" "CHRS: ") + chrs_name(*cs);

    // In a directory area the echo flag keeps the new message off number 1,
    // which tossers (and the library itself in echo areas) keep for their
    // high-water mark and would overwrite.
    tessaly::Area area = open_area_arg(arg, /*echo=*/true);
    if (!lock_waiting(area)) {
        report().error({o.area, {}}, lock_failure(arg.path) + "; nothing written");
        return STATUS_FAILED;
    }
    // A mark left above the highest message would hide the new one from the
    // tosser's scan.
    if (is_directory(area))
        if (auto failure = settle_high_water(area, arg.path)) {
            report().error({o.area, {}}, *failure + "; nothing written");
            return STATUS_FAILED;
        }
    std::uint32_t number = 0;
    try {
        tessaly::Message msg = area.try_open_message(0, tessaly::MessageMode::create);
        if (!msg) {
            // A directory area numbers a new message after its highest, so
            // none can be made once that is 65,535, whatever else the library
            // met first (a full number list answers LIB_NO_MEMORY).
            if (is_directory(area) && area.highest() >= 65535) {
                report().error({o.area, {}}, arg.path + ": the highest message number a directory area "
                                                         "gives, 65,535, is taken; nothing written");
                return STATUS_FAILED;
            }
            tessaly::fail("opening message 0");
        }
        msg.write(h, text, control);
        // The write settles the number: a new message of a base is its last
        // (in a JAM base, numbered past killed ones, its highest); in a
        // directory area it is current (another program may have taken the
        // number first given).
        number = area.indexed() ? area.count() : is_directory(area) ? area.current() : area.highest();
        msg.close();
    } catch (const tessaly::Error &e) {
        rethrow_change_failure(arg, e);
    }
    report().say({o.area, number}, "Posted #" + std::to_string(number) + " (uid " + std::to_string(area.uid(number)) + ")");
    return finish_changes(area, arg.path) ? STATUS_OK : STATUS_FAILED;
}

} // namespace

void register_post(CLI::App &app) {
    static PostOptions o;
    CLI::App *cmd = add_command(
        app, "post",
        "Write one message into an area. Its text comes from --file or standard input, in UTF-8; new lines "
        "become CR and the text is converted to --charset, named in a CHRS kludge. The message gets the "
        "current date, the Local attribute, addresses 0:0/0 where none are given and a MSGID kludge when "
        "--orig is given. Prints its number and unique id. In a directory area the message never gets "
        "number 1, which tossers keep for their high-water mark.",
        [] { return run_post(o); });
    cmd->add_option("AREA", o.area, "the message area: a directory, $NAME for an indexed base or NAME.jhr for a JAM base")->required();
    cmd->add_option("--from", o.from, "the sender's name")->required();
    cmd->add_option("--to", o.to, "the addressee's name")->required();
    cmd->add_option("--subject", o.subject, "the subject line")->required();
    cmd->add_option("--orig", o.orig, "the sender's address, zone:net/node[.point]");
    cmd->add_option("--dest", o.dest, "the addressee's address, zone:net/node[.point]");
    cmd->add_option("--attr", o.attributes, "attributes to set besides Local, comma-separated: " + attribute_name_list())
        ->delimiter(',');
    cmd->add_option("--charset", o.charset, "code page of the stored message: cp437 (default), cp850, cp866, "
                                            "latin-1 or utf-8");
    cmd->add_option("--file", o.file, "read the text from this file instead of standard input");
}

} // namespace toolkit
