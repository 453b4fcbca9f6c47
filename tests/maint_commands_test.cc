// The toolkit's check, repair and pack commands end to end: what they print
// and their exit statuses, on areas built byte by byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "maint_support.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/msg_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using namespace testing_support;
using namespace testing_support::base_layout;
using maint_test::Sample;

#ifdef TESSALY_TOOLKIT_PATH

namespace {

// GoogleTest builds a new object for each test, so directory and sample are fresh every time. The
// toolkit runs as a program of its own with the directory's path, which lets the tests name areas
// relatively: "net" on the command line is dir.file("net") here.
class MaintCommands : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }

    ProgramResult tessaly(std::vector<std::string> args) { return run_program(TESSALY_TOOLKIT_PATH, args, dir.path()); }
    // A base "net" with its message count broken.
    void damaged_base() {
        // Changes a copy, so the sample stays sound for later use in the same test. With 5 in the
        // header against three messages, the count disagrees with the chain, the highest number
        // and the index, which makes three findings. Files already written as "net" are replaced.
        std::string data = sample.fixture.data();
        put_u32_at(data, kMessageCount, 5);
        write_file(dir.file("net.fbd"), data);
        write_file(dir.file("net.fbi"), sample.fixture.index());
    }

    TempDir dir;
    Sample sample;
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// Takes its own copy to sort. Directory iteration has no defined order, so lists of files are
// sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// Goes through the exit statuses of check: 0 without damage, 1 with damage or when the area cannot
// be opened. The output is compared in full where its form matters to callers.
TEST_F(MaintCommands, CheckReportsAndSetsTheExitStatus) {
    sample.fixture.write(dir.file("net"));
    ProgramResult r = tessaly({"check", "$net"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("$net: 0 damage, 0 warnings\n", r.output);

    damaged_base();
    r = tessaly({"check", "net"}); // a name without $ whose .fbd exists
    EXPECT_EQ(1, r.exit_status) << r.output;
    // Two dashes stand where a finding concerns the base as a whole and has no message or frame.
    // The last line repeats the area's name as it was typed, here without the $.
    EXPECT_EQ("damage  -  -  message_count is 5, the message chain holds 3\n"
              "damage  -  -  highest_number 3 differs from message_count 5\n"
              "damage  -  -  index holds 3 entries for 5 messages\n"
              "net: 3 damage, 0 warnings\n",
              r.output);

    // The form of the output changes, the exit status does not: scripts can rely on either.
    r = tessaly({"check", "$net", "--json"});
    EXPECT_EQ(1, r.exit_status);
    nlohmann::json findings = nlohmann::json::parse(r.output);
    ASSERT_EQ(3u, findings.size());
    EXPECT_EQ("damage", findings[0]["severity"]);
    EXPECT_TRUE(findings[0]["message"].is_null());
    EXPECT_TRUE(findings[0]["frame"].is_null());
    // A finding naming a message and a frame, exactly as scripts read it.
    std::string index = sample.fixture.index();
    put_u32_at(index, 12 + 8, 7); // message 2's To hash
    // Writes a sound base first and then replaces its index alone, leaving the hash of message 2
    // as the one thing wrong.
    sample.fixture.write(dir.file("named"));
    write_file(dir.file("named.fbi"), index);
    r = tessaly({"check", "$named", "--json"});
    // Compared as text, so key order, indentation and the final newline count as well; parsing it
    // would hide changes in them. The keys stand in alphabetical order, as the JSON library sorts
    // them by default.
    EXPECT_EQ("[\n  {\n    \"frame\": " + std::to_string(sample.m2) +
                  ",\n    \"message\": 2,\n    \"severity\": \"damage\",\n    \"text\": \"index To hash does not match "
                  "the message's To name\"\n  }\n]\n",
              r.output);

    // A directory area with only a warning passes.
    std::filesystem::create_directory(dir.file("mail"));
    // An ordinary message as number 1, the place where tossers keep their mark, gives a warning
    // and no damage.
    MsgFile m;
    m.from = "Ada";
    m.body = std::string("Hi\r") + '\0';
    write_msg_file(dir.file("mail/1.msg"), m);
    r = tessaly({"check", "mail", "--json"});
    // Warnings leave the status at 0, so a script that stops on a non-zero status goes on here.
    EXPECT_EQ(0, r.exit_status) << r.output;
    findings = nlohmann::json::parse(r.output);
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ("warning", findings[0]["severity"]);
    EXPECT_EQ(1, findings[0]["message"]);

    r = tessaly({"check", "$missing"});
    EXPECT_EQ(1, r.exit_status);
    EXPECT_EQ("tessaly: cannot open missing.fbd: No such file or directory\n", r.output);
    // With the $ the error named the data file, missing.fbd. Without it, and with no nowhere.fbd
    // present, the name is taken as a directory and stands in the error unchanged.
    r = tessaly({"check", "nowhere"});
    EXPECT_EQ(1, r.exit_status);
    EXPECT_EQ("tessaly: cannot open nowhere: No such file or directory\n", r.output);
}

// The order matters: pack refuses a damaged base, so repair has to succeed first, and two checkers
// confirm that it did.
TEST_F(MaintCommands, RepairThenPack) {
    damaged_base();
    ProgramResult r = tessaly({"repair", "$net"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_TRUE(contains(r.output, "message_count 5 -> 3\n")) << r.output;
    EXPECT_EQ(0, tessaly({"check", "$net"}).exit_status);
    // The checker of the test support has to agree with the toolkit's own, so a rule both check
    // and repair get wrong can still be noticed.
    EXPECT_EQ("", check_base(dir.file("net")));

    r = tessaly({"pack", "$net"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    // Taken from the sample, not from the repaired file. It is expected again in pack's output,
    // which also shows that repair kept the file's length.
    std::size_t before = sample.fixture.data().size();
    std::size_t after = read_file(dir.file("net.fbd")).size();
    // Packing shortens the data file by 28 + 240 = 268 bytes. The index remains at 36 bytes, three
    // entries of 12.
    EXPECT_EQ(before - 28 - 240, after);
    EXPECT_EQ("packed: data and index " + std::to_string(before) + " + 36 bytes before, " + std::to_string(after) +
                  " + 36 bytes after\n",
              r.output);
    // The messages are still there in their old order, so the space was not gained at their
    // expense.
    EXPECT_EQ((std::vector<std::string>{"One", "Two", "Three"}), maint_test::subjects_of(dir.file("net")));
}

// Two kinds of refusal: status 2 for a directory area, which these commands do not work on, and
// status 1 for a base that is locked or damaged.
TEST_F(MaintCommands, Refusals) {
    std::filesystem::create_directory(dir.file("mail"));
    ProgramResult r = tessaly({"pack", "mail"});
    EXPECT_EQ(2, r.exit_status);
    EXPECT_TRUE(contains(r.output, "crashmaint PACK")) << r.output;
    EXPECT_EQ(2, tessaly({"repair", "mail"}).exit_status);

    damaged_base();
    // Opened and locked in the test's own process, while the toolkit runs in another, so it meets
    // a lock that is really held elsewhere.
    AreaHandle *area = open_area(dir.file("net").c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    // The base is damaged as well, yet the lock is what gets reported, for repair and pack alike.
    for (const char *command : {"repair", "pack"}) {
        r = tessaly({command, "$net"});
        EXPECT_EQ(1, r.exit_status) << command;
        EXPECT_TRUE(contains(r.output, "another process holds the base's lock")) << r.output;
    }
    // The lock has to go before the next command, or pack would stop at it again and not reach the
    // damage.
    area->operations->unlock_area(area);
    area->operations->close_area(area);

    // Repair was refused above, so the message count is still wrong and pack declines to work from
    // it.
    r = tessaly({"pack", "$net"});
    EXPECT_EQ(1, r.exit_status);
    EXPECT_EQ("net: the base is damaged; run repair first\n", r.output);
}

// A journal beside a base that another base's writer left: check reports
// it, the first command to lock the base sets it aside and says so, and
// check then reports the journal set aside.
TEST_F(MaintCommands, AJournalOfAnotherBaseIsSetAsideAndReported) {
    sample.fixture.write(dir.file("net"));
    // Both bases come from one sample and have the same bytes. The journal must still be
    // recognised as belonging to other files.
    sample.fixture.write(dir.file("other"));
    ASSERT_TRUE(maint_test::leave_pending_journal(dir.file("other")));
    write_file(dir.file("net.fbj"), read_file(dir.file("other.fbj")));
    // Kept from before any command runs, to show afterwards that setting the journal aside changed
    // neither file.
    const std::string data = read_file(dir.file("net.fbd")), index = read_file(dir.file("net.fbi"));

    // Check reports the journal as damage but leaves it in place; the repair that follows still
    // finds it under its own name.
    ProgramResult r = tessaly({"check", "$net"});
    EXPECT_EQ(1, r.exit_status) << r.output;
    EXPECT_TRUE(contains(r.output, "net.fbj cannot be applied: it was written for other files")) << r.output;

    r = tessaly({"repair", "$net"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_TRUE(contains(r.output, "net.fbj cannot be applied: it was written for other files; set aside as "
                                   "net.fbj.foreign, the base left as it was"))
        << r.output;
    // Byte for byte as before: nothing from the other base's journal was written into this one.
    EXPECT_EQ(data, read_file(dir.file("net.fbd")));
    EXPECT_EQ(index, read_file(dir.file("net.fbi")));

    // Under its new name the journal is a mere warning, so the status falls from 1 to 0.
    r = tessaly({"check", "$net"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_TRUE(contains(r.output, "net.fbj.foreign is a journal set aside")) << r.output;
}

// A base deep in the file system: every name derived from its path (the
// journal above all) is whole, whatever its length.
TEST_F(MaintCommands, ALongPathKeepsItsJournalName) {
    // Four directories of 50 letters add 4 * 51 = 204 characters and "/net" four more, so the
    // base's path is longer than 208 whatever the temporary directory is called.
    std::string deep = dir.path();
    for (int i = 0; i < 4; ++i) {
        deep += "/" + std::string(50, static_cast<char>('a' + i));
        ASSERT_EQ(0, ::mkdir(deep.c_str(), 0755));
    }
    const std::string base = deep + "/net";
    // Makes sure the path really is long; with a short one the test would pass without trying
    // anything.
    ASSERT_GT(base.size(), 200u);
    sample.fixture.write(base);
    ASSERT_TRUE(maint_test::leave_pending_journal(base));
    // Pack comes upon the unfinished change while opening the base for its work and has to deal
    // with it first.
    ProgramResult r = tessaly({"pack", "$" + base});
    EXPECT_EQ(0, r.exit_status) << r.output;
    // Recovery empties the journal and leaves the file, which is why it is listed among the files
    // below.
    EXPECT_EQ("", read_file(base + ".fbj")) << "found and recovered under its whole name";
    std::vector<std::string> files;
    // Walks the whole tree from the top, because a cut path could end in one of the upper
    // directories.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (!e.is_directory()) files.push_back(e.path().string());
    EXPECT_EQ((std::vector<std::string>{base + ".fbd", base + ".fbi", base + ".fbj"}), sorted(files))
        << "no file under a cut name";
    r = tessaly({"check", "$" + base});
    EXPECT_EQ(0, r.exit_status) << r.output;
}

// Asking for help counts as success, and the text has to explain the exit statuses that scripts
// depend on.
TEST_F(MaintCommands, HelpOfEachCommand) {
    for (const char *command : {"check", "repair", "pack"}) {
        ProgramResult r = tessaly({command, "--help"});
        EXPECT_EQ(0, r.exit_status) << command;
        EXPECT_TRUE(contains(r.output, "Exit status")) << r.output;
    }
}

#endif
