// The toolkit's reading commands and dry runs write nothing: list, show,
// check and the dry runs of purge and trim leave every file of both kinds of
// area as it was (bytes and time of change, no file added), need no private
// copy of a base, work for a user who may only read the area, and refuse a
// base that a dead process left half changed, saying what recovers it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// With TMPDIR naming no directory: a command that needed a private copy of
// a base could not make one.
void without_temporary_directory() { setenv("TMPDIR", "/nonexistent/tessaly-tmp", 1); }

// The toolkit the tests run: the build's, or a copy another user can reach.
std::string tool = TESSALY_TOOL_PATH;

// Exit status 124 in the child: the identity could not be taken, or the
// program cannot be run under it.
void as_nobody() {
    without_temporary_directory();
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
    if (access(tool.c_str(), X_OK) != 0) _exit(124);
}

MsgFile message(const std::string &subject, std::uint16_t year) {
    MsgFile m;
    m.from = "Ada";
    m.to = "All";
    m.subject = subject;
    m.written_date = dos_date(year, 6, 1);
    m.body = std::string("Text.\r") + '\0';
    return m;
}

class ToolkitReadOnly : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir.file("sub"));
        BaseFixture fx; // an empty stored name: a base opened by any path would store it
        for (const char *s : {"Keep", "Spam one", "Keep too", "Spam two"}) {
            FixtureMessage m;
            m.subject = s;
            fx.add_message(m);
        }
        fx.write(dir.file("base"));
        fs::create_directory(dir.file("net"));
        write_msg_file(dir.file("net/2.msg"), message("Spam old", 1995));
        write_msg_file(dir.file("net/3.msg"), message("Fresh", 2090));
        write_file(dir.file("purge.cfg"), "area $sub/../base\ns spam\n\narea net\ns spam\n");
    }
    ProgramResult run(const std::vector<std::string> &args, void (*in_child)() = without_temporary_directory) {
        return run_program(tool, args, dir.path(), in_child);
    }

    TempDir dir;
};

struct Command {
    std::vector<std::string> args;
    const char *prints; // a part of what it prints
};

// The base is named through sub/.., as another path than the one it was
// made by.
const Command kReaders[] = {
    {{"list", "$sub/../base"}, "Spam two"},
    {{"list", "$sub/../base", "--json"}, "\"subject\":\"Spam one\""},
    {{"show", "$sub/../base", "2"}, "Subject:    Spam one"},
    {{"show", "$sub/../base", "2", "--raw"}, "Spam one"},
    {{"check", "$sub/../base"}, "0 damage, 0 warnings"},
    {{"list", "net"}, "Spam old"},
    {{"show", "net", "3"}, "Subject:    Fresh"},
    {{"check", "net"}, "0 damage, 0 warnings"},
    {{"purge", "purge.cfg", "--dry-run"}, "Would delete #2 - Found `Spam one'\nWould delete #3 - Found `Spam two'"},
    {{"trim", "$sub/../base", "--keep", "1", "--dry-run"}, "Would trim #3"},
    {{"trim", "net", "--older-than", "30", "--dry-run"}, "Would trim #2"},
};

} // namespace

// Without a journal, and with the empty one every writer leaves.
TEST_F(ToolkitReadOnly, ReadersAndDryRunsWriteNothing) {
    for (bool journal : {false, true}) {
        if (journal) write_file(dir.file("base.fbj"), "");
        const auto before = file_states(dir.path());
        for (const Command &c : kReaders) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + (journal ? ", empty journal" : ""));
            ProgramResult r = run(c.args);
            EXPECT_EQ(0, r.exit_status) << r.output;
            EXPECT_NE(std::string::npos, r.output.find(c.prints)) << r.output;
            EXPECT_EQ(before, file_states(dir.path()));
        }
    }
}

// A user who may read the area but write neither its files nor its
// directory lists, shows and checks it, and runs the dry runs.
TEST_F(ToolkitReadOnly, AnAreaTheUserMayOnlyReadIsRead) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    // The build tree may lie where uid 65534 cannot reach (a package build's
    // private directory): the user runs a copy of the program instead.
    TempDir tools;
    fs::permissions(tools.path(), fs::perms(0755), fs::perm_options::replace);
    fs::copy_file(TESSALY_TOOL_PATH, tools.file("tessaly"));
    fs::permissions(tools.file("tessaly"), fs::perms(0755), fs::perm_options::replace);
    tool = tools.file("tessaly");
    for (const auto &e : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(e.path(),
                        e.is_directory() ? fs::perms(0555) : fs::perms(0444), fs::perm_options::replace);
    fs::permissions(dir.path(), fs::perms(0555), fs::perm_options::replace);
    const auto before = file_states(dir.path());
    for (const Command &c : kReaders) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProgramResult r = run(c.args, as_nobody);
        if (r.exit_status == 124) GTEST_SKIP() << "uid 65534 cannot run " << tool;
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.prints)) << r.output;
    }
    EXPECT_EQ(before, file_states(dir.path()));
    fs::permissions(dir.path(), fs::perms(0700), fs::perm_options::replace); // for the clean-up
    tool = TESSALY_TOOL_PATH;
}

// A process killed in a locked batch leaves its journal: list, show and the
// dry runs then name the base and what recovers it, exit with 1 and change
// nothing; repair recovers it, and it reads again.
TEST_F(ToolkitReadOnly, ABaseAwaitingRecoveryIsNotRead) {
    const std::string base = dir.file("base");
    NewMessage m;
    m.subject = "Written in the batch";
    ASSERT_TRUE(leave_dead_batch(base, {m}));
    ASSERT_FALSE(read_file(base + ".fbj").empty());
    write_file(dir.file("purge.cfg"), "area $base\ns spam\n");

    const auto before = file_states(dir.path());
    const std::vector<std::string> commands[] = {
        {"list", "$base"},
        {"show", "base", "1"},
        {"purge", "purge.cfg", "--dry-run"},
        {"trim", "$base", "--keep", "1", "--dry-run"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        ProgramResult r = run(args);
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos,
                  r.output.find("tessaly: base awaits recovery: a program stopped in the middle of changing it "
                                "(base.fbj holds the change); any program that opens the base to change it, or "
                                "`tessaly repair $base`, will recover it\n"))
            << r.output;
        EXPECT_EQ(before, file_states(dir.path()));
    }
    ProgramResult repair = run({"repair", "$base"});
    EXPECT_EQ(0, repair.exit_status) << repair.output;
    ProgramResult list = run({"list", "$base"});
    EXPECT_EQ(0, list.exit_status) << list.output;
    EXPECT_NE(std::string::npos, list.output.find("Written in the batch")) << list.output;
}
