// The toolkit's commands on JAM bases written byte by byte by the fixture:
// the base named as NAME (when NAME.jhr exists) and as NAME.jhr, each
// command's effect read back from the files, and check's findings on bases
// damaged the ways other programs leave them.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/jam_fixture.h"
#include "support/message_io.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Four messages, #3 deleted; #2 replies to #1 by its MSGID.
JamFixtureBase sample_base() {
    JamFixtureBase base;
    base.messages.push_back(jam_message("Alice", "Bob", "First", "Hello Bob\r", {{4, "2:200/100 0001"}}));
    base.messages.push_back(
        jam_message("Carol", "Dave", "Second", "Hi Dave\r", {{5, "2:200/100 0001"}, {2000, "TID: x"}}));
    // Its subfields 210 bytes long, a length crashmail's maintenance writes
    // back wrong.
    JamFixtureMessage gone = jam_message("Eve", "All", "Gone", "deleted\r", {{2000, std::string(151, 'k')}});
    gone.attribute |= 0x80000000u;
    base.messages.push_back(gone);
    base.messages.push_back(jam_message("Frank", "Bob", "Fourth", "Bye\r"));
    return base;
}

class ToolkitJam : public ::testing::Test {
protected:
    void SetUp() override { write_jam_base(dir.file("echo"), sample_base()); }
    ProgramResult run(const std::vector<std::string> &args) { return run_tessaly(args, dir.path()); }
    JamFileView files() { return view_jam_base(dir.file("echo")); }

    TempDir dir;
};

// Overwrites 4 bytes of a file at offset with the little-endian word v.
void patch32(const std::string &path, std::size_t at, std::uint32_t v) {
    std::string bytes = read_file(path);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    write_file(path, bytes);
}

} // namespace

TEST_F(ToolkitJam, ReadingCommandsTakeEitherName) {
    const std::string list = "     #        UID Written              From   To    Subject  Length  Attributes\n"
                             "     1          1 2026-12-01T10:00:00  Alice  Bob   First        10\n"
                             "     2          2 2026-12-01T10:00:00  Carol  Dave  Second        8\n"
                             "     4          4 2026-12-01T10:00:00  Frank  Bob   Fourth        4\n";
    for (const char *name : {"echo", "echo.jhr"}) {
        SCOPED_TRACE(name);
        ProgramResult r = run({"list", name});
        EXPECT_EQ(0, r.exit_status);
        EXPECT_EQ(list, r.output);
        r = run({"show", name, "2"});
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("From:       Carol, 2:200/100.0\n")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("  ^AREPLY: 2:200/100 0001\n  ^ATID: x\n\nHi Dave\n")) << r.output;
        r = run({"show", name, "2", "--raw"}); // the stored header and its subfields
        EXPECT_EQ(0, r.exit_status);
        EXPECT_EQ(files().jhr.substr(files().header_at(1), 76 + le32(files().jhr, files().header_at(1) + 8)), r.output);
        r = run({"show", name, "3"}); // deleted: missing, as a number without a file in a directory area
        EXPECT_EQ(1, r.exit_status) << r.output;
        r = run({"check", name});
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_EQ(std::string(name) + ": 0 damage, 0 warnings\n", r.output);
    }
    // A directory of the name is a directory area, as it always was; the
    // .jhr name still reaches the base beside it.
    fs::create_directory(dir.file("echo"));
    EXPECT_EQ(std::string::npos, run({"list", "echo"}).output.find("Alice"));
    EXPECT_EQ(list, run({"list", "echo.jhr"}).output);
}

// Each changing command through the library: numbers never move, a killed
// message keeps its header with the deleted bit, the active count follows.
TEST_F(ToolkitJam, ChangingCommandsKeepEveryNumber) {
    ProgramResult r = run_tessaly_with_input({"post", "echo", "--from", "Me", "--to", "You", "--subject", "New"},
                                             dir.path(), "posted\n");
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("Posted #5 (uid 5)\n", r.output);
    EXPECT_EQ(5u, files().index_count());
    EXPECT_EQ(4u, files().active());

    r = run({"link", "echo.jhr"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("Linking echo:\nLinked #1 - reply to -, replies #2\nLinked #2 - reply to #1, replies -\n", r.output);
    JamFileView v = files();
    EXPECT_EQ(2u, le32(v.jhr, v.header_at(0) + 28)); // Reply1st of #1
    EXPECT_EQ(1u, le32(v.jhr, v.header_at(1) + 24)); // ReplyTo of #2
    EXPECT_EQ("", run({"link", "echo"}).output);      // nothing left to link

    r = run({"trim", "echo", "--keep", "2"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("Trimming echo:\nTrimmed #1 - written 2026-12-01\nTrimmed #2 - written 2026-12-01\n", r.output);
    v = files();
    EXPECT_EQ(5u, v.index_count());
    EXPECT_EQ(2u, v.active());
    EXPECT_NE(0u, v.attribute(0) & 0x80000000u);
    EXPECT_NE(std::string::npos, run({"list", "echo"}).output.find("\n     4 ")) << "numbers kept";
    EXPECT_EQ("echo: 0 damage, 0 warnings\n", run({"check", "echo"}).output);

    r = run({"trim", "echo"});
    EXPECT_EQ(2, r.exit_status);
    EXPECT_EQ("tessaly: a JAM base has no stored limits: give --older-than or --keep for echo\n", r.output);
    r = run({"repair", "echo"});
    EXPECT_EQ(0, r.exit_status);
    EXPECT_EQ("the base is healthy; nothing changed\n", r.output);
    // #1 to #3 deleted: the base number goes past them, #4 and #5 stay.
    r = run({"pack", "echo.jhr"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("2 messages kept with their numbers, 3 deleted ones removed; base "
                                               "number 4 (was 1)"))
        << r.output;
    v = files();
    EXPECT_EQ(4u, v.base_msg_num());
    EXPECT_EQ(2u, v.index_count());
    EXPECT_EQ("Bye\rposted\r", v.jdt);
    const std::string listed = run({"list", "echo"}).output;
    EXPECT_NE(std::string::npos, listed.find("\n     4 ")) << listed;
    EXPECT_NE(std::string::npos, listed.find("\n     5 ")) << listed;
    EXPECT_EQ("echo: 0 damage, 0 warnings\n", run({"check", "echo"}).output);
    EXPECT_EQ("already packed: .jhr, .jdt and .jdx 1284 + 11 + 16 bytes\n", run({"pack", "echo"}).output);
}

// Each damage, made in the files the fixture wrote, is one finding of
// check; crashmail's own NAME.cmhw beside the base is none.
TEST_F(ToolkitJam, CheckReportsEachDamage) {
    const std::string jhr = dir.file("echo.jhr"), jdx = dir.file("echo.jdx");
    const JamFileView clean = files();
    struct Case {
        const char *name;
        std::string file;
        std::size_t at;
        std::uint32_t value;
        const char *finding;
    } cases[] = {
        {"header naming another number", jhr, clean.header_at(0) + 48, 7, "message 1  frame 1024  the header names message 7"},
        {"index outside the header file", jdx, 4, 0x00100000, "frame 1048576  the index record points outside"},
        {"index at no header", jdx, 4, 1030, "the index record points at bytes without a header's signature"},
        {"two records, one header", jdx, 12, clean.header_at(0), "another index record points at this header"},
        {"active count off", jhr, 12, 4, "the base header counts 4 active messages, the index 3"},
        {"text past its file", jhr, clean.header_at(1) + 64, 900, "a text of 900 bytes reach past the text file"},
        // SubfieldLen 0xd2 as crashmail's maintenance writes it back.
        {"signed-byte rewrite", jhr, clean.header_at(2) + 8, 0xFFFFFFD2u,
         "subfields of 4294967250 bytes reach past the header file (the length reads as a program that takes "
         "bytes as signed rewrites it; it was 210)"},
        {"a subfield past the subfields", jhr, clean.header_at(3) + 76 + 4, 300,
         "a subfield reaches past the header's subfields"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_jam_base(dir.file("echo"), sample_base());
        patch32(c.file, c.at, c.value);
        ProgramResult r = run({"check", "echo"});
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.finding)) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(": 1 damage,")) << r.output;
    }

    write_jam_base(dir.file("echo"), sample_base());
    write_file(dir.file("echo.cmhw"), std::string("\x05\0\0\0", 4));
    patch32(jdx, 0, 0x12345678); // a recipient CRC other than the format's, as crashmail writes
    ProgramResult r = run({"check", "echo"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ("warning  -  -  index records with a recipient CRC other than the format's: 1 (crashmail writes "
              "its own; the library never trusts it)\necho: 0 damage, 1 warnings\n", r.output);
}

// A link or a FIFO in place of one of the files check reads is not
// followed or waited on; a user who may not read the base is told why;
// nothing is written either way.
TEST_F(ToolkitJam, CheckOpensOnlyTheBasesOwnFiles) {
    for (const char *extension : {".jhr", ".jdt", ".jdx"}) {
        for (const char *kind : {"link", "fifo"}) {
            SCOPED_TRACE(std::string(kind) + " as " + extension);
            write_jam_base(dir.file("echo"), sample_base());
            const std::string file = dir.file(std::string("echo") + extension);
            fs::rename(file, dir.file("elsewhere"));
            if (std::string(kind) == "link")
                fs::create_symlink(dir.file("elsewhere"), file);
            else
                ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
            const auto before = snapshot(dir.path());
            ProgramResult r = run_tessaly({"check", "echo.jhr"}, dir.path(), 10);
            EXPECT_EQ(1, r.exit_status) << r.output;
            EXPECT_EQ("tessaly: cannot open echo" + std::string(extension) + ": " +
                          (std::string(kind) == "link" ? "it is a symbolic link\n" : "it is not a plain file\n"),
                      r.output);
            EXPECT_EQ(before, snapshot(dir.path()));
            fs::remove(file);
        }
    }
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    write_jam_base(dir.file("echo"), sample_base());
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    fs::permissions(dir.file("echo.jdx"), fs::perms(0600), fs::perm_options::replace);
    ProgramResult r = run_program(toolkit_for_any_user(), {"check", "echo"}, dir.path(), [] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(124);
        if (access(toolkit_for_any_user().c_str(), X_OK) != 0) _exit(124);
    });
    if (r.exit_status == 124) GTEST_SKIP() << "uid 65534 cannot run " << toolkit_for_any_user();
    EXPECT_EQ(1, r.exit_status) << r.output;
    EXPECT_EQ("tessaly: cannot open echo.jdx: Permission denied\n", r.output);
}

// Repair and pack wait for crashmail's lock byte (a classic fcntl lock of
// .jhr's byte 0) as for an indexed base's lock: --wait 0 gives up at once
// naming the holder, the default wait outlasts a lock given back in time.
TEST_F(ToolkitJam, RepairAndPackWaitForTheLockByte) {
    for (const char *command : {"repair", "pack"}) {
        SCOPED_TRACE(command);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = open(dir.file("echo.jhr").c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0 || write(ready[1], "1", 1) != 1) _exit(1);
            usleep(1500 * 1000);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        close(ready[1]);
        const std::string before = read_file(dir.file("echo.jhr"));
        ProgramResult r = run({"--wait", "0", command, "echo"});
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("echo is locked by another process (not waited for: --wait 0); "
                                                   "process " + std::to_string(holder) + " holds the lock"))
            << r.output;
        EXPECT_EQ(before, read_file(dir.file("echo.jhr")));
        r = run({command, "echo"});
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(std::string(command) == "pack" ? "packed: " : "healthy")) << r.output;
        waitpid(holder, nullptr, 0);
    }
}
