// The toolkit's errors say what went wrong: a file the system refuses is
// named with the system's reason, a mistyped command or option with the
// nearest name, a number or a name that does not fit with a short message;
// and such a command changes nothing.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base_fixture.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// Exit status 124 in the child: the identity could not be taken, or the
// program cannot be run under it.
void as_nobody() {
    // The order matters: setgroups and setgid need the privileges that setuid gives away. Without
    // setgroups the child would keep root's supplementary groups and might get at files that uid
    // 65534 cannot.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
    // Asked after the change of user, so the answer holds for uid 65534. It tells a program out of
    // that user's reach from one that ran and failed.
    if (access(toolkit_for_any_user().c_str(), X_OK) != 0) _exit(124);
}

struct Case {
    std::vector<std::string> args;
    int status;
    // Each part must occur somewhere in the output; their order is not checked.
    std::vector<std::string> says; // parts of what it prints
};

// Has no --file, so a post made from these reads its text from standard input unless a caller adds
// the option.
const std::vector<std::string> kPost = {"--from", "Sysop", "--to", "All", "--subject", "Hello"};

// Builds the arguments of a post into area; extra goes last, for instance {"--file",
// "secret.txt"}.
std::vector<std::string> post(const std::string &area, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"post", area};
    args.insert(args.end(), kPost.begin(), kPost.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

class ToolkitErrors : public ::testing::Test {
protected:
    // Sets up one area of each state the tests need. The bases hold one message each, and net
    // holds only 2.msg, so its highest number is 2 while its count is 1; messages below quote both
    // figures, and the next post there becomes number 3.
    void SetUp() override {
        FixtureMessage m;
        m.subject = "Spam";
        // Each base keeps the name it is opened by, which a writer stores.
        for (const char *name : {"base", "secret", "open"}) {
            BaseFixture fx(name);
            fx.add_message(m);
            fx.write(dir.file(name));
        }
        fs::create_directory(dir.file("net"));
        MsgFile msg;
        msg.subject = "Spam";
        msg.body = "Text\r";
        // There is no message 7 in net, which gives link a reason to change 2.msg; with nothing to
        // change, a refused write would not come up.
        msg.reply_to = 7; // a link that link clears
        write_msg_file(dir.file("net/2.msg"), msg);
        fs::create_directory(dir.file("closed"));
        write_file(dir.file("purge.cfg"), "area $base\ns spam\n");
        write_file(dir.file("secret.cfg"), "area $base\ns spam\n");
        write_file(dir.file("secret.txt"), "Text\n");
        // Lets a post name a text file that can be read, so that the option under test is what
        // gets refused.
        write_file(dir.file("empty.txt"), "");
    }
    // Uses only the arguments of c; the status and the texts are compared by expect. Without
    // in_child the tool runs as the current user. With it the copy that other users can reach is
    // started, and in_child runs in the child first.
    ProgramResult run(const Case &c, void (*in_child)() = nullptr) {
        if (in_child == nullptr) return run_program(TESSALY_TOOL_PATH, c.args, dir.path());
        return run_program(toolkit_for_any_user(), c.args, dir.path(), in_child);
    }
    void expect(const Case &c, const ProgramResult &r) {
        EXPECT_EQ(c.status, r.exit_status) << r.output;
        for (const std::string &part : c.says) EXPECT_NE(std::string::npos, r.output.find(part)) << r.output;
    }

    TempDir dir;
};

} // namespace

// Another user may read base, net and purge.cfg but write none of them; the
// secrets and closed are root's alone; open's files anyone may write, but
// not the directory its journal goes in.
TEST_F(ToolkitErrors, FilesTheSystemRefusesAreNamedWithItsReason) {
    // Taking another identity needs root, and so does reading the secret files for the snapshots.
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    for (const char *name : {"secret.fbd", "secret.fbi", "secret.cfg", "secret.txt"})
        fs::permissions(dir.file(name), fs::perms(0600), fs::perm_options::replace);
    for (const char *name : {"open.fbd", "open.fbi"})
        fs::permissions(dir.file(name), fs::perms(0666), fs::perm_options::replace);
    // Mode 0700 keeps others from even listing closed, while 0755 on the directory around it lets
    // them reach the names inside but create none. That is why a post into open fails at open.fbj
    // although both of its files can be written.
    fs::permissions(dir.file("closed"), fs::perms(0700), fs::perm_options::replace);
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    // Messages name the file that was refused, so "$secret" and "secret" both give secret.fbd. An
    // area that cannot be used ends with status 1, a configuration or text file that cannot be
    // read with 2.
    const Case cases[] = {
        {{"list", "$secret"}, 1, {"tessaly: cannot open secret.fbd: Permission denied\n"}},
        {{"show", "secret", "1"}, 1, {"tessaly: cannot open secret.fbd: Permission denied\n"}},
        {{"check", "$secret"}, 1, {"tessaly: cannot open secret.fbd: Permission denied\n"}},
        {{"list", "closed"}, 1, {"tessaly: cannot list closed: Permission denied\n"}},
        {{"check", "closed"}, 1, {"tessaly: cannot list closed: Permission denied\n"}},
        {post("$base"), 1, {"tessaly: cannot open base.fbd: Permission denied\n"}},
        {{"repair", "$base"}, 1, {"cannot open base.fbd: Permission denied\n"}},
        {{"pack", "$base"}, 1, {"cannot open base.fbd: Permission denied\n"}},
        {{"trim", "$base", "--keep", "0"}, 1, {"tessaly: cannot open base.fbd: Permission denied\n"}},
        {post("$open"), 1, {"tessaly: cannot create open.fbj: Permission denied\n"}},
        {post("net"), 1, {"tessaly: cannot write in net: Permission denied\n"}},
        {{"trim", "net", "--keep", "0"}, 1, {"Can't trim #2", "tessaly: cannot write in net: Permission denied\n"}},
        {{"link", "net"}, 1, {"Can't link #2", "tessaly: cannot open net/2.msg: Permission denied\n"}},
        {{"link", "$base"}, 1, {"tessaly: cannot open base.fbd: Permission denied\n"}},
        {{"purge", "purge.cfg"}, 1, {"Can't open message area `base'!\n", "tessaly: cannot open base.fbd: Permission denied\n"}},
        {{"purge", "secret.cfg"}, 2, {"tessaly: cannot read the configuration file secret.cfg: Permission denied\n"}},
        {post("net", {"--file", "secret.txt"}), 2, {"tessaly: cannot read the text file secret.txt: Permission denied\n"}},
    };
    // The bytes: a post into open writes and cuts back what lies past the
    // end of its data, which is no part of the base.
    const auto before = snapshot(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProgramResult r = run(c, as_nobody);
        // Checked before expect: 124 comes from as_nobody, not from the tool, and says nothing
        // about its messages. The skip ends the test, as the later cases would fare the same.
        if (r.exit_status == 124) GTEST_SKIP() << "uid 65534 cannot run " << toolkit_for_any_user();
        expect(c, r);
    }
    // Taken by the test process, still root, so the files the child could not read are compared as
    // well.
    EXPECT_EQ(before, snapshot(dir.path()));
}

TEST_F(ToolkitErrors, MissingAreasAndDirectoriesGivenAsFilesSayWhy) {
    // With a $ the message names the data file, missing.fbd; without it, and with no such area
    // there, it repeats the name as typed. For a number that is not there it gives the count and
    // the highest number, which differ in net: one message, numbered 2.
    const Case cases[] = {
        {{"list", "missing"}, 1, {"tessaly: cannot open missing: No such file or directory\n"}},
        {{"list", "$missing"}, 1, {"tessaly: cannot open missing.fbd: No such file or directory\n"}},
        {post("$missing"), 1, {"tessaly: cannot open missing.fbd: No such file or directory\n"}},
        {{"check", "missing"}, 1, {"tessaly: cannot open missing: No such file or directory\n"}},
        // A directory as the text was posted as an empty message.
        {post("net", {"--file", "net"}), 2, {"tessaly: cannot read the text file net: Is a directory\n"}},
        {{"purge", "net"}, 2, {"tessaly: cannot read the configuration file net: Is a directory\n"}},
        {{"purge", "missing.cfg"}, 2, {"tessaly: cannot read the configuration file missing.cfg: No such file"}},
        {{"show", "net", "3"}, 1, {"tessaly: net has no message 3 (it holds 1, numbered up to 2)\n"}},
        {{"show", "$base", "2", "--raw"}, 1, {"tessaly: $base has no message 2 (it holds 1, numbered up to 1)\n"}},
    };
    const auto before = file_states(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        expect(c, run(c));
    }
    EXPECT_EQ(before, file_states(dir.path()));
}

// Bytes that are no base under a base's name: the commands that read say
// so, naming the file; those that change it refuse, and nothing is written.
TEST_F(ToolkitErrors, AFileThatIsNotABaseIsReportedAsSuch) {
    std::string junk(3000, '\0');
    // A fixed pattern, the same on each run: the bytes are 0, 138, 25 and so on, all below 251,
    // and repeat after 251 of them.
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 7919 % 251);
    write_file(dir.file("junk.fbd"), junk);
    // The index gets junk too, so neither file of the pair could pass for part of a base.
    write_file(dir.file("junk.fbi"), junk.substr(0, 120));
    // Expected from commands that only read. trim belongs here with --dry-run and to the other
    // group without it.
    const std::string not_a_base = "tessaly: junk.fbd is not a message base: it does not start with an indexed "
                                   "base's header";
    // Expected from trim, post and link, which would write. The text lists the possible causes
    // together, so it is the same whichever applies.
    const std::string not_changed = "tessaly: junk cannot be changed: a file of the base has another name (a hard "
                                    "link), its data file does not start with a base header";
    const Case cases[] = {
        {{"list", "$junk"}, 1, {not_a_base}},
        {{"list", "junk", "--json"}, 1, {not_a_base}},
        {{"show", "$junk", "1"}, 1, {not_a_base}},
        {{"check", "$junk"}, 1, {not_a_base, "`tessaly repair --force $junk` rebuilds it"}},
        {{"trim", "$junk", "--keep", "0", "--dry-run"}, 1, {not_a_base}},
        {{"trim", "$junk", "--keep", "0"}, 1, {not_changed}},
        {post("$junk"), 1, {not_changed, "; nothing written\n"}},
        {{"link", "$junk"}, 1, {not_changed}},
        {{"repair", "$junk"}, 1, {"junk.fbd does not start with an indexed base's header; nothing written"}},
        {{"pack", "$junk"}, 1, {"junk.fbd does not start with an indexed base's header"}},
    };
    const auto before = snapshot(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        // Each command gets --wait 0 added. c is const, so its arguments are copied first, and the
        // Case given to run and expect is put together from the copy.
        args.insert(args.end(), {"--wait", "0"});
        expect({args, c.status, c.says}, run({args, c.status, c.says}));
    }
    EXPECT_EQ(before, snapshot(dir.path()));
}

// Standard input that cannot be read is an error too, not an empty text.
TEST_F(ToolkitErrors, StandardInputThatIsADirectoryIsRefused) {
    // sh takes the first word after the script as $0, here the tool's path, and the rest as "$@".
    // Opening the directory net for reading succeeds, so the error only appears when the tool
    // reads. exec puts the tool in the shell's place, and the exit status is the tool's own.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" < net", TESSALY_TOOL_PATH};
    // No --file here, so the post has to turn to standard input.
    std::vector<std::string> tool = post("net");
    args.insert(args.end(), tool.begin(), tool.end());
    const auto before = file_states(dir.path());
    ProgramResult r = run_program("/bin/sh", args, dir.path());
    EXPECT_EQ(2, r.exit_status) << r.output;
    EXPECT_EQ("tessaly: cannot read standard input: Is a directory\n", r.output);
    EXPECT_EQ(before, file_states(dir.path()));
}

TEST_F(ToolkitErrors, UsageMistakesGetShortMessages) {
    // The count of bytes follows, so each case adds its own: 36 is one too many, and 100000 shows
    // that a huge name still gets a short message.
    const std::string at_most_35 = "--from takes at most 35 bytes in cp437, the size of its field; this one has ";
    // Values sit just outside the ranges: 0 and 4294967296 around 1 to 4294967295, 36 bytes for a
    // field of 35, 72 for one of 71. --keep has a range of its own that starts at 0. An unknown
    // word close to a real name gets a suggestion; frob and --frobnicate are close to none and get
    // none.
    const Case cases[] = {
        {{"show", "net", "abc"}, 2, {"tessaly: NUMBER: must be a number from 1 to 4294967295: abc\n"}},
        {{"show", "net", "0"}, 2, {"tessaly: NUMBER: must be a number from 1 to 4294967295: 0\n"}},
        {{"show", "net", "-1"}, 2, {"must be a number from 1 to 4294967295: -1\n"}},
        {{"show", "net", "4294967296"}, 2, {"must be a number from 1 to 4294967295: 4294967296\n"}},
        {{"show", "net", "2x"}, 2, {"must be a number from 1 to 4294967295: 2x\n"}},
        {{"trim", "net", "--keep", "abc"}, 2, {"tessaly: --keep: must be a number from 0 to 4294967295: abc\n"}},
        {{"trim", "net", "--older-than", "1.5"}, 2, {"tessaly: --older-than: must be a number from 0 to 4294967295: 1.5\n"}},
        {{"lsit", "net"}, 2, {"tessaly: unknown command 'lsit'; did you mean 'list'?\n"}},
        {{"frob"}, 2, {"tessaly: unknown command 'frob' (the commands: list show post create purge trim check repair pack link copy)\n"}},
        {{"--versoin"}, 2, {"tessaly: unknown option '--versoin'; did you mean '--version'?\n"}},
        {{"list", "--jsno", "net"}, 2, {"tessaly: unknown option '--jsno' of list; did you mean '--json'?\n"}},
        {{"purge", "--dry", "purge.cfg"}, 2, {"unknown option '--dry' of purge; did you mean '--dry-run'?\n"}},
        {{"trim", "net", "--keep", "1", "--dryrun"}, 2, {"unknown option '--dryrun' of trim; did you mean '--dry-run'?\n"}},
        {{"list", "net", "--frobnicate"}, 2, {"tessaly: unknown option '--frobnicate' of list\n"}},
        // Names longer than their fields, in the bytes of the code page stored.
        {{"post", "net", "--from", std::string(100000, 'x'), "--to", "All", "--subject", "Hi", "--file", "empty.txt"},
         2, {at_most_35 + "100000\n"}},
        {{"post", "net", "--from", std::string(36, 'x'), "--to", "All", "--subject", "Hi", "--file", "empty.txt"},
         2, {at_most_35 + "36\n"}},
        {{"post", "net", "--from", "Sysop", "--to", "All", "--subject", std::string(72, 's'), "--file", "empty.txt"},
         2, {"--subject takes at most 71 bytes in cp437"}},
        // 18 Cyrillic letters: 36 bytes in UTF-8, 18 in CP866.
        {{"post", "net", "--from", "Sysop", "--to", "ЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁ", "--subject", "Hi", "--charset", "utf-8",
          "--file", "empty.txt"},
         2, {"--to takes at most 35 bytes in utf-8, the size of its field; this one has 36\n"}},
    };
    const auto before = file_states(dir.path());
    for (const Case &c : cases) {
        // Some cases, such as "frob", consist of a single word, so the second is looked at only if
        // it is there.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        expect(c, run(c));
    }
    // A refused post must not leave a message behind; the number expected next depends on it.
    EXPECT_EQ(before, file_states(dir.path()));

    // Names that fill their fields are stored whole.
    const Case fits = {{"post", "net", "--from", std::string(35, 'f'), "--to", "ЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁ", "--subject",
                        std::string(71, 's'), "--charset", "cp866", "--file", "empty.txt"},
                       0,
                       {"Posted #3"}};
    expect(fits, run(fits));
    ProgramResult shown = run({{"show", "net", "3"}, 0, {}});
    // The label before the name and the comma after it pin both ends, so a name cut short by even
    // one byte would not match. The line end does the same for the subject.
    EXPECT_NE(std::string::npos, shown.output.find("From:       " + std::string(35, 'f') + ",")) << shown.output;
    EXPECT_NE(std::string::npos, shown.output.find("To:         ЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁЁ,")) << shown.output;
    EXPECT_NE(std::string::npos, shown.output.find("Subject:    " + std::string(71, 's') + "\n")) << shown.output;
}
