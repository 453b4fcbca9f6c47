// Writes the same small message area on every system it is built for, with
// the clock pinned, so that the areas two builds write can be compared byte
// for byte and purged by the other build.
//
//   area_writer dir|base PATH
//
// The messages are made for the configuration run_wine_tests.sh purges them
// with: some match on To, From, Subject or text, two matching ones follow
// each other, one carries control information, one has a long text.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "tessaly/tessaly.h"

namespace {

struct Message {
    const char *from;
    const char *to;
    const char *subject;
    const char *control; // a control-information block, or null
    std::string text;
};

DateStamp stamp(int year, int month, int day, int hour, int minute, int second) {
    return DateStamp{static_cast<uint16_t>(day | month << 5 | (year - 1980) << 9),
                     static_cast<uint16_t>(second / 2 | minute << 5 | hour << 11)};
}

std::string long_text() {
    std::string text;
    for (int line = 1; text.size() < 3000; ++line)
        text += "Line " + std::to_string(line) + " of a long and harmless text.\r";
    return text;
}

const Message kMessages[] = {
    {"Alice Arden", "Bob Brook", "Meeting on Friday", nullptr, "See you at eight.\r"},
    {"Carol Crane", "All", "Cheap SPAM offer", nullptr, "Act now.\r"},
    {"Dave Dunn", "All", "Re: nothing", nullptr, "Please buy now, friend.\r"},
    {"Spammer Joe", "Alice Arden", "Hello", nullptr, "Hi.\r"},
    {"Erin Eames", "Frank Ford", "Minutes", "\x01MSGID: 1:2/3 0badf00d\x01PID: area_writer", long_text()},
    {"Frank Ford", "Erin Eames", "Re: Minutes", nullptr, "Thanks.\r"},
    {"Gina Gale", "All", "more spam", nullptr, "x\r"},
    {"Hank Hale", "All", "spam again", nullptr, "y\r"},
    {"Ivy Innes", "spam lover", "Question", nullptr, "z\r"},
    {"Jack Judd", "All", "Goodbye", nullptr, "The end.\r"},
};

bool write_message(AreaHandle *area, const Message &m, uint16_t index) {
    MessageHeader header{};
    std::strncpy(header.from, m.from, sizeof header.from - 1);
    std::strncpy(header.to, m.to, sizeof header.to - 1);
    std::strncpy(header.subject, m.subject, sizeof header.subject - 1);
    header.origin = NetAddress{1, 2, static_cast<uint16_t>(3 + index), 0};
    header.destination = NetAddress{1, 2, 1, index % 3 == 0 ? uint16_t{7} : uint16_t{0}};
    header.date_written = stamp(2026, 1, 15, 9, 30, index * 2);
    header.date_arrived = stamp(2026, 1, 16, 10, 0, 0);
    header.attributes = index % 2 == 0 ? 0x0100u : 0u;

    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
    if (msg == nullptr) return false;
    const uint32_t control_count = m.control == nullptr ? 0 : static_cast<uint32_t>(std::strlen(m.control) + 1);
    // The text goes with its terminating zero, as stored texts carry it.
    const auto count = static_cast<uint32_t>(m.text.size() + 1);
    const int16_t written =
        area->operations->write_msg(msg, 0, &header, m.text.c_str(), count, count, control_count, m.control);
    return area->operations->close_msg(msg) == 0 && written == 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "dir") != 0 && std::strcmp(argv[1], "base") != 0)) {
        std::printf("usage: area_writer dir|base PATH\n");
        return 2;
    }
    std::tm fixed{};
    fixed.tm_year = 126;
    fixed.tm_mon = 1;
    fixed.tm_mday = 1;
    fixed.tm_hour = 10;
    fixed.tm_min = 20;
    fixed.tm_sec = 30;
    fixed.tm_wday = 0;
    fixed.tm_yday = 31;
    tessaly::platform::pin_clock(&fixed);

    LibrarySetup setup{};
    setup.version = 1;
    setup.default_zone = 1;
    if (open_api(&setup) != 0) return 1;
    const uint16_t type = argv[1][0] == 'd' ? AREA_DIRECTORY : AREA_INDEXED;
    AreaHandle *area = open_area(argv[2], AREA_MODE_CREATE, type);
    if (area == nullptr) {
        std::printf("cannot create %s (error %u)\n", argv[2], lib_error);
        return 1;
    }
    uint16_t index = 0;
    for (const Message &m : kMessages)
        if (!write_message(area, m, index++)) {
            std::printf("cannot write message %u (error %u)\n", index, lib_error);
            return 1;
        }
    if (area->operations->close_area(area) != 0) {
        std::printf("cannot close %s (error %u)\n", argv[2], lib_error);
        return 1;
    }
    close_api();
    return 0;
}
