// tessaly copy, end to end: one small area written through the library in
// each kind (kludges, 8-bit text, a text longer than one write moves, reply
// links, a deleted message) copied into each kind, every message read back
// and the fields the report says were lost exactly those that differ; the
// dry run; a target that already holds messages; FROM and TO one area; a
// target name that is a link or a FIFO; a target that fills up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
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

// Every name under dir, links not followed, with the bytes of each file.
std::map<std::string, std::string> entries(const std::string &dir) {
    std::map<std::string, std::string> all;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const fs::file_status st = fs::symlink_status(e.path());
        all[fs::relative(e.path(), dir).string()] = st.type() == fs::file_type::regular ? read_file(e.path().string())
                                                    : st.type() == fs::file_type::directory ? "dir"
                                                                                            : "other";
    }
    return all;
}

// The names whose entries differ between two listings (so that a failure
// does not print whole files).
std::vector<std::string> changed(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b) {
    std::vector<std::string> names;
    for (const auto &[name, what] : a)
        if (!b.count(name) || b.at(name) != what) names.push_back(name);
    for (const auto &[name, what] : b)
        if (!a.count(name)) names.push_back(name);
    return names;
}

// The scratch areas of dry runs left under the temporary directory.
std::size_t scratch_areas() {
    std::size_t n = 0;
    for (const auto &e : fs::directory_iterator(fs::temp_directory_path()))
        n += e.path().filename().string().starts_with("tessaly-copy-");
    return n;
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
        EXPECT_EQ(std::vector<std::string>{}, changed(before, snapshot(place))) << "the source changed";
        EXPECT_EQ(MAINT_DONE, tessaly::check_area(target, c.to).result);
    }
}


// A dry run says what the copy would say and lose, into a new target and an
// existing one, and leaves every byte and name as it was (its scratch area
// too is gone).
TEST_F(ToolkitCopy, ADryRunChangesNothing) {
    write_fixture(dir.file("from"), Kind::indexed);
    write_fixture(dir.file("old"), Kind::directory);
    const std::size_t scratch_before = scratch_areas();
    for (const char *to : {"new.jhr", "old"}) {
        SCOPED_TRACE(to);
        const auto before = entries(dir.path());
        ProgramResult dry = run({"copy", "$from", to, "--dry-run", "--json"});
        ASSERT_EQ(0, dry.exit_status) << dry.output;
        EXPECT_EQ(std::vector<std::string>{}, changed(before, entries(dir.path())));
        EXPECT_EQ(scratch_before, scratch_areas());
        ProgramResult real = run({"copy", "$from", std::string(to) == "old" ? "copy" : to, "--json"});
        ASSERT_EQ(0, real.exit_status) << real.output;
        auto would = nlohmann::json::parse(dry.output), did = nlohmann::json::parse(real.output);
        ASSERT_EQ(did.size(), would.size());
        for (std::size_t i = 0; i < did.size(); ++i) {
            EXPECT_EQ(did[i]["number"], would[i]["number"]);
            EXPECT_EQ(did[i]["lost"], would[i]["lost"]);
            EXPECT_EQ("would copy", would[i]["result"]);
            EXPECT_TRUE(would[i]["to_number"].is_null());
        }
        fs::remove_all(dir.file("copy"));
        for (const char *f : {"new.jhr", "new.jdt", "new.jdx", "new.jlr"}) fs::remove(dir.file(f));
    }
    ProgramResult text = run({"copy", "$from", "new.jhr", "--dry-run"});
    EXPECT_EQ("Would copy #1; would lose attribute Audit, attribute 0x10000, replies\n"
              "Would copy #2; would lose kludge AREA\n"
              "Would copy #3; would lose date text\n"
              "Would copy 3 messages from from to new\n"
              "Would lose, in how many messages: attribute 0x10000 (1), attribute Audit (1), date text (1), "
              "kludge AREA (1), replies (1)\n"
              "Reply links to messages not copied would be cleared: 1\n"
              "Unique ids are not kept: new gives its own\n",
              text.output);
}

// Into a target that holds messages: the copies follow them, the links name
// the copies' numbers, the messages there are left as they were; a second
// copy appends again.
TEST_F(ToolkitCopy, IntoATargetThatHoldsMessagesTheCopiesFollowThem) {
    write_fixture(dir.file("from"), Kind::jam);
    write_fixture(dir.file("to"), Kind::indexed);
    const auto held = read_all(dir.file("to"), Kind::indexed);
    for (std::uint32_t first : {4u, 7u}) {
        SCOPED_TRACE(first);
        ProgramResult r = run({"copy", "from.jhr", "$to"});
        ASSERT_EQ(0, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Copied #4 as #" + std::to_string(first + 2) + "\n")) << r.output;
        const auto all = read_all(dir.file("to"), Kind::indexed);
        ASSERT_EQ(first + 2, all.size());
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i].text, all[i].text);
            EXPECT_EQ(held[i].header.reply_to, all[i].header.reply_to);
            EXPECT_EQ(held[i].header.replies[1], all[i].header.replies[1]);
        }
        EXPECT_EQ(0u, all[first - 1].header.reply_to);
        EXPECT_EQ(first + 1, all[first - 1].header.replies[0]);
        EXPECT_EQ(first, all[first].header.reply_to);
        EXPECT_EQ(first, all[first + 1].header.reply_to);
    }
}

// A directory area's high-water-mark message is not copied; its mark goes
// to the copy of the message it names where the target keeps one, and a
// JAM base, which keeps none, has it said.
TEST_F(ToolkitCopy, TheHighWaterMarkFollowsItsMessage) {
    ASSERT_EQ(MAINT_DONE, tessaly::create_area(dir.file("net"), Kind::directory).result);
    {
        tessaly::Area area = tessaly::Area::open(dir.file("net"), Kind::directory, tessaly::OpenMode::existing, true);
        for (const FixtureMessage &m : fixture_messages()) {
            tessaly::Message msg = area.create_message();
            msg.write(m.header, m.text, m.control);
        }
        area.set_high_water(3); // messages 2 to 5; the mark on the second
        area.close();
    }
    ProgramResult r = run({"copy", "net", "$base"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Copied 4 messages")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Note: the high-water mark (at #3) is kept at #2\n")) << r.output;
    tessaly::Area base = tessaly::Area::open(dir.file("base"), Kind::indexed, tessaly::OpenMode::read_only);
    EXPECT_EQ(base.uid(2), base.high_water());
    r = run({"copy", "net", "jam.jhr"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Note: the high-water mark (at #3) is lost: a JAM base keeps none\n"))
        << r.output;
}

// One area under two names is refused before anything is opened: the same
// name, another spelling, a symbolic link, a hard link.
TEST_F(ToolkitCopy, TheSameAreaAsFromAndToIsRefused) {
    write_fixture(dir.file("b"), Kind::indexed);
    write_fixture(dir.file("j"), Kind::jam);
    write_fixture(dir.file("net"), Kind::directory);
    fs::create_symlink("b.fbd", dir.file("soft.fbd"));
    fs::create_symlink("b.fbi", dir.file("soft.fbi"));
    fs::create_hard_link(dir.file("j.jhr"), dir.file("hard.jhr"));
    fs::create_directory_symlink("net", dir.file("netlink"));
    const auto before = entries(dir.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$b", "$b"}, {"$b", "b"}, {"$b", "$soft"}, {"j.jhr", "j"}, {"j.jhr", "hard.jhr"},
        {"net", "./net/"}, {"net", "netlink"}, {"netlink", "net"},
    };
    for (const auto &[from, to] : cases) {
        SCOPED_TRACE(from + " " + to);
        ProgramResult r = run({"copy", from, to});
        EXPECT_EQ(2, r.exit_status) << r.output;
        EXPECT_EQ("tessaly: " + from + " and " + to + " are the same area: nothing copied\n", r.output);
    }
    EXPECT_EQ(std::vector<std::string>{}, changed(before, entries(dir.path())));
}

// A target name that is a symbolic link (to nothing, to a file elsewhere) or
// a FIFO is refused, nothing opened or made through it, as root and as
// another user.
TEST_F(ToolkitCopy, ATargetNameThatIsALinkOrAFifoIsRefused) {
    write_fixture(dir.file("from"), Kind::indexed);
    fs::permissions(dir.path(), fs::perms(0777), fs::perm_options::replace);
    fs::create_directory(dir.file("elsewhere"));
    write_file(dir.file("elsewhere/file"), "not an area");
    fs::create_symlink("elsewhere/file", dir.file("t1.fbd"));
    fs::create_symlink("nothing", dir.file("t2.jhr"));
    ASSERT_EQ(0, mkfifo(dir.file("t3.jdt").c_str(), 0666));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0666));
    fs::create_symlink("elsewhere", dir.file("t4"));
    struct Case {
        const char *to, *says;
    } cases[] = {
        {"$t1", "t1.fbd is a symbolic link"},
        {"t2.jhr", "t2.jhr is a symbolic link"},
        {"t3.jhr", "t3.jdt exists and is not a plain file"},
        {"fifo", "fifo exists and is not a directory"},
        {"t4", "t4 is a symbolic link"},
    };
    const auto before = entries(dir.path());
    for (bool other_user : {false, true}) {
        if (other_user && geteuid() != 0) {
            std::puts("acting as uid 65534 needs root: the other user's run is left out");
            continue;
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.to) + (other_user ? " as uid 65534" : " as this user"));
            ProgramResult r =
                other_user ? run_program(toolkit_for_any_user(), {"copy", "$from", c.to}, dir.path(),
                                         [] {
                                             if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                                                 setuid(kNobody) != 0)
                                                 _exit(124);
                                             if (access(toolkit_for_any_user().c_str(), X_OK) != 0) _exit(124);
                                         },
                                         10)
                           : run_tessaly({"copy", "$from", c.to}, dir.path(), 10);
            if (r.exit_status == 124) GTEST_SKIP() << "uid 65534 cannot run " << toolkit_for_any_user();
            EXPECT_EQ(1, r.exit_status) << r.output;
            EXPECT_EQ("tessaly: " + std::string(c.says) + "; nothing copied\n", r.output);
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, changed(before, entries(dir.path())));
}

// A target that fills up half way: the failure said, the exit status 1,
// the source as it was, and the made target named as holding only part.
TEST_F(ToolkitCopy, ATargetThatFillsUpIsReportedAndTheSourceKept) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    write_fixture(dir.file("from"), Kind::indexed);
    fs::create_directory(dir.file("full"));
    if (mount("tmpfs", dir.file("full").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const auto before = entries(dir.path());
    for (Kind to : {Kind::directory, Kind::indexed, Kind::jam}) {
        SCOPED_TRACE(kind_name(to));
        const std::string target = arg_of(std::string("full/") + kind_name(to), to);
        // FROM by the path the fixture gave it, which its header holds.
        ProgramResult r = run({"copy", "$" + dir.file("from"), target});
        EXPECT_EQ(1, r.exit_status) << r.output;
        // Message 2's text, 100,000 bytes, does not fit.
        EXPECT_NE(std::string::npos, r.output.find("Can't copy #2!\n")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("copied before it: 1 message, not copied after it: 1 message"))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find("was made by this copy and holds only the messages copied"))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Copied only 1 message from")) << r.output;
        for (const auto &[name, bytes] : before) {
            if (name.starts_with("full")) continue;
            EXPECT_TRUE(bytes == read_file(dir.file(name))) << name << " changed";
        }
    }
    umount(dir.file("full").c_str());
}

// Another program holding the lock of FROM or of TO (byte 0 of the base's
// first file, as the stores lock it): the copy waits --wait seconds, then
// fails saying so, with nothing copied or made.
TEST_F(ToolkitCopy, ALockHeldElsewhereIsWaitedForThenNamed) {
    write_fixture(dir.file("from"), Kind::indexed);
    write_fixture(dir.file("to"), Kind::jam);
    for (const char *held : {"from.fbd", "to.jhr"}) {
        SCOPED_TRACE(held);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = open(dir.file(held).c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0 || write(ready[1], "1", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        close(ready[1]);
        const auto before = entries(dir.path());
        ProgramResult r = run({"copy", "$" + dir.file("from"), dir.file("to.jhr"), "--wait", "0"});
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("is locked by another process (not waited for: --wait 0)"))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find("; nothing copied\n")) << r.output;
        EXPECT_EQ(std::vector<std::string>{}, changed(before, entries(dir.path())));
    }
}

// A message the source cannot give is said, never passed over: here a
// message file shorter than its header, which the directory's listing
// leaves out; the copy goes on with the rest and exits with 1.
TEST_F(ToolkitCopy, AMessageThatCannotBeReadIsSaidAndTheRestCopied) {
    write_fixture(dir.file("net"), Kind::directory);
    write_file(dir.file("net/5.msg"), "short");
    ProgramResult r = run({"copy", "net", "$to"});
    EXPECT_EQ(1, r.exit_status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("tessaly: cannot read 5.msg: the area does not take it as a message"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Copied 3 messages from")) << r.output;
    EXPECT_EQ(3u, read_all(dir.file("to"), Kind::indexed).size());
}

// --kind names the kind of a new TO whose name does not say it, and is
// refused where the name or an existing area says otherwise.
TEST_F(ToolkitCopy, KindGivesANewTargetItsKind) {
    write_fixture(dir.file("from"), Kind::jam);
    fs::create_directory(dir.file("net"));
    ProgramResult r = run({"copy", "from.jhr", "plain", "--kind", "indexed"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ(3u, read_all(dir.file("plain"), Kind::indexed).size());
    const struct {
        std::vector<std::string> args;
        const char *says;
    } refused[] = {
        {{"copy", "from.jhr", "x.jhr", "--kind", "indexed"}, "tessaly: x.jhr is a JAM base by its name, not what --kind indexed asks for\n"},
        {{"copy", "from.jhr", "net", "--kind", "jam"}, "tessaly: net is a directory area, not what --kind jam asks for\n"},
        {{"copy", "from.jhr", "new", "--kind", "fbd"}, "tessaly: unknown --kind fbd (directory, indexed or jam)\n"},
    };
    const auto before = entries(dir.path());
    for (const auto &c : refused) {
        SCOPED_TRACE(c.args[2]);
        r = run(c.args);
        EXPECT_EQ(2, r.exit_status) << r.output;
        EXPECT_EQ(c.says, r.output);
    }
    EXPECT_EQ(std::vector<std::string>{}, changed(before, entries(dir.path())));
}
