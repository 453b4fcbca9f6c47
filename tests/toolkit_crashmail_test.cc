// A directory area shared with Debian's crashmail tosser, which keeps its
// high-water mark in 1.msg: messages the toolkit posts are all exported by
// crashmail SCAN and none is overwritten by its mark, also after the top
// messages were deleted (the mark is lowered, in its own file only);
// netmail it tosses is dated by its date text and trimmed by age, and its
// replies are linked.
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

const char *kCrashmail = "/usr/bin/crashmail";

// Builds the tosser's configuration with each path under root. The addresses must agree with the
// posts below: the AKA is their --orig, and the one node, which the ROUTE pattern sends everything
// to, is their --dest. MSG_HIGHWATER turns on the mark in 1.msg that the test is about.
std::string prefs(const std::string &root) {
    return "SYSOP \"Sysop\"\n"
           "LOGFILE \"" + root + "/crashmail.log\"\n"
           "LOGLEVEL 5\n"
           "DUPEFILE \"" + root + "/dupes\" 200\n"
           "STATSFILE \"" + root + "/stats\"\n"
           "INBOUND \"" + root + "/inb\"\n"
           "OUTBOUND \"" + root + "/outb\"\n"
           "TEMPDIR \"" + root + "/tmp\"\n"
           "CREATEPKTDIR \"" + root + "/tmp\"\n"
           "PACKETDIR \"" + root + "/pkt\"\n"
           "DEFAULTZONE 2\n"
           "MSG_HIGHWATER\n"
           "AKA 2:280/1\n"
           "DOMAIN \"FidoNet\"\n"
           "NODE 2:280/2.0 \"\" \"\" PACKNETMAIL\n"
           "ROUTE \"*:*/*.*\" \"2:280/2.0\" 2:280/1\n"
           "NETMAIL \"NETMAIL\" 2:280/1 MSG \"" + root + "/netmail\"\n";
}

// Sets up the tosser's folders and configuration in dir.
void make_node(const TempDir &dir) {
    for (const char *sub : {"inb", "outb", "tmp", "pkt", "netmail", "new"}) std::filesystem::create_directory(dir.file(sub));
    write_file(dir.file("crashmail.prefs"), prefs(dir.path()));
}

// Joins the contents of the files directly in dir. Directory order is unspecified, so callers can
// only search the result for substrings.
std::string packets(const std::string &dir) {
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(dir)) all += read_file(e.path().string());
    return all;
}

} // namespace

TEST(ToolkitCrashmail, ScanExportsEveryPostedNetmailAndOverwritesNone) {
    if (!std::filesystem::exists(kCrashmail)) GTEST_SKIP() << "crashmail is not installed";
    TempDir dir;
    make_node(dir);

    const char *texts[] = {"First netmail text.", "Second netmail text."};
    for (int k = 0; k < 2; ++k) {
        ProgramResult r = run_tessaly_with_input({"post", "netmail", "--from", "Sysop", "--to", "Friend", "--subject",
                                                  "Hello " + std::to_string(k + 1), "--orig", "2:280/1", "--dest",
                                                  "2:280/2"},
                                                 dir.path(), std::string(texts[k]) + "\n");
        ASSERT_EQ(r.exit_status, 0) << r.output;
        EXPECT_EQ(r.output.substr(0, 9), "Posted #" + std::to_string(k + 2));
    }
    auto posted = snapshot(dir.file("netmail"));

    ProgramResult scan = run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "SCAN"}, dir.path());
    ASSERT_EQ(scan.exit_status, 0) << scan.output;
    EXPECT_NE(scan.output.find("2 messages exported"), std::string::npos) << scan.output;
    std::string exported = packets(dir.file("pkt"));
    for (const char *text : texts) EXPECT_NE(exported.find(text), std::string::npos) << text;
    EXPECT_NE(exported.find("MSGID: 2:280/1 "), std::string::npos);

    // 1.msg is crashmail's mark now; both messages keep their text.
    auto after = snapshot(dir.file("netmail"));
    ASSERT_EQ(after.count("1.msg"), 1u);
    EXPECT_EQ(after["1.msg"].substr(0, 12), "CrashMail II");
    for (const char *name : {"2.msg", "3.msg"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1u);
        EXPECT_EQ(after[name].substr(190), posted[name].substr(190));
        EXPECT_EQ(after[name].substr(0, 144), posted[name].substr(0, 144));
    }
}

// crashmail writes bytes 176-183 of the netmail it tosses as the zones and
// points of the older header layout: the date shown, and the one trim goes
// by, is the date text; the points are read from those words too.
TEST(ToolkitCrashmail, TossedNetmailIsDatedByItsDateTextAndTrimmedByAge) {
    if (!std::filesystem::exists(kCrashmail)) GTEST_SKIP() << "crashmail is not installed";
    TempDir dir;
    make_node(dir);
    write_file(dir.file("text"), "Netmail text.\n");
    // One packet at a time: crashwrite names them by the clock.
    for (const std::string subject : {"Old", "New"}) {
        ProgramResult w = run_program("/usr/bin/crashwrite",
                                      {"DIR", dir.file("new"), "FROMNAME", "Friend", "FROMADDR", "2:280/2.5", "TONAME",
                                       "Sysop", "TOADDR", "2:280/1", "SUBJECT", subject, "TEXT", dir.file("text")},
                                      dir.path());
        ASSERT_EQ(w.exit_status, 0) << w.output;
        for (const auto &e : std::filesystem::directory_iterator(dir.file("new"))) {
            if (subject == "Old") {
                // The packed message's date text follows the packet header
                // (58 bytes) and the message's seven words.
                std::string packet = read_file(e.path().string());
                ASSERT_GT(packet.size(), 92u);
                packet.replace(72, 19, "05 Mar 19  14:07:30");
                write_file(e.path().string(), packet);
            }
        }
        ProgramResult toss = run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "TOSSDIR", dir.file("new"),
                                                      "NOSECURITY"},
                                         dir.path());
        ASSERT_EQ(toss.exit_status, 0) << toss.output;
    }
    ProgramResult list = run_tessaly({"list", "netmail", "--json"}, dir.path());
    ASSERT_EQ(list.exit_status, 0) << list.output;
    nlohmann::json j = nlohmann::json::parse(list.output);
    ASSERT_EQ(j.size(), 2u) << list.output;
    EXPECT_EQ(j[0]["subject"], "Old");
    EXPECT_EQ(j[0]["date_written"], "2019-03-05T14:07:30");
    ASSERT_TRUE(j[1]["date_written"].is_string()) << list.output;
    EXPECT_NE(j[1]["date_written"].get<std::string>().substr(0, 4), "1980");
    const std::uint32_t old_number = j[0]["number"];

    ProgramResult show = run_tessaly({"show", "netmail", std::to_string(old_number)}, dir.path());
    ASSERT_EQ(show.exit_status, 0) << show.output;
    EXPECT_NE(show.output.find("From:       Friend, 2:280/2.5\nTo:         Sysop, 2:280/1.0\n"), std::string::npos)
        << show.output;
    EXPECT_NE(show.output.find("Written:    2019-03-05 14:07:30\n"), std::string::npos) << show.output;

    ProgramResult trim = run_tessaly({"trim", "netmail", "--older-than", "60"}, dir.path());
    ASSERT_EQ(trim.exit_status, 0) << trim.output;
    EXPECT_EQ(trim.output, "Trimming netmail:\nTrimmed #" + std::to_string(old_number) + " - written 2019-03-05\n");
    list = run_tessaly({"list", "netmail", "--json"}, dir.path());
    j = nlohmann::json::parse(list.output);
    ASSERT_EQ(j.size(), 1u) << list.output;
    EXPECT_EQ(j[0]["subject"], "New");
}

// A reply that crashmail tosses after its root is linked to it; each file
// keeps every byte but its two reply words (crashmail's zone words in the
// date fields too), and a SCAN afterwards exports nothing.
TEST(ToolkitCrashmail, TossedRepliesAreLinkedInPlace) {
    if (!std::filesystem::exists(kCrashmail)) GTEST_SKIP() << "crashmail is not installed";
    TempDir dir;
    make_node(dir);
    auto toss = [&dir](const std::string &subject, const std::string &text) {
        write_file(dir.file("text"), text);
        ProgramResult w = run_program("/usr/bin/crashwrite",
                                      {"DIR", dir.file("new"), "FROMNAME", "Friend", "FROMADDR", "2:280/2", "TONAME",
                                       "Sysop", "TOADDR", "2:280/1", "SUBJECT", subject, "TEXT", dir.file("text")},
                                      dir.path());
        ASSERT_EQ(w.exit_status, 0) << w.output;
        ProgramResult t = run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "TOSSDIR", dir.file("new"),
                                                   "NOSECURITY"},
                                      dir.path());
        ASSERT_EQ(t.exit_status, 0) << t.output;
    };
    toss("Root", "Root text.\n");
    const std::string root = snapshot(dir.file("netmail")).at("2.msg");
    const std::size_t at = root.find("MSGID: ");
    ASSERT_NE(at, std::string::npos);
    const std::string msgid = root.substr(at + 7, root.find('\r', at) - at - 7);
    toss("Re: Root", "\x01REPLY: " + msgid + "\nReply text.\n");
    const auto tossed = snapshot(dir.file("netmail"));
    ASSERT_EQ(tossed.count("3.msg"), 1u);

    ProgramResult r = run_tessaly({"link", "netmail"}, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output, "Linking netmail:\nLinked #2 - reply to -, replies #3\nLinked #3 - reply to #2, replies -\n");
    const auto linked = snapshot(dir.file("netmail"));
    // Each file as tossed, with reply to (184) and next reply (188) set.
    const struct {
        const char *name;
        std::string reply_to, next_reply;
    } wanted[] = {{"2.msg", std::string(2, '\0'), std::string("\3\0", 2)},
                  {"3.msg", std::string("\2\0", 2), std::string(2, '\0')}};
    for (const auto &w : wanted) {
        SCOPED_TRACE(w.name);
        std::string expected = tossed.at(w.name);
        expected.replace(184, 2, w.reply_to);
        expected.replace(188, 2, w.next_reply);
        EXPECT_EQ(expected, linked.at(w.name));
    }

    ProgramResult scan = run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "SCAN"}, dir.path());
    ASSERT_EQ(scan.exit_status, 0) << scan.output;
    EXPECT_NE(scan.output.find("No messages exported"), std::string::npos) << scan.output;
}

namespace {

// Posts one netmail; its number.
std::uint32_t post_netmail(const TempDir &dir, const std::string &text) {
    ProgramResult r = run_tessaly_with_input({"post", "netmail", "--from", "Sysop", "--to", "Friend", "--subject",
                                              "Hi", "--orig", "2:280/1", "--dest", "2:280/2"},
                                             dir.path(), text + "\n");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.output.rfind("Posted #", 0) == 0 ? static_cast<std::uint32_t>(std::stoul(r.output.substr(8))) : 0;
}

// crashmail's mark: the reply word of 1.msg.
unsigned mark_of(const TempDir &dir) {
    const std::string mark = read_file(dir.file("netmail/1.msg"));
    return mark.size() < 190 ? 0 : static_cast<unsigned char>(mark[184]) | static_cast<unsigned char>(mark[185]) << 8;
}

// A SCAN into an empty packet folder: what it exported.
std::string scan(const TempDir &dir) {
    for (const auto &e : std::filesystem::directory_iterator(dir.file("pkt"))) std::filesystem::remove(e.path());
    ProgramResult s = run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "SCAN"}, dir.path());
    EXPECT_EQ(s.exit_status, 0) << s.output;
    return packets(dir.file("pkt"));
}

} // namespace

// crashmail's SCAN looks only above its mark. Once the messages at the top
// of the area are gone (deleted by any program, or by trim), a new message
// numbered after the highest lies at or below the mark: post lowers the
// mark to the highest message first, and trim lowers it when it deletes
// above it, so the next post is exported, and nothing is exported twice.
TEST(ToolkitCrashmail, PostsAfterTheTopMessagesAreDeletedAreExported) {
    if (!std::filesystem::exists(kCrashmail)) GTEST_SKIP() << "crashmail is not installed";
    TempDir dir;
    make_node(dir);
    for (int k = 0; k < 3; ++k) post_netmail(dir, "Sent before " + std::to_string(k));
    EXPECT_NE(scan(dir).find("Sent before 2"), std::string::npos);
    ASSERT_EQ(mark_of(dir), 4u);

    // Another program deletes the top two.
    std::filesystem::remove(dir.file("netmail/3.msg"));
    std::filesystem::remove(dir.file("netmail/4.msg"));
    EXPECT_EQ(post_netmail(dir, "After a deletion."), 3u);
    EXPECT_EQ(mark_of(dir), 2u);
    std::string exported = scan(dir);
    EXPECT_NE(exported.find("After a deletion."), std::string::npos);
    EXPECT_EQ(exported.find("Sent before"), std::string::npos);
    ASSERT_EQ(mark_of(dir), 3u);

    // trim deletes the top message, an old one.
    MsgFile old;
    old.from = "Friend";
    old.to = "Sysop";
    old.subject = "Old";
    old.written_date = dos_date(2019, 3, 5);
    old.body = "Old text.\r";
    write_msg_file(dir.file("netmail/4.msg"), old);
    scan(dir);
    ASSERT_EQ(mark_of(dir), 4u);
    ProgramResult trim = run_tessaly({"trim", "netmail", "--older-than", "60"}, dir.path());
    ASSERT_EQ(trim.exit_status, 0) << trim.output;
    EXPECT_EQ(trim.output, "Trimming netmail:\nTrimmed #4 - written 2019-03-05\n");
    EXPECT_EQ(mark_of(dir), 3u);
    EXPECT_EQ(post_netmail(dir, "After a trim."), 4u);
    exported = scan(dir);
    EXPECT_NE(exported.find("After a trim."), std::string::npos);
    EXPECT_EQ(exported.find("After a deletion."), std::string::npos);
}

namespace {

MsgFile crashmail_mark(std::uint16_t mark) {
    MsgFile m;
    m.from = "CrashMail II";
    m.subject = "HighWater mark";
    m.reply_to = mark;
    return m;
}

// An area holding messages 2 and 3 and, as 1.msg, crashmail's mark at 9.
void area_with_mark_above(const TempDir &dir) {
    std::filesystem::create_directory(dir.file("net"));
    MsgFile msg;
    msg.subject = "Hi";
    msg.body = "Text\r";
    for (const char *name : {"net/2.msg", "net/3.msg"}) write_msg_file(dir.file(name), msg);
    write_file(dir.file("text"), "Posted.\n");
}

const std::vector<std::string> kPostToNet = {"post", "net", "--from", "a", "--to", "b", "--subject", "c", "--file",
                                             "text"};

} // namespace

// The mark's file is written in place only when it is a plain file of one
// name that the user may write: a link is not followed (it is no file of the
// area), a second name or a file the user may not write fails the post,
// which writes nothing then, since its message would never be exported.
TEST(ToolkitHighWater, AMarkIsLoweredOnlyInItsOwnFile) {
    const std::string mark = msg_file_bytes(crashmail_mark(9));
    {
        TempDir dir;
        area_with_mark_above(dir);
        write_file(dir.file("elsewhere"), mark);
        std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("net/1.msg"));
        ProgramResult r = run_tessaly(kPostToNet, dir.path());
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_EQ(mark, read_file(dir.file("elsewhere")));
    }
    {
        TempDir dir;
        area_with_mark_above(dir);
        write_file(dir.file("net/1.msg"), mark);
        std::filesystem::create_hard_link(dir.file("net/1.msg"), dir.file("second"));
        const auto before = snapshot(dir.path());
        ProgramResult r = run_tessaly(kPostToNet, dir.path());
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_EQ("tessaly: cannot lower the high-water mark in net/1.msg: it has another name (a hard link); "
                  "nothing written\n",
                  r.output);
        EXPECT_EQ(before, snapshot(dir.path()));
    }
}

TEST(ToolkitHighWater, AnotherUserPostsBelowAMarkTheyMayNotWriteOnlyWhereItNeedsNoChange) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    TempDir dir;
    area_with_mark_above(dir);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    std::filesystem::permissions(dir.file("net"), std::filesystem::perms(0777), std::filesystem::perm_options::replace);
    auto as_nobody = [] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(124);
        if (access(toolkit_for_any_user().c_str(), X_OK) != 0) _exit(124);
    };
    for (std::uint16_t at : {9, 3}) {
        SCOPED_TRACE(at);
        write_file(dir.file("net/1.msg"), msg_file_bytes(crashmail_mark(at)));
        std::filesystem::permissions(dir.file("net/1.msg"), std::filesystem::perms(0644),
                                     std::filesystem::perm_options::replace);
        const auto before = snapshot(dir.path());
        ProgramResult r = run_program(toolkit_for_any_user(), kPostToNet, dir.path(), as_nobody);
        if (r.exit_status == 124) GTEST_SKIP() << "uid 65534 cannot run " << toolkit_for_any_user();
        if (at == 9) {
            EXPECT_EQ(1, r.exit_status) << r.output;
            EXPECT_EQ("tessaly: cannot lower the high-water mark in net/1.msg: Permission denied; nothing written\n",
                      r.output);
            EXPECT_EQ(before, snapshot(dir.path()));
        } else {
            EXPECT_EQ(0, r.exit_status) << r.output;
            EXPECT_EQ("Posted #4 (uid 4)\n", r.output);
        }
    }
}

// The library's own mark is lowered too, through the library.
TEST(ToolkitHighWater, TheLibrarysOwnMarkIsLowered) {
    TempDir dir;
    area_with_mark_above(dir);
    MsgFile own;
    own.from = "-=|\xff" "Brindlemar\xff|=-";
    own.reply_to = 9;
    write_msg_file(dir.file("net/1.msg"), own);
    ProgramResult r = run_tessaly(kPostToNet, dir.path());
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("Posted #4 (uid 4)\n", r.output);
    const std::string mark = read_file(dir.file("net/1.msg"));
    ASSERT_GE(mark.size(), 190u);
    EXPECT_EQ(std::string("\3\0", 2), mark.substr(184, 2));
}
