// Both builds of the purge program, run end to end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/alloc_hooks.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ProgramResult;
using testing_support::purge_programs;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

// Expected outputs are this text plus the lines of the run, compared whole, so one changed word or
// newline in the program's banner fails them.
const std::string banner =
    "\nVESPRILL  Quandrel (prerelease), Version 3.14159265358979.\n"
    "Deletes the messages that match the patterns of its configuration file.\n"
    "\n";

// The parameter is the program to run. googletest builds a new fixture for each test, so each has
// its own directory. The members are public because expect_purge, a free function, uses them.
class PurgeProgramTest : public testing::TestWithParam<std::string> {
public:
    ProgramResult run(const std::vector<std::string> &args) {
        return run_program(GetParam(), args, dir.path());
    }
    TempDir dir;
};

// One run: the configuration files present, the arguments, and what the
// program prints after its banner.
struct RunCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    std::string output;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

// The order of the expected lines matters: complaints about the configuration come out while it is
// read, errors about areas afterwards, from the last area of the file to the first. An invalid
// `area' line silences its block, so `s ignored with its block' yields no line.
const RunCase run_cases[] = {
    {"MissingDefaultConfiguration", {}, {}, "Error opening `vesprill.cfg'!\n"},
    {"MissingNamedConfiguration",
     {{"vesprill.cfg", "area default\n"}},
     {"absent.cfg"},
     "Error opening `absent.cfg'!\n"},
    {"ConfigurationIsADirectory", {}, {"."}, "Error opening `.'!\n"},
    {"DefaultConfigurationName",
     {{"vesprill.cfg", "area default\n"}, {"other.cfg", "area other\n"}},
     {},
     "Can't open message area `default'!\n"},
    {"OnlyTheFirstArgumentCounts",
     {{"vesprill.cfg", "area default\n"}, {"other.cfg", "area other\n"}},
     {"other.cfg", "vesprill.cfg"},
     "Can't open message area `other'!\n"},
    {"AreasThatCannotBeOpenedInReverseFileOrder",
     {{"vesprill.cfg", "; three areas, none of them there\r\n"
                       "area missing/netmail\r\n"
                       "s spam\r\n"
                       "\r\n"
                       "area $missing/base\r\n"
                       "tfsb money fast\r\n"
                       "\r\n"
                       "area missing/echo\r\n"}},
     {},
     "Can't open message area `missing/echo'!\n"
     "Can't open message area `missing/base'!\n"
     "Can't open message area `missing/netmail'!\n"},
    {"InvalidLinesReportedWhileReading",
     {{"vesprill.cfg", "netmail\n"
                       " area indented\n"
                       "area\n"
                       "s ignored with its block\n"
                       "\n"
                       "area missing\n"
                       "s\n"
                       "   \n"
                       "b spam\n"}},
     {},
     "Invalid line: `netmail'\n"
     "Invalid line: ` area'\n"
     "Invalid line: `area'\n"
     "Invalid line: `s'\n"
     "Can't open message area `missing'!\n"},
};

class PurgeRunTest : public testing::TestWithParam<std::tuple<std::string, RunCase>> {};

TEST_P(PurgeRunTest, PrintsBannerAndReportsAndExitsZero) {
    const auto &[program, c] = GetParam();
    TempDir dir;
    for (const auto &[name, bytes] : c.files) write_file(dir.file(name), bytes);
    ProgramResult r = run_program(program, c.args, dir.path());
    EXPECT_EQ(banner + c.output, r.output);
    // The status is 0 even when the configuration cannot be opened or an area is missing; only the
    // printed lines tell these cases apart.
    EXPECT_EQ(0, r.exit_status);
}

// Relies on the static program being first in purge_programs(); any other counts as shared. With a
// third program two tests would get the same name, which googletest rejects.
std::string build_name(const std::string &program) {
    return program == purge_programs().front() ? "Static" : "Shared";
}

INSTANTIATE_TEST_SUITE_P(
    BothBuilds, PurgeRunTest,
    testing::Combine(testing::ValuesIn(purge_programs()), testing::ValuesIn(run_cases)),
    [](const testing::TestParamInfo<PurgeRunTest::ParamType> &param) {
        return build_name(std::get<0>(param.param)) + "_" + std::get<1>(param.param).name;
    });

struct Message {
    const char *from;
    const char *subject;
    const char *text;
};

// Writes the messages as 1, 2, ... into a new area through the library.
// False when the area cannot be created, a message cannot be made or
// written, or the area does not close.
bool create_area(const std::string &name, std::uint16_t type, const std::vector<Message> &messages) {
    testing_support::start_default_library();
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_CREATE, type);
    if (area == nullptr) return false;
    bool written = true;
    for (const Message &m : messages) {
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
        if (msg == nullptr) {
            written = false;
            break;
        }
        MessageHeader header{};
        std::snprintf(header.from, sizeof header.from, "%s", m.from);
        std::snprintf(header.to, sizeof header.to, "All");
        std::snprintf(header.subject, sizeof header.subject, "%s", m.subject);
        // The terminating zero is stored with the text: `Hi there.' and its carriage return are 10
        // characters, written as 11 bytes.
        auto length = static_cast<std::uint32_t>(std::strlen(m.text) + 1);
        // After one failed write the remaining messages are still opened and closed but no longer
        // written, so a later success cannot hide the failure.
        if (written) written = area->operations->write_msg(msg, 0, &header, m.text, length, length, 0, nullptr) == 0;
        area->operations->close_msg(msg);
    }
    // close_area stands on the left so that && cannot skip it: the area is closed even when
    // written is already false.
    return area->operations->close_area(area) == 0 && written;
}

// Purges with config: the first run reports the scan and the deletions, a
// second run finds nothing left to delete.
void expect_purge(PurgeProgramTest &test, const std::string &config, const std::string &scanning,
                  const std::string &nuked) {
    write_file(test.dir.file("vesprill.cfg"), config);
    ProgramResult r = test.run({});
    EXPECT_EQ(banner + scanning + nuked, r.output);
    EXPECT_EQ(0, r.exit_status);
    // The second run must print only the scan line, which shows that the deletions lasted and that
    // the messages kept do not match.
    EXPECT_EQ(banner + scanning, test.run({}).output);
}

// Deleting leaves gaps in a directory area, so the third message is still #3 after #2 has gone. A
// hit in a header field reports the whole field, a hit in the body the pattern as configured,
// hence `UNSUBSCRIBE' in capitals.
TEST_P(PurgeProgramTest, DirectoryAreaLosesItsMatchingMessages) {
    ASSERT_TRUE(create_area(dir.file("netmail"), AREA_DIRECTORY,
                            {{"Alice", "Hello", "Hi there.\r"},
                             {"Bob", "Cheap SPAM offer", "Buy now.\r"},
                             {"Carol", "Re: Hello", "Click to unsubscribe.\r"},
                             {"Dave", "Minutes", "Nothing to see.\r"}}));
    expect_purge(*this, "area netmail\ns spam\nb UNSUBSCRIBE\n", "Scanning netmail:\n",
                 "Nuked #2 - Found `Cheap SPAM offer'\n"
                 "Nuked #3 - Found `UNSUBSCRIBE'\n");
}

// The second message moves down to number 1 once the first is deleted, so both lines say #1. The
// `$' in the configuration selects the indexed kind and belongs neither to the file name nor to
// the printed one.
TEST_P(PurgeProgramTest, IndexedBaseLosesConsecutiveMatchingMessages) {
    ASSERT_TRUE(create_area(dir.file("base"), AREA_INDEXED,
                            {{"Sam Spammer", "Offer", "Money.\r"},
                             {"Sam Spammer", "Offer again", "More money.\r"},
                             {"Alice", "Hello", "Hi there.\r"}}));
    expect_purge(*this, "area $base\nf spammer\n", "Scanning base:\n",
                 "Nuked #1 - Found `Sam Spammer'\n"
                 "Nuked #1 - Found `Sam Spammer'\n");
}

// Another program writing a batch under the area's lock: the purge waits for
// the lock instead of walking beside the batch, then finds the batch's
// matching message too.
TEST_P(PurgeProgramTest, IndexedBaseWaitsForABatchWritersLock) {
    const std::string base = dir.file("base");
    ASSERT_TRUE(create_area(base, AREA_INDEXED, {{"Sam Spammer", "Offer", "Money.\r"}, {"Alice", "Hello", "Hi.\r"}}));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t writer = fork();
    if (writer == 0) {
        testing_support::start_default_library();
        AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        // _exit ends the child at once, without running the exit handlers or flushing the stdio
        // buffers it copied from the test process. The parent sees status 2 through waitpid.
        if (area == nullptr || area->operations->lock_area(area) != 0) _exit(2);
        // Sent only once the lock is held; the parent's read blocks until then, so the purge does
        // not start before the lock is taken.
        if (::write(ready[1], "L", 1) != 1) _exit(2);
        usleep(400000);
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
        MessageHeader header{};
        std::snprintf(header.from, sizeof header.from, "Sam Spammer");
        std::snprintf(header.subject, sizeof header.subject, "Late offer");
        const int rc = area->operations->write_msg(msg, 0, &header, "X\r", 3, 3, 0, nullptr);
        area->operations->close_msg(msg);
        _exit(rc == 0 && area->operations->unlock_area(area) == 0 &&
                      area->operations->close_area(area) == 0
                  ? 0
                  : 2);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1)) << "the writer did not take the lock";
    write_file(dir.file("vesprill.cfg"), "area $base\nf spammer\n");
    ProgramResult r = run({});
    int status = 0;
    ASSERT_EQ(writer, waitpid(writer, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The base holds Sam, Alice and, from the batch, Sam again as #3. Deleting #1 moves Alice to 1
    // and the late message to 2, so it is reported as #2.
    EXPECT_EQ(banner + "Scanning base:\nNuked #1 - Found `Sam Spammer'\nNuked #2 - Found `Sam Spammer'\n",
              r.output);
    EXPECT_EQ(0, r.exit_status);
}

// A reader that holds a shared lock on the first byte of every base's data
// file (read access is enough for that; as root the reader runs as another,
// unprivileged user) costs a run at most 5 s per base and 30 s in all:
// after that each base is asked once and walked unlocked, where every kill
// is refused as ever. The console lines stay those of a walk without the
// lock.
TEST(PurgeRunPatience, AReaderLockingEveryBaseStallsTheRunForABoundedTime) {
    TempDir dir;
    // Twelve bases at 5 s each would take 60 s, past the 40 s limit checked at the end, while a
    // run capped at 30 s stays under it.
    constexpr int kBases = 12;
    std::string config, expected; // the run takes the areas in reverse file order
    std::vector<std::string> bases;
    for (int i = 1; i <= kBases; ++i) {
        const std::string name = "b" + std::to_string(i);
        bases.push_back(dir.file(name));
        ASSERT_TRUE(create_area(bases.back(), AREA_INDEXED, {{"Sam Spammer", "Offer", "Money.\r"}, {"Alice", "Hi", "Hi.\r"}}));
        config += "area $" + name + "\nf spammer\n\n";
        // Put in front of what is there, so the text for the last area comes first: with two bases
        // it begins with b2 and ends with b1.
        expected = "Scanning " + name + ":\nCan't delete #1 - Found `Sam Spammer'!\n" + expected;
    }
    write_file(dir.file("vesprill.cfg"), config);
    chmod(dir.path().c_str(), 0755);
    int ready[2], quit[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(quit));
    const pid_t reader = fork();
    if (reader == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        for (const std::string &base : bases) {
            // The descriptor has to stay open: closing it would drop this process's lock on the
            // file. The locks last until the reader exits.
            const int fd = ::open((base + ".fbd").c_str(), O_RDONLY);
            struct flock shared {};
            shared.l_type = F_RDLCK;
            shared.l_whence = SEEK_SET;
            shared.l_len = 1;
            if (fd < 0 || fcntl(fd, F_SETLK, &shared) != 0) _exit(3);
        }
        char c;
        // Reports the locks, then blocks with them held until the parent writes to quit.
        if (::write(ready[1], "R", 1) != 1 || ::read(quit[0], &c, 1) < 0) _exit(4);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1)) << "the reader did not lock the bases";
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = run_program(VESPRILL_STATIC_PATH, {}, dir.path(), 120);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The reader is released only after the run has ended, so the locks cover the whole measured
    // time.
    ASSERT_EQ(1, ::write(quit[1], "Q", 1));
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(0, r.exit_status);
    EXPECT_EQ(banner + expected, r.output);
    EXPECT_LT(waited, std::chrono::seconds(40)) << "a run waits 30 s in all, not 5 s for each of the bases";
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, PurgeProgramTest, testing::ValuesIn(purge_programs()),
                         [](const testing::TestParamInfo<std::string> &param) {
                             return build_name(param.param);
                         });

} // namespace
