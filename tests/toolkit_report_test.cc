// What the toolkit says, for cron and scripts: --quiet leaves only errors
// (and what a command is asked to show), --log FILE appends every line
// timestamped with its area and message number, and is opened safely;
// show and trim give JSON.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/base_fixture.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Serves as both the user id and the group id when a child process gives up root.
constexpr uid_t kNobody = 65534;

// A final newline adds no empty last element and empty text gives an empty vector, so the size is
// the number of lines written.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The rest of a log line after "YYYY-MM-DDTHH:MM:SS+hhmm tessaly[PID] ";
// nullopt when it does not start so.
std::optional<std::string> after_stamp(const std::string &line) {
    // In this pattern 'd' stands for one digit, '+' for either sign of the zone offset, and every
    // other character for itself. A literal 'd' added to the text would therefore match only
    // digits.
    const std::string shape = "dddd-dd-ddTdd:dd:dd+dddd tessaly[";
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        // The cast keeps a byte above 0x7F from reaching isdigit as a negative int, which is
        // undefined behaviour.
        const bool fits = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                          : shape[i] == '+' ? c == '+' || c == '-'
                                            : c == shape[i];
        if (!fits) return std::nullopt;
    }
    // The process id has no fixed width, so its digits are scanned instead of being part of the
    // shape. Finding none ("tessaly[] ") is a mismatch. A line that ends inside the digits is one
    // too, because compare then sees an empty remainder.
    std::size_t end = shape.size();
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])) != 0) ++end;
    if (end == shape.size() || line.compare(end, 2, "] ") != 0) return std::nullopt;
    return line.substr(end + 2);
}

// The fixed date and time are what the tests expect back, as "written 2019-03-05" in the log and
// "2019-03-05T14:07:30" in JSON.
MsgFile old_message(const std::string &subject) {
    MsgFile m;
    m.from = "Friend";
    m.to = "Sysop";
    m.subject = subject;
    m.written_date = dos_date(2019, 3, 5);
    m.written_time = dos_time(14, 7, 30);
    // The literal is split before CHRS because a hex escape takes every hex digit that follows:
    // "\x01C" would be read as one escape. Each control line runs from 0x01 to the carriage
    // return.
    m.body = "\x01MSGID: 2:280/2 1234abcd\r\x01" "CHRS: CP866 2\rText \x8f\r";
    return m;
}

class ToolkitReport : public ::testing::Test {
protected:
    // The numbers here fix those the tests expect: net holds only #2, so the next post there
    // becomes #3, and the base holds only #1, so its next is #2. The base message is given no
    // date, which shows as "-" in the log and null in JSON. The purge rule "s hi" does not match
    // the subject "Old", but does match the "Hi" posted later.
    void SetUp() override {
        fs::create_directory(dir.file("net"));
        write_msg_file(dir.file("net/2.msg"), old_message("Old"));
        BaseFixture fx("base");
        FixtureMessage m;
        m.subject = "Old base message";
        fx.add_message(m);
        fx.write(dir.file("base"));
        write_file(dir.file("text"), "Text\n");
        write_file(dir.file("purge.cfg"), "area net\ns hi\n");
    }
    ProgramResult run(const std::vector<std::string> &args) { return run_tessaly(args, dir.path(), 60); }
    TempDir dir;
};

} // namespace

// Each command under --quiet: nothing on the terminal; in the log, each line
// it would have printed, as "TIME tessaly[PID] COMMAND AREA #N: TEXT".
TEST_F(ToolkitReport, QuietCommandsPrintNothingAndLogEveryLine) {
    // Appended to both post cases below. The subject has to match the rule in purge.cfg, or the
    // purge case would leave #3 in place.
    const std::vector<std::string> post = {"--from", "Sysop", "--to", "All", "--subject", "Hi", "--file", "text"};
    // The cases run in order on the same areas, so moving one changes the numbers of those after
    // it. In net, the post makes #3, the trim by age removes #2 from 2019 and keeps the new #3,
    // and purge then deletes that. In the base, the post makes #2 and keeping one message trims
    // #1. Each logged text is only the start of a line, and "#-" marks a line about no single
    // message.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> logged; // after "tessaly[PID] "
    } cases[] = {
        {{"create", "fresh"}, {"create fresh #-: Created the directory area fresh"}},
        {{"post", "net"}, {"post net #3: Posted #3 (uid 3)"}},
        {{"trim", "net", "--older-than", "60"}, {"trim net #-: Trimming net:", "trim net #2: Trimmed #2 - written 2019-03-05"}},
        {{"post", "$base"}, {"post $base #2: Posted #2 (uid 2)"}},
        {{"trim", "$base", "--keep", "1"}, {"trim $base #-: Trimming base:", "trim $base #1: Trimmed #1 - written -"}},
        {{"pack", "$base"}, {"pack $base #-: packed: "}},
        {{"repair", "$base"}, {"repair $base #-: the base is healthy; nothing changed"}},
        {{"link", "net", "--dry-run"}, {}},
        {{"purge", "purge.cfg"}, {}}, // deletes net's #3
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"--quiet", "--log", "cron.log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args[0] == "post") args.insert(args.end(), post.begin(), post.end());
        // The log is appended to, so without this the lines of earlier cases would come first and
        // logged[i] would not belong to this command.
        fs::remove(dir.file("cron.log"));
        ProgramResult r = run(args);
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_EQ("", r.output);
        const std::vector<std::string> logged = lines_of(read_file(dir.file("cron.log")));
        // Lines beyond the expected ones are allowed. Stopping on fewer keeps the loop below from
        // indexing past the end.
        ASSERT_GE(logged.size(), c.logged.size());
        // The purge case expects no particular log line, so its effect is checked instead: the
        // message posted as #3 must be gone. For other commands the condition holds at once.
        EXPECT_TRUE(c.args[0] != "purge" || !path_exists(dir.file("net/3.msg")));
        for (std::size_t i = 0; i < c.logged.size(); ++i) {
            const auto rest = after_stamp(logged[i]);
            ASSERT_TRUE(rest) << logged[i];
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the line free, such as what follows "packed: ".
            EXPECT_EQ(0u, rest->rfind(c.logged[i], 0)) << logged[i];
        }
    }
}

// Errors are printed under --quiet, and logged as errors; what a command is
// asked to show is printed all the same; the log is appended to.
TEST_F(ToolkitReport, ErrorsAndAnswersOutliveQuiet) {
    write_file(dir.file("cron.log"), "earlier line\n");
    ProgramResult r = run({"post", "missing", "--quiet", "--log", "cron.log", "--from", "a", "--to", "b", "--subject",
                           "c", "--file", "text"});
    EXPECT_EQ(1, r.exit_status);
    EXPECT_EQ("tessaly: cannot open missing: No such file or directory\n", r.output);
    const std::vector<std::string> logged = lines_of(read_file(dir.file("cron.log")));
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ("earlier line", logged[0]);
    // The search starts at the "]" that closes the process id, so neither the time nor the id
    // matters.
    EXPECT_NE(std::string::npos, logged[1].find("] post missing #-: error: cannot open missing: No such file"))
        << logged[1];

    r = run({"-q", "list", "net"});
    EXPECT_EQ(0, r.exit_status);
    EXPECT_NE(std::string::npos, r.output.find("Old")) << r.output;
    r = run({"-q", "show", "net", "2"});
    EXPECT_NE(std::string::npos, r.output.find("Subject:    Old\n")) << r.output;
}

TEST_F(ToolkitReport, ShowAndTrimGiveJson) {
    ProgramResult r = run({"show", "net", "2", "--json"});
    ASSERT_EQ(0, r.exit_status) << r.output;
    nlohmann::json j = nlohmann::json::parse(r.output);
    EXPECT_EQ(2, j["number"]);
    EXPECT_EQ("Friend", j["from"]);
    EXPECT_EQ("Old", j["subject"]);
    EXPECT_EQ("2019-03-05T14:07:30", j["date_written"]);
    EXPECT_EQ(nlohmann::json::array({"MSGID: 2:280/2 1234abcd", "CHRS: CP866 2"}), j["control"]);
    EXPECT_EQ("Text П\n", j["text"]); // CP866 0x8F
    EXPECT_EQ(nlohmann::json::array(), j["replies"]);

    // The dry run and the trim list the same messages, over two areas.
    write_msg_file(dir.file("net/3.msg"), old_message("Older"));
    // The dry run has to come first: the real trim with --keep 0 empties both areas and would
    // leave it nothing to list.
    ProgramResult dry = run({"trim", "net", "$base", "--keep", "0", "--dry-run", "--json"});
    ASSERT_EQ(0, dry.exit_status) << dry.output;
    ProgramResult real = run({"trim", "net", "$base", "--keep", "0", "--json"});
    ASSERT_EQ(0, real.exit_status) << real.output;
    const nlohmann::json wanted = nlohmann::json::parse(R"([
        {"area": "net", "number": 2, "result": "trimmed", "date_written": "2019-03-05T14:07:30"},
        {"area": "net", "number": 3, "result": "trimmed", "date_written": "2019-03-05T14:07:30"},
        {"area": "$base", "number": 1, "result": "trimmed", "date_written": null}])");
    EXPECT_EQ(wanted, nlohmann::json::parse(real.output));
    // Parsing and dumping again puts both sides in the library's own key order and spacing, so the
    // text comparison depends only on the values. The quotes in the pattern confine the
    // replacement to the whole result string.
    EXPECT_EQ(replace_all(wanted.dump(), "\"trimmed\"", "\"would trim\""), nlohmann::json::parse(dry.output).dump());
    // With net already emptied, the answer must still be a valid, empty array.
    EXPECT_EQ(nlohmann::json::array(), nlohmann::json::parse(run({"trim", "net", "--keep", "0", "--json"}).output));
}

// The log file is a name anyone may have placed: a link, a special file or
// a second name of another file is refused before the command does anything,
// and a file made anew gets mode 0640.
TEST_F(ToolkitReport, TheLogFileIsOpenedSafely) {
    write_file(dir.file("target"), "kept\n");
    fs::create_symlink(dir.file("target"), dir.file("link.log"));
    // The target "none" does not exist, so an open that followed the link and created the file
    // would leave it behind, which is checked after the loop.
    fs::create_symlink(dir.file("none"), dir.file("dangling.log"));
    fs::create_hard_link(dir.file("target"), dir.file("hard.log"));
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a plain
    // blocking open would hang.
    ASSERT_EQ(0, mkfifo(dir.file("fifo.log").c_str(), 0644));
    fs::create_directory(dir.file("dir.log"));
    const struct {
        const char *log;
        std::string says;
    } cases[] = {
        {"link.log", "tessaly: the log file link.log is a symbolic link: not written through\n"},
        {"dangling.log", "tessaly: the log file dangling.log is a symbolic link: not written through\n"},
        {"hard.log", "tessaly: the log file hard.log has another name (a hard link): not written\n"},
        {"fifo.log", "tessaly: the log file fifo.log is not a plain file: not written\n"},
        {"dir.log", "tessaly: cannot open the log file dir.log: Is a directory\n"},
    };
    const auto before = snapshot(dir.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        // This trim would delete net/2.msg if it ran, so the unchanged directory shows that the
        // log is refused before the command starts.
        ProgramResult r = run({"--log", c.log, "trim", "net", "--keep", "0"});
        EXPECT_EQ(2, r.exit_status);
        EXPECT_EQ(c.says, r.output);
    }
    EXPECT_EQ(before, snapshot(dir.path()));
    EXPECT_FALSE(path_exists(dir.file("none")));

    // The child inherits the mask. With 022, a file requested as 0666 would come out as 0644,
    // while 0640 passes through unaltered. The old mask is restored before any assertion can leave
    // the test.
    const mode_t old_mask = umask(022);
    ProgramResult r = run({"--log", "new.log", "list", "net"});
    umask(old_mask);
    EXPECT_EQ(0, r.exit_status) << r.output;
    struct stat st {};
    ASSERT_EQ(0, stat(dir.file("new.log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// Another user may not write a log file of root's, nor make one in a
// directory of root's.
TEST_F(ToolkitReport, AnotherUserCannotWriteRootsLog) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    // The other user can enter the directory and read the log, but can neither write the file nor
    // add one, so the refusals below come from write permission alone.
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    write_file(dir.file("root.log"), "root's\n");
    fs::permissions(dir.file("root.log"), fs::perms(0644), fs::perm_options::replace);
    auto as_nobody = [] {
        // The order matters: once setuid has dropped root, the groups could no longer be changed.
        // Status 124 tells the parent that the setup failed, which skips the test instead of
        // failing it.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
        if (access(toolkit_for_any_user().c_str(), X_OK) != 0) _exit(124);
    };
    // The first name is an existing file that would be appended to, the second one that would have
    // to be created.
    for (const char *log : {"root.log", "new.log"}) {
        SCOPED_TRACE(log);
        ProgramResult r = run_program(toolkit_for_any_user(), {"--log", log, "list", "net"}, dir.path(), as_nobody);
        if (r.exit_status == 124) GTEST_SKIP() << "uid 65534 cannot run " << toolkit_for_any_user();
        EXPECT_EQ(2, r.exit_status);
        EXPECT_EQ(std::string("tessaly: cannot open the log file ") + log + ": Permission denied\n", r.output);
    }
    EXPECT_EQ("root's\n", read_file(dir.file("root.log")));
    EXPECT_FALSE(path_exists(dir.file("new.log")));
}

// Standard output that cannot take the lines (a full disk): each command
// that prints fails, saying so, instead of reporting success.
TEST_F(ToolkitReport, OutputThatCannotBeWrittenFailsTheCommand) {
    if (!path_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"list", "net"}, {"list", "$base", "--json"}, {"show", "net", "2"}, {"purge", "purge.cfg", "--dry-run"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        // Redirections apply from left to right: stderr first takes over the captured output, then
        // stdout alone goes to /dev/full. The other way round, the error message would be lost
        // too. The tool's path becomes $0 and its arguments "$@", so "$base" arrives unexpanded,
        // and exec makes the exit status the tool's own.
        std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/full", TESSALY_TOOL_PATH};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        const ProgramResult r = run_program("/bin/sh", sh_args, dir.path(), 60);
        EXPECT_EQ(1, r.exit_status);
        EXPECT_EQ("tessaly: standard output could not take every line: No space left on device\n", r.output);
    }
}
