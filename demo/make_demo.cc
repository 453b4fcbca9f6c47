// make_demo DIRECTORY: writes a demo configuration and two demo areas into
// DIRECTORY, afresh on every run: the directory area "netmail" and the indexed base
// "general", each holding ordinary messages and spam. Everything is written
// through the library's own entry points and operation table.
//
// An area the library cannot create is reported and left out; the purge run
// then shows it as an area it cannot open. -h or --help prints the usage;
// any other argument starting with '-' is refused (name such a directory
// ./-NAME), so that a mistyped option never becomes a directory.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "tessaly/tessaly.h"

namespace fs = std::filesystem;

namespace {

// Marks a directory as made by make_demo; nothing else is ever wiped.
constexpr const char *MARKER = ".vesprill-demo";

constexpr const char *CONFIG =
    "; vesprill demo configuration, written by make_demo.\n"
    ";\n"
    "; One block per area: \"area\" and the area's path (a leading $ for an\n"
    "; indexed base), then one line per pattern: the fields to look in\n"
    "; (T To, F From, S Subject, B text) and the text to look for.\n"
    "; An empty line ends the block.\n"
    "\n"
    "area netmail\n"
    "s  cheap pills\n"
    "b  click here to unsubscribe\n"
    "tf Prize Department\n"
    "\n"
    "area $general\n"
    "s  make money fast\n"
    "b  limited time offer\n";

struct DemoMessage {
    const char *from;
    const char *to;
    const char *subject;
    const char *text; // lines end in CR, as stored messages have them
};

const std::vector<DemoMessage> netmail = {
    {"Anna Berg", "Sysop", "Node list update", "The new node list is out.\rRegards, Anna\r"},
    {"Offers Inc", "Sysop", "Cheap pills, no questions", "Order today.\r"},
    {"Carl Dahl", "Anna Berg", "Re: Node list update", "Got it, thanks.\r"},
    {"Prize Department", "Sysop", "You have won!", "Send your details.\r"},
    {"Dora Eck", "Sysop", "Weekly digest", "Lots of news.\rClick HERE to unsubscribe.\r"},
};

const std::vector<DemoMessage> general = {
    {"Sysop", "All", "Welcome to general", "Be nice to each other.\r"},
    {"Rich Quick", "All", "MAKE MONEY FAST", "It works!\r"},
    {"Rich Quick", "All", "Make money fast, part 2", "It still works!\r"},
    {"Erik Falk", "Sysop", "Re: Welcome to general", "Thanks for the new area.\r"},
    {"Shop", "All", "Bargains", "This limited time offer ends soon.\r"},
};

constexpr const char *USAGE = "usage: make_demo DIRECTORY\n";

// Only a directory make_demo made (or an empty one) is wiped: never a file,
// never a directory of anything else.
bool wipe(const fs::path &dir) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    const bool made_here = fs::is_directory(status) && (fs::is_empty(dir, ec) || fs::exists(dir / MARKER, ec));
    if (fs::exists(status) && !made_here) {
        std::fprintf(stderr, "make_demo: %s was not made by make_demo; not wiping it.\n",
                     dir.string().c_str());
        return false;
    }
    fs::remove_all(dir, ec);
    if (!ec) fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "make_demo: cannot create %s afresh: %s\n", dir.string().c_str(),
                     ec.message().c_str());
        return false;
    }
    if (!(std::ofstream(dir / MARKER) << "Made by make_demo; wiped and written afresh on every run.\n")) {
        std::fprintf(stderr, "make_demo: cannot write %s\n", (dir / MARKER).string().c_str());
        return false;
    }
    return true;
}

MessageHeader header_of(const DemoMessage &m, std::uint16_t day) {
    MessageHeader h{};
    std::snprintf(h.from, sizeof h.from, "%s", m.from);
    std::snprintf(h.to, sizeof h.to, "%s", m.to);
    std::snprintf(h.subject, sizeof h.subject, "%s", m.subject);
    h.origin = NetAddress{1, 234, 5, 0};
    h.destination = NetAddress{1, 234, 1, 0};
    // 2026-12-<day> 03:00:00, packed as a DOS date and time.
    h.date_written.date = static_cast<std::uint16_t>(((2026 - 1980) << 9) | (12 << 5) | day);
    h.date_written.time = static_cast<std::uint16_t>(3 << 11);
    h.date_arrived = h.date_written;
    std::snprintf(h.date_text, sizeof h.date_text, "%02u Dec 26  03:00:00",
                  static_cast<unsigned>(day % 32));
    return h;
}

void write_area(const char *name, std::uint16_t type, const std::vector<DemoMessage> &messages) {
    const char *kind = (type & AREA_INDEXED) ? "indexed base" : "directory area";
    AreaHandle *area = open_area(name, AREA_MODE_CREATE, type);
    if (area == nullptr) {
        std::printf("make_demo: cannot create the %s `%s' (library error %u); left out.\n", kind,
                    name, static_cast<unsigned>(lib_error));
        return;
    }
    const AreaOperations *ops = area->operations;
    int written = 0;
    std::uint16_t day = 1;
    for (const DemoMessage &m : messages) {
        MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
        if (msg == nullptr) {
            std::printf("make_demo: cannot add a message to `%s' (library error %u).\n", name,
                        static_cast<unsigned>(lib_error));
            continue;
        }
        MessageHeader header = header_of(m, day++);
        // The stored text carries its terminating zero byte.
        auto length = static_cast<std::uint32_t>(std::strlen(m.text) + 1);
        if (ops->write_msg(msg, 0, &header, m.text, length, length, 0, nullptr) == 0)
            ++written;
        else
            std::printf("make_demo: cannot write `%s' into `%s' (library error %u).\n", m.subject,
                        name, static_cast<unsigned>(lib_error));
        ops->close_msg(msg);
    }
    ops->close_area(area);
    std::printf("make_demo: %s `%s' with %d messages.\n", kind, name, written);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        if (argc == 2 && argv[1][0] == '-') std::fprintf(stderr, "make_demo: unknown option %s\n", argv[1]);
        std::fputs(USAGE, stderr);
        return 2;
    }
    fs::path dir = argv[1];
    if (!wipe(dir)) return 1;
    std::error_code ec;
    // The areas are named relative to the demo directory, as in the
    // configuration, so that vesprill finds them from there.
    fs::current_path(dir, ec);
    if (ec) {
        std::fprintf(stderr, "make_demo: cannot enter %s: %s\n", dir.string().c_str(),
                     ec.message().c_str());
        return 1;
    }
    if (!(std::ofstream("vesprill.cfg", std::ios::binary) << CONFIG)) {
        std::fprintf(stderr, "make_demo: cannot write vesprill.cfg\n");
        return 1;
    }
    LibrarySetup setup{};
    setup.version = 1;
    setup.default_zone = 1;
    open_api(&setup);
    // The echo flag keeps the messages off 1.msg, where tossers keep their
    // high-water mark and would overwrite a message.
    write_area("netmail", AREA_DIRECTORY | AREA_ECHO, netmail);
    write_area("general", AREA_INDEXED, general);
    close_api();
    std::printf("make_demo: demo written to %s; purging it:\n", dir.string().c_str());
    return 0;
}
