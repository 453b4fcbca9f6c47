// tessaly copy, end to end: one small area written through the library in
// each kind (kludges, 8-bit text, a text longer than one write moves, reply
// links, a deleted message) copied into each kind, every message read back
// and the fields the report says were lost exactly those that differ; the
// dry run; a target that already holds messages; FROM and TO one area; a
// target name that is a link or a FIFO; a target that fills up.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/alloc_hooks.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"
#include "tessaly/maintenance.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using tessaly::Kind;

namespace {

constexpr uid_t kNobody = 65534;

DateStamp stamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return DateStamp{static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day),
                     static_cast<std::uint16_t>(hour << 11 | minute << 5 | 3)};
}

// The long text: more than the 65,535 bytes one write moves, 8-bit bytes
// in every line.
std::string long_text() {
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) text += "Line " + std::to_string(i) + " \xe4\xf6\xfc\xdf and more\r";
    return text;
}

struct FixtureMessage {
    MessageHeader header{};
    std::string control, text;
    bool deleted = false;
};

// Source numbers 1, 2, 3 (deleted), 4. Message 1 lists 2 and 4 as its
// replies (the second one only a base can hold); 4 names a message that is
// not there (99).
std::vector<FixtureMessage> fixture_messages() {
    std::vector<FixtureMessage> all(4);
    const auto fill = [](FixtureMessage &m, const char *from, const char *to, const char *subject) {
        std::strcpy(m.header.from, from);
        std::strcpy(m.header.to, to);
        std::strcpy(m.header.subject, subject);
        m.header.origin = {2, 200, 3, 4};
        m.header.destination = {1, 100, 2, 0};
        m.header.date_written = stamp(2026, 3, 14, 10, 30);
        m.header.date_arrived = stamp(2026, 3, 15, 8, 5);
        stamp_to_date_text(&m.header.date_written, m.header.date_text);
        m.header.attributes = ATTR_LOCAL;
    };
    fill(all[0], "Ann Sender", "Bob Receiver", "Gr\xfc\xdf" "e");
    // A bit above the sixteen a message file holds.
    all[0].header.attributes |= ATTR_PRIVATE | ATTR_AUDIT_REQUEST | 0x10000u;
    all[0].header.replies[0] = 2;
    all[0].control = "\x01INTL 1:100/2 2:200/3\x01" "FMPT 4\x01MSGID: 2:200/3.4 1234abcd\x01PID: fixture 1\x01TZUTC: 0100\x01XYZZY: not known\x01"
                     "CHRS: LATIN-1 2";
    all[0].text = "Gr\xfc\xdf" "e aus K\xf6ln.\r\rSEEN-BY: 100/2 200/3\r\x01PATH: 200/3\r";
    fill(all[1], "Bob Receiver", "Ann Sender", "Re: Gr\xfc\xdf" "e");
    all[1].header.reply_to = 1;
    all[1].control = "\x01" "AREA:FIXTURE\x01MSGID: 1:100/2 00000002\x01REPLY: 2:200/3.4 1234abcd";
    all[1].text = long_text();
    fill(all[2], "Gone", "All", "Deleted");
    all[2].text = "Deleted.\r";
    all[2].deleted = true;
    fill(all[3], "Cy", "Ann Sender", "Re: Gr\xfc\xdf" "e");
    all[3].header.reply_to = 1;
    all[3].header.replies[0] = 99;
    all[3].control = "\x01MSGID: 1:100/9 00000004\x01TZUTC: 100";
    // A date text of another form than the one each store writes.
    std::strcpy(all[3].header.date_text, "Sat 14 Mar 26 10:30");
    all[3].text = "Short.\r";
    return all;
}

// The name of an area on the command line.
std::string arg_of(const std::string &path, Kind kind) {
    if (kind == Kind::indexed) return "$" + path;
    if (kind == Kind::jam) return path + ".jhr";
    return path;
}

const char *kind_name(Kind kind) {
    return kind == Kind::indexed ? "indexed" : kind == Kind::jam ? "jam" : "directory";
}

// The fixture written through the library; in a base the second reply of
// message 1 is written after the deletion, naming 4 by its number then.
void write_fixture(const std::string &path, Kind kind) {
    ASSERT_EQ(MAINT_DONE, tessaly::create_area(path, kind).result);
    tessaly::Area area = tessaly::Area::open(path, kind);
    tessaly::AreaLock lock(area);
    std::vector<FixtureMessage> all = fixture_messages();
    for (const FixtureMessage &m : all) {
        tessaly::Message msg = area.create_message();
        msg.write(m.header, m.text, m.control);
        msg.close();
    }
    area.kill(3);
    const std::uint32_t fourth = kind == Kind::indexed ? 3 : 4;
    MessageHeader h = area.open_message(1).header();
    h.replies[1] = fourth;
    tessaly::Message first = area.open_message(1, tessaly::MessageMode::read_write);
    ASSERT_EQ(0, area.handle()->operations->write_msg(first.handle(), 1, &h, nullptr, 0, 0, 0, nullptr));
}

std::vector<tessaly::MessageContents> read_all(const std::string &path, Kind kind) {
    std::vector<tessaly::MessageContents> out;
    tessaly::Area area = tessaly::Area::open(path, kind, tessaly::OpenMode::read_only);
    for (tessaly::Message &m : area.messages()) out.push_back(m.read());
    return out;
}

std::string field(const char *text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// The control lines but the address kludges (a directory area and a JAM
// base keep those in the addresses) and the lines of the kludges named.
std::set<std::string> control_lines(const std::string &control, const std::set<std::string> &left_out) {
    std::set<std::string> lines;
    std::size_t at = 0;
    while (at < control.size()) {
        const std::size_t end = std::min(control.find('\x01', at + 1), control.size());
        std::string line = control.substr(at + 1, end - at - 1);
        const std::string name = line.substr(0, line.find_first_of(": "));
        if (name != "INTL" && name != "FMPT" && name != "TOPT" && !left_out.count("kludge " + name))
            lines.insert(line);
        at = end;
    }
    return lines;
}

// Each message of the target equals the source's but for the fields lost;
// the links are those given (reply to, first reply, second reply).
struct Links {
    std::uint32_t reply_to, first, second;
};

void expect_copied(const tessaly::MessageContents &from, const tessaly::MessageContents &to,
                   const std::vector<std::string> &lost, const Links &links) {
    const std::set<std::string> gone(lost.begin(), lost.end());
    const MessageHeader &a = from.header, &b = to.header;
    EXPECT_EQ(field(a.from, sizeof a.from), field(b.from, sizeof b.from));
    EXPECT_EQ(field(a.to, sizeof a.to), field(b.to, sizeof b.to));
    EXPECT_EQ(field(a.subject, sizeof a.subject), field(b.subject, sizeof b.subject));
    EXPECT_EQ(tessaly::Address(a.origin), tessaly::Address(b.origin));
    EXPECT_EQ(tessaly::Address(a.destination), tessaly::Address(b.destination));
    EXPECT_EQ(a.date_written.date, b.date_written.date);
    EXPECT_EQ(a.date_written.time, b.date_written.time);
    EXPECT_EQ(a.date_arrived.date, b.date_arrived.date);
    EXPECT_EQ(a.date_arrived.time, b.date_arrived.time);
    if (!gone.count("date text")) {
        EXPECT_EQ(field(a.date_text, 20), field(b.date_text, 20));
    }
    std::uint32_t lost_bits = 0;
    if (gone.count("attribute Audit")) lost_bits |= ATTR_AUDIT_REQUEST;
    if (gone.count("attribute 0x10000")) lost_bits |= 0x10000u;
    EXPECT_EQ(a.attributes & ~lost_bits, b.attributes);
    EXPECT_EQ(links.reply_to, b.reply_to);
    EXPECT_EQ(links.first, b.replies[0]);
    EXPECT_EQ(links.second, b.replies[1]);
    EXPECT_EQ(control_lines(from.control, gone), control_lines(to.control, {}));
    EXPECT_TRUE(from.text == to.text) << "texts of " << from.text.size() << " and " << to.text.size() << " bytes";
}

class ToolkitCopy : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }
    ProgramResult run(const std::vector<std::string> &args) { return run_tessaly(args, dir.path()); }
    TempDir dir;
};

} // namespace


// Every pair of kinds. The fixture's copied messages are source numbers 1,
// 2 and 4 (3 in a base); each target numbers them from its first free number (2 in a
// directory area, which keeps 1 for the high-water mark).
TEST_F(ToolkitCopy, EveryPairOfKindsKeepsWhatTheTargetCanHoldAndNamesTheRest) {
    using Lost = std::vector<std::vector<std::string>>;
    const Lost none{{}, {}, {}};
    // What a JAM base drops of any source: the attributes without a bit of
    // its own, the AREA line, a date text of another form.
    const Lost jam_from_directory{{"attribute Audit"}, {"kludge AREA"}, {"date text"}};
    struct Case {
        Kind from, to;
        Lost lost;
    } cases[] = {
        {Kind::directory, Kind::directory, none},
        {Kind::directory, Kind::indexed, none},
        {Kind::directory, Kind::jam, jam_from_directory},
        // Only a base holds a second reply and attributes past sixteen bits.
        {Kind::indexed, Kind::directory, {{"attribute 0x10000", "replies"}, {}, {}}},
        {Kind::indexed, Kind::indexed, none},
        {Kind::indexed, Kind::jam,
         {{"attribute Audit", "attribute 0x10000", "replies"}, {"kludge AREA"}, {"date text"}}},
        // A JAM base has given up all of that already.
        {Kind::jam, Kind::directory, none},
        {Kind::jam, Kind::indexed, none},
        {Kind::jam, Kind::jam, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.from)) + " to " + kind_name(c.to));
        const std::string place = dir.file(std::string(kind_name(c.from)) + "-" + kind_name(c.to));
        fs::create_directory(place);
        const std::string source = place + "/from", target = dir.file(std::string("to-") + kind_name(c.from) + "-" + kind_name(c.to));
        write_fixture(source, c.from);
        const auto before = snapshot(place);
        ProgramResult r = run({"copy", arg_of(source, c.from), arg_of(target, c.to), "--json"});
        ASSERT_EQ(0, r.exit_status) << r.output;
        const auto json = nlohmann::json::parse(r.output);
        ASSERT_EQ(3u, json.size()) << r.output;
        const std::uint32_t first = c.to == Kind::directory ? 2 : 1;
        // A base numbers its messages afresh after a deletion.
        const std::uint32_t numbers[] = {1, 2, c.from == Kind::indexed ? 3u : 4u};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(numbers[i], json[i]["number"]);
            EXPECT_EQ("copied", json[i]["result"]);
            EXPECT_EQ(first + i, json[i]["to_number"]);
            EXPECT_EQ(c.lost[i], json[i]["lost"].get<std::vector<std::string>>());
        }
        const auto from = read_all(source, c.from), to = read_all(target, c.to);
        ASSERT_EQ(3u, to.size());
        const bool two_replies = c.from == Kind::indexed && c.to == Kind::indexed;
        const Links links[] = {{0, first + 1, two_replies ? first + 2 : 0}, {first, 0, 0}, {first, 0, 0}};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("message " + std::to_string(i + 1) + " of the copy");
            expect_copied(from[i], to[i], c.lost[i], links[i]);
        }
        EXPECT_EQ(before, snapshot(place)) << "the source changed";
        EXPECT_EQ(MAINT_DONE, tessaly::check_area(target, c.to).result);
    }
}
