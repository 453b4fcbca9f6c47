// tessaly create: a new empty area of either kind, and nothing that exists
// under its names (a file, a directory, a link, a dangling link) touched.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Serves as both user id and group id below; setuid and setgid take bare numbers, so no account
// has to exist for it.
constexpr uid_t kNobody = 65534;

// Every entry under dir, links not followed: "file BYTES", "dir" or
// "link TARGET", with its mode.
std::map<std::string, std::string> entries(const std::string &dir) {
    // Keyed by the path relative to dir and sorted by the map, so two snapshots compare equal
    // whatever order the file system lists the entries in.
    std::map<std::string, std::string> all;
    // By default the iterator does not descend through a link to a directory, so such a link is a
    // single entry and its target's contents are not listed beneath it.
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string path = e.path().string();
        struct stat st;
        // lstat describes the link itself. With stat a dangling link would fail here and drop out
        // of the map, and the test could not notice that it had been replaced.
        if (lstat(path.c_str(), &st) != 0) continue;
        // A file's whole contents go into the value, so even a change that keeps the size shows up
        // in a comparison.
        std::string what = S_ISLNK(st.st_mode)  ? "link " + fs::read_symlink(e.path()).string()
                           : S_ISDIR(st.st_mode) ? std::string("dir")
                                                 : "file " + read_file(path);
        // The mode is printed in decimal: a file victim with mode 0644 that holds "keep victim"
        // becomes "file keep victim mode 420".
        all[fs::relative(e.path(), dir).string()] = what + " mode " + std::to_string(st.st_mode & 07777);
    }
    return all;
}

// gtest builds a new fixture object for each test, so each test starts with its own directory.
class ToolkitCreate : public ::testing::Test {
protected:
    // The tests name areas by relative paths and look for the results under dir, so the program
    // has to be given dir's path on each run.
    ProgramResult run(const std::vector<std::string> &args) { return run_tessaly(args, dir.path()); }
    TempDir dir;
};

} // namespace

TEST_F(ToolkitCreate, MakesAnEmptyAreaOfEachKind) {
    // The spelling of the argument picks the kind: a leading $ asks for an indexed base, a bare
    // name for a directory, the suffix .jhr for a JAM base. The message and the files carry the
    // name without the $.
    ProgramResult r = run({"create", "$echo"});
    // ASSERT, since the lines below read files that exist only if the command succeeded.
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("Created the indexed base echo (echo.fbd, echo.fbi)\n", r.output);
    // The empty base as the library makes it: a header alone, an empty index.
    BaseView base = read_base(dir.file("echo"));
    EXPECT_EQ(256u, base.data.size());
    EXPECT_EQ("", base.index);
    EXPECT_EQ(256, base.header.header_record_size);
    EXPECT_EQ(1u, base.header.next_uid);
    // data_end equals the header's own size, 256, which is also the size of the whole file: no
    // message data follows the header.
    EXPECT_EQ(256u, base.header.data_end);
    EXPECT_EQ(28, base.header.frame_header_size);
    EXPECT_EQ("echo", base.header.base_name);
    EXPECT_EQ(0u, base.header.message_count);

    r = run({"create", "net"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("Created the directory area net\n", r.output);
    EXPECT_TRUE(fs::is_directory(dir.file("net")));
    EXPECT_TRUE(fs::is_empty(dir.file("net")));

    r = run({"create", "jam.jhr"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("Created the JAM base jam (jam.jhr, .jdt, .jdx, .jlr)\n", r.output);
    // Of the four JAM files only the header file has contents at first, its fixed block of 1024
    // bytes.
    EXPECT_EQ(1024u, fs::file_size(dir.file("jam.jhr")));
    for (const char *empty : {"jam.jdt", "jam.jdx", "jam.jlr"}) EXPECT_EQ(0u, fs::file_size(dir.file(empty))) << empty;

    // All take messages and check clean.
    for (const char *area : {"$echo", "net", "jam"}) {
        SCOPED_TRACE(area);
        // The JAM base is addressed as plain "jam" here though it was created as jam.jhr, so this
        // also covers finding an existing base by its bare name. No --file is given, so the text
        // comes from standard input.
        r = run_tessaly_with_input({"post", area, "--from", "Sysop", "--to", "All", "--subject", "First"}, dir.path(),
                                   "Hello\n");
        EXPECT_EQ(0, r.exit_status) << r.output;
        r = run({"check", area});
        EXPECT_EQ(0, r.exit_status) << r.output;
        // The summary is matched besides the exit status, so a new area that draws a mere warning
        // fails the test too.
        EXPECT_NE(std::string::npos, r.output.find("0 damage, 0 warnings")) << r.output;
    }
}

// Whatever holds one of the names stays as it was, and so does everything
// else: exit status 1, nothing made.
TEST_F(ToolkitCreate, RefusesEveryNameThatIsTaken) {
    // The program must print "tessaly: ", then says, then "; nothing created". Where several names
    // are taken only one is reported: with both echo.fbd and echo.fbi there, it is echo.fbd. The
    // name reported is the one create would have used, so ECHO.FBD on disk is still reported as
    // echo.fbd.
    struct Case {
        const char *name;
        const char *area;
        // Steps run in order, so a directory has to come before the files inside it, as "dir net"
        // does before "file net/2.msg".
        std::vector<std::string> setup; // "file NAME", "dir NAME", "link NAME TARGET"
        const char *says;
    } cases[] = {
        {"data file", "$echo", {"file echo.fbd"}, "echo.fbd exists"},
        {"index alone", "$echo", {"file echo.fbi"}, "echo.fbi exists"},
        {"both files", "$echo", {"file echo.fbd", "file echo.fbi"}, "echo.fbd exists"},
        {"a journal", "$echo", {"file echo.fbj"}, "echo.fbj exists"},
        {"data file in upper case", "$echo", {"file ECHO.FBD"}, "echo.fbd exists"},
        {"link to a file", "$echo", {"file victim", "link echo.fbd victim"}, "echo.fbd exists"},
        {"dangling link", "$echo", {"link echo.fbi nowhere"}, "echo.fbi exists"},
        {"directory as data file", "$echo", {"dir echo.fbd"}, "echo.fbd exists"},
        {"directory area's directory", "net", {"dir net", "file net/2.msg"}, "net exists"},
        {"directory area's name a file", "net", {"file net"}, "net exists"},
        {"link to a directory", "net", {"dir elsewhere", "link net elsewhere"}, "net exists"},
        {"dangling link for a directory", "net", {"link net nowhere"}, "net exists"},
        {"in another letter case", "net", {"dir NET"}, "net exists"},
        {"no $, NAME.fbd there", "echo", {"file echo.fbd"}, "echo.fbd exists"},
        {"JAM index alone", "echo.jhr", {"file echo.jdx"}, "echo.jdx exists"},
        {"JAM last-read file", "echo.jhr", {"file echo.jlr"}, "echo.jlr exists"},
        {"link as JAM header", "echo.jhr", {"file victim", "link echo.jhr victim"}, "echo.jhr exists"},
        {"no suffix, NAME.jhr there", "echo", {"file echo.jhr"}, "echo.jhr exists"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory; a file left by the case before could otherwise
        // be the real cause of a refusal. remove_all deletes the directory itself as well, hence
        // the call that makes it again.
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        for (const std::string &step : c.setup) {
            // For "link echo.fbd victim" space is 4 and second is 13, so the name is the 8
            // characters from 5 and the target starts at 14. A "file" or "dir" step has no second
            // space: second is npos, the length becomes huge, and substr stops at the end of the
            // string. Names therefore cannot contain spaces.
            std::size_t space = step.find(' '), second = step.find(' ', space + 1);
            const std::string kind = step.substr(0, space);
            const std::string name = step.substr(space + 1, second - space - 1);
            // The contents differ by name, so a file that was emptied, overwritten or swapped with
            // another is told from the original.
            if (kind == "file") write_file(dir.file(name), "keep " + name);
            if (kind == "dir") fs::create_directory(dir.file(name));
            // The target is stored as given and resolved from the link's own directory: victim is
            // the file next to it, and nowhere does not exist, which makes the link dangle.
            if (kind == "link") fs::create_symlink(step.substr(second + 1), dir.file(name));
        }
        const auto before = entries(dir.path());
        ProgramResult r = run({"create", c.area});
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_EQ("tessaly: " + std::string(c.says) + "; nothing created\n", r.output);
        // Catches writing through a link as well: victim would have other contents, or nowhere
        // would have come into being.
        EXPECT_EQ(before, entries(dir.path()));
    }
}

TEST_F(ToolkitCreate, BadNamesAndPlacesSayWhy) {
    // ro exists, so "$ro/" can only be refused for its trailing slash, not for a missing
    // directory.
    fs::create_directory(dir.file("ro"));
    struct Case {
        std::vector<std::string> args;
        int status;
        // Only the start of the output; the message about the 79 characters goes on after the
        // colon.
        const char *says;
    } cases[] = {
        {{"create", "$missing/echo"}, 1, "tessaly: cannot open missing: No such file or directory\n"},
        {{"create", "missing/net"}, 1, "tessaly: cannot create missing/net: No such file or directory\n"},
        {{"create", "$ro/"}, 2, "tessaly: $ro/ names no base: it ends in /\n"},
        {{"create", "$" + std::string(80, 'b')}, 2, "tessaly: the path of a base holds at most 79 characters: "},
    };
    const auto before = entries(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        ProgramResult r = run(c.args);
        EXPECT_EQ(c.status, r.exit_status) << r.output;
        // Position 0 means that the output starts with the text; a text found later, or not at
        // all, fails.
        EXPECT_EQ(0u, r.output.find(c.says)) << r.output;
    }
    EXPECT_EQ(before, entries(dir.path()));
}

// A user who may not write the directory gets the system's reason, and
// nothing is made.
TEST_F(ToolkitCreate, ADirectoryTheUserMayNotWriteIsReported) {
    // Only a privileged process may drop its groups and take another user's id.
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    // Others may enter and list the directory but not create in it, so creating the area is the
    // step that fails.
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    for (const char *area : {"$echo", "net"}) {
        SCOPED_TRACE(area);
        ProgramResult r = run_program(toolkit_for_any_user(), {"create", area}, dir.path(), [] {
            // Runs in the child before the program starts. The groups go first and the user id
            // last: once setuid has given up root, the other two calls would be refused. _exit
            // leaves without running the exit handlers and buffers inherited from the test
            // process.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
            // access checks with the real ids, which setuid has changed too when called by root,
            // so it answers for uid 65534.
            if (access(toolkit_for_any_user().c_str(), X_OK) != 0) _exit(124);
        });
        // Has to come before the expectations, as 124 says that the child never got as far as the
        // program. The skip returns from the whole test, not just from this area.
        if (r.exit_status == 124) GTEST_SKIP() << "uid 65534 cannot run " << toolkit_for_any_user();
        EXPECT_EQ(1, r.exit_status) << r.output;
        // For the indexed base the message names the file that could not be made, echo.fbd, not
        // the area.
        EXPECT_EQ("tessaly: cannot create " + std::string(area[0] == '$' ? "echo.fbd" : "net") +
                      ": Permission denied\n",
                  r.output);
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}
