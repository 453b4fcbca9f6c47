// The purge program, both builds, over directory areas written byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/dir_area_fixture.h"
#include "support/run_program.h"

using namespace testing_support;

namespace {

// The literal is split after \xff because a hex escape takes in every hex digit that follows, so
// it would swallow the B. The result is 18 bytes, 3 + 1 + 10 + 1 + 3, the length compared at the
// start of 1.msg below.
const std::string kMarker = "-=|\xff" "Brindlemar\xff|=-";

// A test puts message files into area, calls purge() and checks both the printed lines and the
// files left behind. The configuration goes to work, a separate directory, so area starts with
// just the files the test put there.
class DirPurgeTest : public testing::TestWithParam<std::string> {
protected:
    void put(const std::string &name, const MsgFile &m) { write_msg_file(area.file(name), m); }
    bool present(const std::string &name) const { return path_exists(area.file(name)); }

    // Runs the purge with these pattern lines for the area and returns what it
    // printed after the banner.
    std::string purge(const std::string &patterns) {
        write_file(work.file("vesprill.cfg"), "area " + area.path() + "\n" + patterns);
        const ProgramResult r = run_program(GetParam(), {}, work.path());
        EXPECT_EQ(0, r.exit_status);
        const std::size_t at = r.output.find("Scanning ");
        // Without the word the whole output comes back, so the failed comparison shows what was
        // printed instead.
        return at == std::string::npos ? r.output : r.output.substr(at);
    }
    std::string scanning() const { return "Scanning " + area.path() + ":\n"; }

    // The body here is 23 bytes, shorter than the one the program writes, so a rewritten 1.msg can
    // be told from this one by its size.
    static MsgFile marker(std::uint16_t mark) {
        MsgFile m = plain_message("High wadda' mark", "NOECHO\r\rPlease ignore.\r");
        m.from = m.to = kMarker;
        m.reply_to = mark;
        m.attributes = 0x010D;
        return m;
    }

    TempDir work;
    TempDir area;
};

TEST_P(DirPurgeTest, DeletesExactlyTheMatchingMessages) {
    put("1.msg", plain_message("Hello"));
    put("2.msg", plain_message("Cheap SPAM offer"));
    put("5.msg", plain_message("Minutes", std::string("Click to UnSubscribe.\r") + '\0'));
    MsgFile kludge_only = plain_message("Keep me", std::string("Nothing here.\r") + '\0');
    kludge_only.body = "\x01MSGID: 1:2/3 unsubscribe\r" + kludge_only.body;
    put("7.MSG", kludge_only);
    MsgFile foreign = foreign_echo_message();
    put("8.MSG", foreign);
    put("9.msg", plain_message("Re: spam again")); // the highest

    // Matching ignores case. A subject hit prints the message's subject, while a body hit prints
    // the pattern as the configuration spells it. Message 7 stays because its word occurs only in
    // a line that starts with 0x01.
    EXPECT_EQ(scanning() +
                  "Nuked #2 - Found `Cheap SPAM offer'\n"
                  "Nuked #5 - Found `unsubscribe'\n"
                  "Nuked #8 - Found `second LINE'\n"
                  "Nuked #9 - Found `Re: spam again'\n",
              purge("s spam\nb unsubscribe\nb second LINE\n"));
    EXPECT_EQ(msg_file_bytes(plain_message("Hello")), read_file(area.file("1.msg")));
    EXPECT_FALSE(present("2.msg"));
    EXPECT_FALSE(present("5.msg"));
    EXPECT_EQ(msg_file_bytes(kludge_only), read_file(area.file("7.MSG")));
    EXPECT_FALSE(present("8.MSG"));
    EXPECT_FALSE(present("9.msg"));

    // Nothing is left to delete.
    EXPECT_EQ(scanning(), purge("s spam\nb unsubscribe\nb second LINE\n"));
}

TEST_P(DirPurgeTest, MarkMessageRewrittenExactlyWhenTheMarkedMessageGoes) {
    put("1.msg", marker(4));
    put("2.msg", plain_message("spam two"));
    put("4.msg", plain_message("Four"));
    put("6.msg", plain_message("Six"));

    // The marked message stays: 1.msg is left as it was.
    EXPECT_EQ(scanning() + "Nuked #2 - Found `spam two'\n", purge("s spam\n"));
    EXPECT_EQ(msg_file_bytes(marker(4)), read_file(area.file("1.msg")));

    // The marked message goes: the mark drops to 3 and 1.msg is written anew.
    EXPECT_EQ(scanning() + "Nuked #4 - Found `Four'\n", purge("s four\n"));
    const std::string one = read_file(area.file("1.msg"));
    ASSERT_EQ(367u, one.size());
    EXPECT_EQ(kMarker, one.substr(0, 18));
    // The mark is a 16-bit little-endian value at offset 184. It becomes 4 - 1 = 3 even though
    // there is no 3.msg.
    EXPECT_EQ(std::string("\x03\x00", 2), one.substr(184, 2));
    EXPECT_EQ(std::string("\x0D\x01", 2), one.substr(186, 2));
    EXPECT_TRUE(present("6.msg"));
}

TEST_P(DirPurgeTest, MessagesWithoutTextAreNotTested) {
    // The subject matches, but with an empty body the message is passed over; one byte of text in
    // 3.msg is enough to have it tested.
    put("1.msg", plain_message("spam", ""));
    put("3.msg", plain_message("spam", "x"));
    EXPECT_EQ(scanning() + "Nuked #3 - Found `spam'\n", purge("s spam\n"));
    EXPECT_TRUE(present("1.msg"));
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, DirPurgeTest, testing::ValuesIn(purge_programs()),
                         [](const testing::TestParamInfo<std::string> &param) {
                             // Test names may not contain the slashes and dots of a program path,
                             // so each path is reduced to one word.
                             return param.param.find("shared") != std::string::npos ? "Shared"
                                                                                    : "Static";
                         });

} // namespace
