// JAM areas shared with Debian's crashmail tosser, used as a black box:
// what it tosses the library reads as the packets carried it; netmail the
// library writes it exports by SCAN when it can read the header; it keeps
// tossing into areas the library has written and killed messages in, and
// waits while the library holds the lock byte.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/alloc_hooks.h"
#include "support/jam_fixture.h"
#include "support/message_io.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"
#include "tessaly/tessaly.h"

using namespace testing_support;

namespace {

// SetUp skips the tests when this program is not installed; the two tests that run crashmaint give
// its path themselves.
const char *kCrashmail = "/usr/bin/crashmail";

// Every path lies under root, so each test has its own node. The JAMTEST area comes last on
// purpose: tests append KEEPNUM to this text, and the line then falls under that area. The quoted
// jamtest path occurs once, which lets another test swap it with a plain find and replace.
std::string prefs(const std::string &root) {
    return "SYSOP \"Sysop\"\n"
           "LOGFILE \"" + root + "/crashmail.log\"\nLOGLEVEL 5\n"
           "DUPEFILE \"" + root + "/dupes\" 200\nSTATSFILE \"" + root + "/stats\"\n"
           "INBOUND \"" + root + "/inb\"\nOUTBOUND \"" + root + "/outb\"\nTEMPDIR \"" + root + "/tmp\"\n"
           "CREATEPKTDIR \"" + root + "/tmp\"\nPACKETDIR \"" + root + "/pkt\"\n"
           "DEFAULTZONE 2\nIMPORTSEENBY\nJAM_LINK\nAKA 2:280/1\nAKA 2:280/1.7\nDOMAIN \"FidoNet\"\n"
           "NODE 2:280/2.0 \"\" \"\" PACKNETMAIL\nROUTE \"*:*/*.*\" \"2:280/2.0\" 2:280/1\n"
           "NETMAIL \"NETMAIL\" 2:280/1 JAM \"" + root + "/netmail\"\n"
           "AREA \"BAD\" 2:280/1 JAM \"" + root + "/bad\"\n"
           "AREA \"JAMTEST\" 2:280/1 JAM \"" + root + "/jamtest\"\nEXPORT 2:280/2.0\n";
}

// Makes the directories the settings name, and "new", which is where toss puts its packets. No JAM
// base is made here: crashmail creates its own on the first toss, or the library does with
// AREA_MODE_CREATE.
void make_node(const TempDir &dir) {
    for (const char *sub : {"inb", "outb", "tmp", "pkt", "new"}) std::filesystem::create_directory(dir.file(sub));
    write_file(dir.file("crashmail.prefs"), prefs(dir.path()));
}

// Low byte first, whatever the host's order: 280 is 0x0118 and goes out as 0x18 0x01. Bits above
// the sixteenth are dropped.
void put16(std::string *out, unsigned v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

// The strings are written with a NUL after each, so none may hold a NUL of its own. The addresses
// are not here because packet() gives every message the same two.
struct PacketMessage {
    std::string from, to, subject;
    unsigned attribute;
    std::string text;
};

// A type 2+ packet from 2:280/2 to 2:280/1, written byte by byte.
std::string packet(const std::vector<PacketMessage> &messages) {
    std::string p;
    // The month counts from 0, so 11 is December, in step with the "01 Dec 26" each message
    // carries. The groups from here to the first message add up to 24 + 2 + 8 + 8 + 2 + 10 + 4 =
    // 58 bytes, the fixed size of the packet header; a word more or less would shift every
    // message.
    for (unsigned v : {2u, 1u, 2026u, 11u, 1u, 10u, 0u, 0u, 0u, 2u, 280u, 280u}) put16(&p, v);
    p += '\xfe';
    p += '\0';
    // Zero runs are built with a count because appending a literal of NULs would add nothing: it
    // ends at its first NUL.
    p += std::string(8, '\0');
    // 0x0100 is the 1 of the next group of words with its bytes swapped. A type 2+ packet carries
    // its capability word in both orders, and a reader compares them before it believes the zones
    // and points.
    for (unsigned v : {2u, 2u, 0u, 0x0100u}) put16(&p, v);
    p += std::string(2, '\0');
    for (unsigned v : {1u, 2u, 2u, 0u, 0u}) put16(&p, v);
    p += std::string(4, '\0');
    for (const PacketMessage &m : messages) {
        // Both nets are 280, so only the node words tell sender from receiver: 2 first, then 1.
        // The zone has no word here; netmail carries it in its INTL line.
        for (unsigned v : {2u, 2u, 1u, 280u, 280u, m.attribute, 0u}) put16(&p, v);
        // The text has 19 characters; the count of 20 takes in the literal's closing NUL, which
        // ends the date field.
        p += std::string("01 Dec 26  10:00:00", 20);
        // The receiver goes before the sender, the reverse of the order in PacketMessage.
        p += m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
    }
    // A zero word where the next message's type would stand ends the packet; with no messages it
    // follows the header at once.
    put16(&p, 0);
    return p;
}

// Runs crashmail to its end before returning, and leaves the exit status for the caller to check.
// Tests that toss twice give the second packet another name and its message another MSGID, so that
// the two can be told apart.
ProgramResult toss(const TempDir &dir, const std::vector<PacketMessage> &messages, const std::string &name) {
    write_file(dir.file("new/" + name + ".pkt"), packet(messages));
    return run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "TOSSDIR", dir.file("new"), "NOSECURITY"},
                       dir.path());
}

// This is the form in which the library hands back control lines: a \x01 before each one and no
// carriage return between them. The literal has to be broken before CHRS, since C is a hex digit
// and would be read as part of the \x01 escape.
const std::string kEchoKludges = "\x01MSGID: 2:280/2 11111111\x01REPLY: 2:280/9 abcdef01\x01PID: TestPID 1.0\x01"
                                 "X-FOO: bar baz\x01"
                                 "CHRS: LATIN-1 2";
// The two bytes above 0x7F show that text passes through both programs with no change of character
// set.
const std::string kEchoBody = "Body \xe9\xe8 text.\r--- Ed\r * Origin: test (2:280/2)\r";
// crashmail rewrites these lines when it tosses, so tests compare a message's text with kEchoBody
// as its start, or spell out the rewritten tail.
const std::string kEchoTail = "SEEN-BY: 280/1 2\rSEEN-BY: 300/1\r\x01PATH: 280/2\r";

// Turns the library's form into packet lines: "\x01A\x01B" becomes "\x01A\r\x01B\r". The first
// \x01 is taken off and put back separately, or the result would start with an empty line. The
// block must not be empty, as substr(1) throws on an empty string.
std::string as_lines(const std::string &block) {
    std::string lines;
    for (char c : block.substr(1)) lines += c == '\x01' ? std::string("\r\x01") : std::string(1, c);
    return "\x01" + lines + "\r";
}

// The AREA line has to come first, for it sends the message to the JAMTEST base instead of the
// netmail one. "11111111" stands in the text once, in the MSGID, so tests can give a copy its own
// MSGID by replacing that string.
PacketMessage echomail() { return {"ALICE SENDER", "All", "Hello", 0, "AREA:JAMTEST\r" + as_lines(kEchoKludges) + kEchoBody + kEchoTail}; }

class JamCrashmail : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so neither the library nor the node is set up, and gtest
        // leaves out the test body.
        if (!std::filesystem::exists(kCrashmail)) GTEST_SKIP() << "crashmail is not installed";
        start_default_library();
        make_node(dir);
    }
    void TearDown() override { close_api(); }
    TempDir dir;
};

} // namespace

// One packet feeds two bases: the message with an AREA line goes to jamtest, the two without go to
// netmail and are numbered 1 and 2 in packet order. Each base is then read through the library,
// and the echo base also straight from its files.
TEST_F(JamCrashmail, TossedMessagesReadAsThePacketsCarriedThem) {
    // The literal is broken before FLAGS because F is a hex digit and would lengthen the \x01
    // escape.
    const std::string net_kludges = "\x01MSGID: 2:280/2 22222222\x01"
                                    "FLAGS DIR IMM CFM\x01TZUTC: -0500";
    const std::vector<PacketMessage> messages = {
        echomail(),
        {"Bob", "Sysop", "Net", 0x0003,
         "\x01INTL 2:280/1 2:280/2\r\x01TOPT 7\r" + as_lines(net_kludges) + "This is a netmail.\r--- Ed\r"},
        {"Bob", "Sysop", "ATTACH.ZIP", 0x0010, "\x01INTL 2:280/1 2:280/2\r\x01MSGID: 2:280/2 33333333\rFile for you.\r"},
    };
    ProgramResult r = toss(dir, messages, "00000001");
    ASSERT_EQ(r.exit_status, 0) << r.output;

    AreaHandle *echo = open_area(dir.file("jamtest").c_str(), AREA_MODE_READ_ONLY, AREA_JAM | AREA_ECHO);
    ASSERT_NE(echo, nullptr) << lib_error << "\n" << r.output;
    ReadBack m;
    ASSERT_TRUE(read_back(echo, 1, &m));
    EXPECT_STREQ(m.header.from, "ALICE SENDER");
    EXPECT_STREQ(m.header.to, "All");
    EXPECT_STREQ(m.header.subject, "Hello");
    EXPECT_EQ(m.header.origin.net, 280);
    EXPECT_EQ(m.header.origin.node, 2);
    EXPECT_STREQ(m.header.date_text, "01 Dec 26  10:00:00");
    // The kludges must come back in packet order and complete, the unknown X-FOO among them.
    EXPECT_EQ(m.control, kEchoKludges);
    // crashmail joins the seen-by lines into one and adds itself to the
    // path; the library gives back the lines it stored.
    EXPECT_EQ(m.text, kEchoBody + "SEEN-BY: 280/1 2 300/1\r\x01PATH: 280/2 1\r");
    // Read from the files, past the library. The last two subfields hold bare lists without
    // "SEEN-BY: " or "PATH: ", so the words in front of them in the text above were put there by
    // the library.
    const JamFileView v = view_jam_base(dir.file("jamtest"));
    const std::vector<std::pair<std::uint16_t, std::string>> lines = {{2001, "280/1 2 300/1"}, {2002, "280/2 1"}};
    auto stored = v.subfields(0);
    EXPECT_EQ(std::vector(stored.end() - 2, stored.end()), lines);
    EXPECT_EQ(echo->operations->close_area(echo), 0);

    AreaHandle *net = open_area(dir.file("netmail").c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    ASSERT_NE(net, nullptr) << lib_error;
    ASSERT_EQ(net->highest_msg, 2u);
    ASSERT_TRUE(read_back(net, 1, &m));
    EXPECT_STREQ(m.header.subject, "Net");
    // Masking first lets other attribute bits be set without failing the test, while both of these
    // must be there: 0x0003 in the packet carried the two.
    EXPECT_EQ(m.header.attributes & (ATTR_PRIVATE | ATTR_CRASH), ATTR_PRIVATE | ATTR_CRASH);
    EXPECT_EQ(m.header.destination.zone, 2);
    // The 7 comes from the TOPT line, as the packet's own words name only net and node. The
    // control text checked next has neither INTL nor TOPT: what they say is in the header's
    // addresses.
    EXPECT_EQ(m.header.destination.point, 7);
    EXPECT_EQ(m.control, net_kludges);
    EXPECT_EQ(m.text, "This is a netmail.\r--- Ed\r");
    ASSERT_TRUE(read_back(net, 2, &m));
    EXPECT_STREQ(m.header.subject, "ATTACH.ZIP");
    EXPECT_NE(m.header.attributes & ATTR_FILE_ATTACHED, 0u);
    EXPECT_EQ(m.control, "\x01MSGID: 2:280/2 33333333");
    EXPECT_EQ(m.text, "File for you.\r");
    EXPECT_EQ(net->operations->close_area(net), 0);
}

namespace {

// Writes a local netmail from Sysop at 2:280/1 to Friend at 2:280/2.
int post_netmail(AreaHandle *area, const std::string &subject, const std::string &text) {
    // Zeroing the header first leaves each field not set below empty. The strings are copied
    // without a length check, so a subject must fit its field with the closing NUL.
    MessageHeader h{};
    std::strcpy(h.from, "Sysop");
    std::strcpy(h.to, "Friend");
    std::strcpy(h.subject, subject.c_str());
    h.attributes = ATTR_LOCAL | ATTR_PRIVATE;
    h.origin = {2, 280, 1, 0};
    h.destination = {2, 280, 2, 0};
    // DOS date and time words: year 1980 + 46 = 2026, month 12, day 1, and hour 10 with no minutes
    // or seconds.
    h.date_written = {static_cast<std::uint16_t>((46 << 9) | (12 << 5) | 1), static_cast<std::uint16_t>(10 << 11)};
    // Each message posted here has the same MSGID, so tests tell them apart by text or subject.
    return write_new_message(area, h, text, "\x01MSGID: 2:280/1 1234abcd");
}

// Joins the raw bytes of the files in no fixed order; the result is good only for asking whether
// some text is in there. An empty directory gives an empty string.
std::string packets(const std::string &dir) {
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(dir)) all += read_file(e.path().string());
    return all;
}

} // namespace

// crashmail reads header fields with signed bytes: a subfield length whose
// low byte is 0x80 or more is read wrong, and that message is not exported
// (nor reported).
TEST_F(JamCrashmail, ScanExportsLibraryNetmailItCanRead) {
    AreaHandle *area = open_area(dir.file("netmail").c_str(), AREA_MODE_CREATE, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    // 89 bytes of subfields besides the subject's.
    ASSERT_EQ(post_netmail(area, std::string(10, 's'), "Readable netmail.\r"), 0) << lib_error;
    // With the subject the lengths are 89 + 10 = 99 (0x63) and 89 + 50 = 139 (0x8B), one on each
    // side of 0x80.
    ASSERT_EQ(post_netmail(area, std::string(50, 'l'), "Unreadable netmail.\r"), 0) << lib_error;
    EXPECT_EQ(area->operations->close_area(area), 0);
    const JamFileView v = view_jam_base(dir.file("netmail"));
    // Offset 8 of a message header is the low byte of its subfield length. These two checks guard
    // the premise: if the library stored more or fewer subfields, the test would stop here and not
    // blame crashmail below. The casts matter where char is signed, since 0x8B would compare as a
    // negative number.
    ASSERT_LT(static_cast<unsigned char>(v.jhr[v.header_at(0) + 8]), 0x80);
    ASSERT_GE(static_cast<unsigned char>(v.jhr[v.header_at(1) + 8]), 0x80);

    ProgramResult scan = run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "SCAN"}, dir.path());
    ASSERT_EQ(scan.exit_status, 0) << scan.output;
    // Exported mail may be left as a packet or in the outbound directory, so both are searched.
    const std::string exported = packets(dir.file("pkt")) + packets(dir.file("outb"));
    // The capital R keeps this search from matching inside "Unreadable netmail.", so the two texts
    // can be looked for separately.
    EXPECT_NE(exported.find("Readable netmail."), std::string::npos) << scan.output;
    EXPECT_NE(exported.find("MSGID: 2:280/1 1234abcd"), std::string::npos);
    EXPECT_EQ(exported.find("Unreadable netmail."), std::string::npos) << scan.output;
    // It passes over the second without a word.
    EXPECT_NE(scan.output.find("1 message exported"), std::string::npos) << scan.output;
}

// The library writes and kills in an area crashmail tossed into; crashmail
// then tosses more, numbering on, and every message stays as it was.
TEST_F(JamCrashmail, KeepsTossingIntoAreasTheLibraryChanged) {
    ASSERT_EQ(toss(dir, {echomail()}, "00000001").exit_status, 0);
    const std::string name = dir.file("jamtest");
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM | AREA_ECHO);
    ASSERT_NE(area, nullptr) << lib_error;
    ASSERT_EQ(post_netmail(area, "Local one", "Local text.\r"), 0) << lib_error;
    ASSERT_EQ(post_netmail(area, "Local two", "Doomed text.\r"), 0) << lib_error;
    // Message 3 is the highest, the case where a tosser that counted only live messages would use
    // the number again. The area is closed before crashmail runs.
    ASSERT_EQ(area->operations->kill_msg(area, 3), 0) << lib_error;
    EXPECT_EQ(area->operations->close_area(area), 0);

    PacketMessage second = echomail();
    second.subject = "Second";
    const std::size_t at = second.text.find("11111111");
    second.text.replace(at, 8, "22222222");
    ProgramResult r = toss(dir, {second}, "00000002");
    ASSERT_EQ(r.exit_status, 0) << r.output;

    area = open_area(name.c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    // 4 and not 3: the killed message keeps its number. The active count below is 3, for messages
    // 1, 2 and 4.
    EXPECT_EQ(area->highest_msg, 4u);
    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.active(), 3u);
    ReadBack m;
    ASSERT_TRUE(read_back(area, 1, &m));
    EXPECT_STREQ(m.header.subject, "Hello");
    ASSERT_TRUE(read_back(area, 2, &m));
    EXPECT_EQ(m.text, "Local text.\r");
    EXPECT_FALSE(read_back(area, 3, &m));
    ASSERT_TRUE(read_back(area, 4, &m));
    EXPECT_STREQ(m.header.subject, "Second");
    // 24 characters are the \x01, the 7 of "MSGID: ", the 8 of the address with its space and the
    // 8 digits.
    EXPECT_EQ(m.control.substr(0, 24), "\x01MSGID: 2:280/2 22222222");
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// vesprill and `tessaly purge` on an area crashmail tossed into, named
// "jam" in the configuration: each deletes exactly its match, the other
// messages keep their bytes, and crashmail tosses on between the runs.
TEST_F(JamCrashmail, PurgedByBothProgramsBetweenTosses) {
    auto with_subject = [](const char *subject, const char *msgid) {
        PacketMessage m = echomail();
        m.subject = subject;
        m.text.replace(m.text.find("11111111"), 8, msgid);
        return m;
    };
    // "Cheap spam" becomes message 2. The one rule, "s spam", has to match it and later "More
    // SPAM" too, so the comparison of subjects must ignore case in both programs.
    ASSERT_EQ(toss(dir, {echomail(), with_subject("Cheap spam", "22222222")}, "00000001").exit_status, 0);
    const std::string name = dir.file("jamtest");
    write_file(dir.file("purge.cfg"), "area jamtest jam\ns spam\n");
    const JamFileView tossed = view_jam_base(name);
    // The headers lie one after the other, so the distance from the first to the second is the
    // whole first header with its subfields.
    const std::string first_header = tossed.jhr.substr(tossed.header_at(0), tossed.header_at(1) - tossed.header_at(0));

    ProgramResult r = run_program(VESPRILL_STATIC_PATH, {"purge.cfg"}, dir.path());
    EXPECT_EQ(r.exit_status, 0);
    // Only the end is compared, since this program prints other lines first; the output of tessaly
    // below is compared whole.
    EXPECT_TRUE(r.output.ends_with("\nScanning jamtest:\nNuked #2 - Found `Cheap spam'\n")) << r.output;
    ASSERT_EQ(toss(dir, {with_subject("More SPAM", "33333333")}, "00000002").exit_status, 0);
    r = run_tessaly({"purge", "purge.cfg"}, dir.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "Scanning jamtest:\nNuked #3 - Found `More SPAM'\n");

    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.active(), 1u);
    // Two of the three messages are deleted, yet the index still has three records, which is why
    // the second toss got number 3.
    EXPECT_EQ(v.index_count(), 3u);
    EXPECT_EQ(v.jhr.substr(v.header_at(0), first_header.size()), first_header);
    // 16 bytes are two index records of 8 bytes, so the record of the deleted message 2 must be
    // unchanged as well.
    EXPECT_EQ(v.jdx.substr(0, 16), tossed.jdx.substr(0, 16));
    r = run_tessaly({"check", "jamtest"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("jamtest: 0 damage"), std::string::npos) << r.output;
}

// The toolkit's commands on an area crashmail tossed: check finds no
// damage (crashmail's own CRCs are a warning, its NAME.cmhw nothing), link
// and trim change it through the library, and crashmail tosses on.
TEST_F(JamCrashmail, ToolkitCommandsWorkOnTossedAreas) {
    PacketMessage reply = echomail();
    reply.subject = "Re: Hello";
    // Both strings replaced are 23 characters long: 7 for the keyword, 8 for the address and
    // space, 8 digits. The reply gets its own MSGID and names the first message's in REPLY, which
    // is the pair that link joins.
    reply.text.replace(reply.text.find("MSGID: 2:280/2 11111111"), 23, "MSGID: 2:280/2 44444444");
    reply.text.replace(reply.text.find("REPLY: 2:280/9 abcdef01"), 23, "REPLY: 2:280/2 11111111");
    ASSERT_EQ(toss(dir, {echomail(), reply}, "00000001").exit_status, 0);
    const std::string name = dir.file("jamtest");
    auto tessaly = [&](const std::vector<std::string> &args) { return run_tessaly(args, dir.path()); };

    ProgramResult r = tessaly({"check", "jamtest"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("jamtest: 0 damage"), std::string::npos) << r.output;
    r = tessaly({"link", "jamtest"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // The view is taken after link has run; header 0 is message 1 and header 1 is message 2.
    JamFileView v = view_jam_base(name);
    EXPECT_EQ(le32(v.jhr, v.header_at(0) + 28), 2u); // Reply1st of #1
    EXPECT_EQ(le32(v.jhr, v.header_at(1) + 24), 1u); // ReplyTo of #2
    // The name is given with its .jhr ending here and without it elsewhere; both must lead to the
    // same base. Keeping one message deletes the older, and the date printed is the one from the
    // packet.
    r = tessaly({"trim", "jamtest.jhr", "--keep", "1"});
    EXPECT_EQ(r.output, "Trimming jamtest:\nTrimmed #1 - written 2026-12-01\n");

    PacketMessage third = echomail();
    third.text.replace(third.text.find("11111111"), 8, "55555555");
    ASSERT_EQ(toss(dir, {third}, "00000002").exit_status, 0);
    r = tessaly({"list", "jamtest"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // The line break and the padding tie the match to the number column, so a 1 elsewhere in a row
    // does not count.
    EXPECT_EQ(r.output.find("\n     1 "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n     2 "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n     3 "), std::string::npos) << r.output;
    r = tessaly({"check", "jamtest"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("jamtest: 0 damage"), std::string::npos) << r.output;
}

// crashmail keeps a JAM area's path in 79 characters: given one of 80 it
// tosses into the base of the name cut to 79, a base the library opens by
// that name; the longer one, which the library refuses, is never made.
TEST_F(JamCrashmail, CutsALongerPathToTheLongestTheLibraryTakes) {
    const std::string start = dir.path() + "/";
    // The filler makes the full path exactly 80 characters: start, then 80 - start - 5 letters,
    // then the 5 of "/area". With a start of 20 that is 55 letters. The temporary directory's path
    // must be short enough to leave room for this.
    const std::string sub = start + std::string(80 - start.size() - 5, 'd');
    std::filesystem::create_directory(sub);
    const std::string longer = sub + "/area";
    std::string p = prefs(dir.path());
    p.replace(p.find(dir.file("jamtest")), dir.file("jamtest").size(), longer);
    // Replaces the settings SetUp wrote, before crashmail has read them.
    write_file(dir.file("crashmail.prefs"), p);
    ASSERT_EQ(toss(dir, {echomail()}, "00000001").exit_status, 0);

    EXPECT_FALSE(std::filesystem::exists(longer + ".jhr"));
    EXPECT_EQ(open_area(longer.c_str(), AREA_MODE_READ_ONLY, AREA_JAM), nullptr);
    // Only the last letter is lost, so the name ends in "/are" and the base lands in the directory
    // made above.
    const std::string cut = longer.substr(0, 79);
    AreaHandle *area = open_area(cut.c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    ReadBack m;
    ASSERT_TRUE(read_back(area, 1, &m));
    EXPECT_STREQ(m.header.subject, "Hello");
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// crashmaint's MAINT deletes by rewriting the header it read with bytes
// taken as signed: check names the subfield length it left, and what it was.
TEST_F(JamCrashmail, CheckNamesTheLengthsCrashmaintRewrote) {
    PacketMessage second = echomail();
    second.text.replace(second.text.find("11111111"), 8, "66666666");
    ASSERT_EQ(toss(dir, {echomail(), second}, "00000001").exit_status, 0);
    const JamFileView before = view_jam_base(dir.file("jamtest"));
    // The length is taken before MAINT runs, because afterwards the header no longer holds it.
    const std::uint32_t length = le32(before.jhr, before.header_at(0) + 8);
    // The line falls under JAMTEST, the last area in the settings: one message is kept, so MAINT
    // deletes message 1 and rewrites its header.
    write_file(dir.file("crashmail.prefs"), prefs(dir.path()) + "KEEPNUM 1\n");
    ProgramResult r = run_program("/usr/bin/crashmaint", {"SETTINGS", dir.file("crashmail.prefs"), "MAINT"}, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.output;
    ASSERT_NE(r.output.find("1 messages deleted"), std::string::npos) << r.output;
    // A low byte under 0x80 is the same signed or unsigned; such a length would survive the
    // rewrite and leave check nothing to find.
    ASSERT_GE(length & 0xFF, 0x80u) << "the fixture no longer has a length crashmaint rewrites wrong";
    r = run_tessaly({"check", "jamtest"}, dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.output;
    // A low byte read as signed is 256 too small, hence the subtraction. It wraps in 32 bits: a
    // length of 200 would become 4294967240, far past the end of any such file.
    EXPECT_NE(r.output.find("message 1  frame 1024  subfields of " + std::to_string(static_cast<std::uint32_t>(length - 0x100)) +
                            " bytes reach past the header file (the length reads as a program that takes bytes as "
                            "signed rewrites it; it was " + std::to_string(length) + ")"),
              std::string::npos)
        << r.output;
    // The count is 1 although two lines about message 1 are looked for: the note on the rewritten
    // header is not counted as damage.
    EXPECT_NE(r.output.find("jamtest: 1 damage"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("message 1  frame 1024  the header was rewritten by a program that takes bytes as "
                            "signed"),
              std::string::npos)
        << r.output;
}

// While the library holds lock_area, crashmail writes nothing into the
// base; it waits and tosses once the lock is let go.
TEST_F(JamCrashmail, WaitsForTheLibrarysLock) {
    ASSERT_EQ(toss(dir, {echomail()}, "00000001").exit_status, 0);
    const std::string name = dir.file("jamtest");
    // The first pipe tells the parent that the lock is held, the second what the child saw while
    // it held it.
    int locked[2], report[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(report), 0);
    // The lock is held by another process because toss keeps this one waiting until crashmail has
    // ended. The child leaves by _exit on each path, so it runs none of the destructors or gtest
    // code it inherited.
    const pid_t pid = fork();
    if (pid == 0) {
        start_default_library();
        AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
        if (area == nullptr || area->operations->lock_area(area) != 0) _exit(1);
        // Taken under the lock and before the parent is told, so crashmail has not been started
        // yet and any later difference is its doing.
        const std::string before = read_file(name + ".jhr") + read_file(name + ".jdx");
        char c = 'l';
        if (::write(locked[1], &c, 1) != 1) _exit(1);
        sleep(2); // crashmail retries once a second
        // Compared before the unlock: 'u' for unchanged, 'w' for written. Afterwards crashmail may
        // rightly change both files.
        c = before == read_file(name + ".jhr") + read_file(name + ".jdx") ? 'u' : 'w';
        if (::write(report[1], &c, 1) != 1) _exit(1);
        _exit(area->operations->unlock_area(area) == 0 && area->operations->close_area(area) == 0 ? 0 : 1);
    }
    char c = 0;
    // Blocks until the lock is held; tossing earlier could let crashmail finish before there was
    // anything to wait for.
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    PacketMessage second = echomail();
    second.text.replace(second.text.find("11111111"), 8, "22222222");
    ProgramResult r = toss(dir, {second}, "00000002");
    // The child's answer stays in the pipe while toss runs, so reading it this late loses nothing.
    ASSERT_EQ(::read(report[0], &c, 1), 1);
    EXPECT_EQ(c, 'u') << "crashmail wrote while the library held the lock";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->highest_msg, 2u);
    ReadBack m;
    EXPECT_TRUE(read_back(area, 2, &m));
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// What crashmaint's MAINT leaves (a deleted header whose subfield length
// and other words it wrote back as signed bytes) `tessaly repair` mends:
// check is clean, the message left reads as crashmail tossed it.
TEST_F(JamCrashmail, RepairMendsWhatCrashmaintRewrote) {
    PacketMessage second = echomail();
    second.text.replace(second.text.find("11111111"), 8, "66666666");
    ASSERT_EQ(toss(dir, {echomail(), second}, "00000001").exit_status, 0);
    const std::string name = dir.file("jamtest");
    // The state before MAINT, against which both the mended length and the untouched message are
    // measured.
    const JamFileView before = view_jam_base(name);
    write_file(dir.file("crashmail.prefs"), prefs(dir.path()) + "KEEPNUM 1\n");
    ProgramResult r = run_program("/usr/bin/crashmaint", {"SETTINGS", dir.file("crashmail.prefs"), "MAINT"}, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.output;
    // Damage must be there first, or the clean check after the repair would prove nothing.
    ASSERT_EQ(run_tessaly({"check", "jamtest"}, dir.path()).exit_status, 1);

    r = run_tessaly({"repair", "jamtest"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // The first message header starts right after the 1024 bytes of the file header, and its
    // subfield length is at offset 8.
    EXPECT_NE(r.output.find("message 1: subfield length put back to " + std::to_string(le32(before.jhr, 1024 + 8))),
              std::string::npos)
        << r.output;
    r = run_tessaly({"check", "jamtest"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("jamtest: 0 damage"), std::string::npos) << r.output;
    const JamFileView v = view_jam_base(name);
    // Everything from message 2's header to the end of the file must be byte for byte as tossed,
    // so the repair may touch only what lies before it.
    EXPECT_EQ(v.jhr.substr(v.header_at(1)), before.jhr.substr(before.header_at(1)));
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    ASSERT_NE(area, nullptr);
    ReadBack m;
    // The repair mends the header but does not bring the message back: it stays deleted.
    EXPECT_FALSE(read_back(area, 1, &m));
    ASSERT_TRUE(read_back(area, 2, &m));
    EXPECT_TRUE(m.text.starts_with(kEchoBody)) << m.text;
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// After `tessaly pack` (deleted messages at the start and in the middle)
// crashmail tosses on into the base with the next number, and the library
// reads every message.
TEST_F(JamCrashmail, TossesOnAfterAPack) {
    auto with_subject = [](const std::string &subject, const std::string &msgid) {
        PacketMessage m = echomail();
        m.subject = subject;
        m.text.replace(m.text.find("11111111"), 8, msgid);
        return m;
    };
    // Messages 1 to 4, of which the purge deletes 1 and 3. The first can be dropped by raising the
    // base number; the third lies between two that are kept.
    ASSERT_EQ(toss(dir, {with_subject("Spam 1", "10000001"), with_subject("Keep 2", "10000002"),
                         with_subject("Spam 3", "10000003"), with_subject("Keep 4", "10000004")},
                   "00000001")
                  .exit_status,
              0);
    write_file(dir.file("purge.cfg"), "area jamtest jam\ns spam\n");
    ProgramResult r = run_tessaly({"purge", "purge.cfg"}, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.output;
    r = run_tessaly({"pack", "jamtest"}, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.output;
    // The base number is that of the first index record. It rises to 2 because message 2 is now
    // the first, and this is how the kept messages hold their numbers though a record in front of
    // them is gone.
    EXPECT_NE(r.output.find("2 messages kept with their numbers, 2 deleted ones removed; base number 2 (was 1)"),
              std::string::npos)
        << r.output;
    ASSERT_EQ(toss(dir, {with_subject("Keep 5", "10000005")}, "00000002").exit_status, 0);

    const std::string name = dir.file("jamtest");
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    ASSERT_NE(area, nullptr);
    // Base number 2 and the places of messages 2, 3 and 4 make 5 the next number. The deleted
    // message 3 must still have its index record, or message 4 would have moved down to 3.
    EXPECT_EQ(area->highest_msg, 5u);
    ReadBack m;
    for (std::uint32_t n : {1u, 3u}) EXPECT_FALSE(read_back(area, n, &m)) << n;
    for (std::uint32_t n : {2u, 4u, 5u}) {
        ASSERT_TRUE(read_back(area, n, &m)) << n;
        // Each subject carries the number its message was tossed under, so a message that had
        // moved to another number would show here.
        EXPECT_EQ(std::string(m.header.subject), "Keep " + std::to_string(n));
        EXPECT_TRUE(m.text.starts_with(kEchoBody)) << m.text;
    }
    EXPECT_EQ(area->operations->close_area(area), 0);
    // Checked after the toss, so this covers the base as pack left it and as crashmail then
    // extended it.
    r = run_tessaly({"check", "jamtest"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("jamtest: 0 damage"), std::string::npos) << r.output;
}
