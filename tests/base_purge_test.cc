// The purge program end to end on indexed bases written byte by byte, alone
// and next to a directory area, with both builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/msg_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using namespace testing_support;

namespace {

// The program's output is compared whole, so each expected text begins with this.
const std::string banner =
    "\nVESPRILL  Quandrel (prerelease), Version 3.14159265358979.\n"
    "Deletes the messages that match the patterns of its configuration file.\n"
    "\n";

// Runs the program named by the parameter in a directory of its own. purge replaces the
// configuration file at each call and runs there, so area names in it are relative to dir, and a
// second call works on what the first one left.
class BasePurge : public ::testing::TestWithParam<std::string> {
protected:
    ProgramResult purge(const std::string &config) {
        write_file(dir.file("vesprill.cfg"), config);
        return run_program(GetParam(), {}, dir.path());
    }
    TempDir dir;
};

FixtureMessage message(const std::string &from, const std::string &subject, const std::string &text) {
    FixtureMessage m;
    m.from = from;
    m.to = "All";
    m.subject = subject;
    m.text = text;
    return m;
}

} // namespace

TEST_P(BasePurge, DeletesExactlyTheMatchingMessages) {
    BaseFixture fixture("base");
    fixture.add_message(message("Alice", "Hello", "Hi there.\r"));
    fixture.add_message(message("Bob", "Cheap spam offer", "Buy now.\r"));
    fixture.add_message(message("Carol", "Re: Hello", "Click to unsubscribe.\r"));
    fixture.add_message(message("Dave", "Minutes", "Nothing to see.\r"));
    fixture.add_message(message("Sam Spammer", "Offer", "Money.\r"));
    fixture.add_message(message("Eve", "Notes", std::string("Kept.\r") + '\0'));
    fixture.add_free(64);
    fixture.write(dir.file("base"));
    const std::vector<std::uint32_t> frames = fixture.message_order();
    const std::uint32_t old_free = fixture.free_order().front();

    ProgramResult r = purge("area $base\nf spammer\nb UNSUBSCRIBE\ns spam\n");
    EXPECT_EQ(0, r.exit_status);
    // #2 appears twice because a kill renumbers: once Bob's message is gone, Carol's is number 2.
    // Dave's is number 2 after that and stays, and Sam's, at first 5, is found at 3. Matching
    // ignores case; the report quotes the whole field for a sender or subject, but the pattern as
    // configured for the text.
    EXPECT_EQ(banner + "Scanning base:\n"
                       "Nuked #2 - Found `Cheap spam offer'\n"
                       "Nuked #2 - Found `UNSUBSCRIBE'\n"
                       "Nuked #3 - Found `Sam Spammer'\n",
              r.output);

    BaseView view = read_base(dir.file("base"));
    EXPECT_EQ("", check_base(view));
    EXPECT_EQ(3u, view.header.message_count);
    EXPECT_EQ((std::vector<std::uint32_t>{1, 4, 6}), view.uids());
    EXPECT_EQ((std::vector<std::uint32_t>{frames[0], frames[3], frames[5]}), view.message_chain());
    // The old free frame stays at the head, and the killed frames follow in the order of the
    // kills.
    EXPECT_EQ((std::vector<std::uint32_t>{old_free, frames[1], frames[2], frames[4]}), view.free_chain());
    EXPECT_EQ(72u, view.index.size());
    EXPECT_EQ(std::string(36, '\0'), view.index.substr(36));
    EXPECT_EQ(7u, view.header.next_uid);
    EXPECT_EQ(fixture.data().size(), view.data.size());

    EXPECT_EQ(banner + "Scanning base:\n", purge("area $base\nf spammer\nb UNSUBSCRIBE\ns spam\n").output);
}

// A base many read windows long, of texts from a few bytes to more than
// half a window (read past it), the pattern at the end of some (so that
// only a whole read finds it), neighbours deleted together: what a locked
// purge reads through the window's fills is the file, and what it writes
// keeps every other byte.
TEST_P(BasePurge, ABaseOfManyWindowsIsPurgedExactly) {
    const std::size_t sizes[] = {200, 1500, 7000, 12000, 29000, 4000, 26000};
    BaseFixture fixture("base");
    std::vector<std::uint32_t> kept_uids;
    std::vector<std::string> kept_texts;
    for (std::uint32_t k = 1; k <= 60; ++k) {
        std::string text;
        for (std::size_t line = 0; text.size() < sizes[k % 7]; ++line)
            text += "line " + std::to_string(line) + " of message " + std::to_string(k) + "\r";
        const bool doomed = k % 3 == 0 || k % 7 == 5;
        if (doomed) text += "the Forbidden word\r";
        fixture.add_message(message("Writer", "Topic " + std::to_string(k), text));
        if (!doomed) {
            kept_uids.push_back(k);
            kept_texts.push_back(text);
        }
    }
    fixture.write(dir.file("base"));

    ProgramResult r = purge("area $base\nb forbidden word\n");
    EXPECT_EQ(0, r.exit_status);
    BaseView view = read_base(dir.file("base"));
    EXPECT_EQ("", check_base(view));
    ASSERT_EQ(kept_uids, view.uids());
    for (std::size_t i = 0; i < kept_texts.size(); ++i)
        EXPECT_EQ(kept_texts[i], view.text_of(view.entries[i].frame_offset)) << "message " << kept_uids[i];
}

TEST_P(BasePurge, ConfigurationMixingBothStorageTypes) {
    BaseFixture fixture("base");
    fixture.add_message(message("Sam Spammer", "Offer", "Money.\r"));
    fixture.add_message(message("Alice", "Hello", "Hi.\r"));
    fixture.write(dir.file("base"));
    std::string area = dir.file("netmail");
    ASSERT_EQ(0, std::system(("mkdir " + area).c_str()));
    MsgFile m;
    m.from = "Sam Spammer";
    m.to = "All";
    m.subject = "Offer";
    m.body = std::string("Money.\r") + '\0';
    write_msg_file(area + "/2.msg", m);
    // Only the sender differs from the first file, so the result rests on the f pattern alone.
    m.from = "Bob";
    write_msg_file(area + "/3.msg", m);

    // Areas are taken in the reverse order of the file.
    ProgramResult r = purge("area netmail\nf spammer\n\narea $base\nf spammer\n\narea $absent\n");
    EXPECT_EQ(0, r.exit_status);
    // An area that cannot be opened is reported and passed over: the exit status stays 0 and the
    // other two are still scanned.
    EXPECT_EQ(banner + "Can't open message area `absent'!\n"
                       "Scanning base:\n"
                       "Nuked #1 - Found `Sam Spammer'\n"
                       "Scanning netmail:\n"
                       "Nuked #2 - Found `Sam Spammer'\n",
              r.output);
    EXPECT_EQ("", check_base(dir.file("base")));
    EXPECT_EQ((std::vector<std::uint32_t>{2}), read_base(dir.file("base")).uids());
    // Deleting from the directory area renumbers nothing: 3.msg keeps its name after 2.msg is
    // gone, unlike in a base, where later messages move down.
    EXPECT_FALSE(path_exists(area + "/2.msg"));
    EXPECT_TRUE(path_exists(area + "/3.msg"));
}

// 6,000 entries cannot be held in memory: the lock fails, and so does every
// kill (it cannot load the index either). Each match is reported once as
// not deleted and both files stay as they were.
TEST_P(BasePurge, BaseBeyondTheLockableSizeIsLeftUntouched) {
    BaseFixture fixture("base");
    std::string expected;
    for (int k = 1; k <= 6000; ++k) {
        // The matches at 1 and 2 are neighbours: after a failed kill the scan must go on to the
        // next number, whereas after a successful one it looks at the same number again. The
        // multiples of 1000 add six more, up to the last message.
        bool spam = k % 1000 == 0 || k == 1 || k == 2;
        fixture.add_message(message("Someone", (spam ? "Spam " : "Note ") + std::to_string(k), "Text.\r"));
        // Nothing is deleted, so no number shifts and message k is reported as #k.
        if (spam) expected += "Can't delete #" + std::to_string(k) + " - Found `Spam " + std::to_string(k) + "'!\n";
    }
    fixture.write(dir.file("base"));
    ProgramResult r = purge("area $base\ns spam\n");
    EXPECT_EQ(0, r.exit_status);
    EXPECT_EQ(banner + "Scanning base:\n" + expected, r.output);
    EXPECT_EQ(fixture.data(), read_file(dir.file("base.fbd")));
    EXPECT_EQ(fixture.index(), read_file(dir.file("base.fbi")));
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, BasePurge, ::testing::ValuesIn(purge_programs()),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             // The first program is named Static and any other Shared, so
                             // purge_programs may hold two at most: googletest refuses two tests
                             // of one name.
                             return p.param == purge_programs().front() ? "Static" : "Shared";
                         });
