// The purge on a JAM base named by "jam" on its area line, run by both
// builds of vesprill and by `tessaly purge` (also dry and as JSON): the
// matching messages are deleted in place under their numbers, every other
// byte of the base stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/jam_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

constexpr std::uint32_t kDeleted = 0x80000000u; // the format's MSG_DELETED

const std::string banner =
    "\nVESPRILL  Quandrel (prerelease), Version 3.14159265358979.\n"
    "Deletes the messages that match the patterns of its configuration file.\n"
    "\n";

// Five messages; 2, 3 (one after the other: a number that does not move
// must not be tested twice as if it did) and 4 match.
void write_base(const std::string &name) {
    JamFixtureBase base;
    base.messages = {jam_message("Alice", "All", "Hello", "Hi there.\r"),
                     jam_message("Sam Spammer", "All", "Offer", "Money.\r"),
                     jam_message("Sam Spammer", "All", "Offer again", "More money.\r"),
                     jam_message("Carol", "All", "News", "Click HERE to unsubscribe.\r"),
                     jam_message("Dave", "All", "Minutes", "Nothing to see.\r")};
    write_jam_base(name, base);
}

const std::string config = "area jambase jam\nf spammer\nb click here\n";
const std::string nuked = "Scanning jambase:\n"
                          "Nuked #2 - Found `Sam Spammer'\n"
                          "Nuked #3 - Found `Sam Spammer'\n"
                          "Nuked #4 - Found `click here'\n";

// The header of index slot, its subfields included.
std::string header_bytes(const JamFileView &v, std::uint32_t slot) {
    const std::uint32_t at = v.header_at(slot);
    return v.jhr.substr(at, 76 + le32(v.jhr, at + 8));
}

struct PurgeRunCase {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    std::string before; // printed ahead of the area's lines
};

void PrintTo(const PurgeRunCase &c, std::ostream *os) { *os << c.name; }

class JamPurge : public testing::TestWithParam<PurgeRunCase> {
protected:
    ProgramResult run() const { return run_program(GetParam().program, GetParam().args, dir.path()); }
    TempDir dir;
};

TEST_P(JamPurge, DeletesTheMatchesInPlaceAndKeepsTheRest) {
    const std::string name = dir.file("jambase");
    write_base(name);
    write_file(dir.file("vesprill.cfg"), config);
    const JamFileView before = view_jam_base(name);

    const ProgramResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, GetParam().before + nuked);

    const JamFileView after = view_jam_base(name);
    EXPECT_EQ(after.active(), 2u);
    EXPECT_EQ(after.jdx, before.jdx); // a deleted message's index record stays
    EXPECT_EQ(after.jdt, before.jdt);
    for (std::uint32_t slot = 0; slot < 5; ++slot) {
        SCOPED_TRACE(slot);
        const bool matched = slot >= 1 && slot <= 3;
        EXPECT_EQ((after.attribute(slot) & kDeleted) != 0, matched);
        if (!matched) {
            EXPECT_EQ(header_bytes(after, slot), header_bytes(before, slot));
        }
    }
    // Nothing is left to delete.
    EXPECT_EQ(run().output, GetParam().before + "Scanning jambase:\n");
}

const PurgeRunCase purge_runs[] = {
    {"VesprillStatic", VESPRILL_STATIC_PATH, {}, banner},
    {"VesprillShared", VESPRILL_SHARED_PATH, {}, banner},
    {"Toolkit", TESSALY_TOOL_PATH, {"purge", "vesprill.cfg"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Programs, JamPurge, testing::ValuesIn(purge_runs),
                         [](const testing::TestParamInfo<PurgeRunCase> &p) { return std::string(p.param.name); });

// The toolkit's dry run writes no byte and numbers as the real run does
// (numbers never move in a JAM base); its JSON names the kind.
TEST(JamPurgeToolkit, DryRunAndJson) {
    TempDir dir;
    write_base(dir.file("jambase"));
    write_file(dir.file("purge.cfg"), config);
    const auto before = snapshot(dir.path());

    const ProgramResult dry = run_tessaly({"purge", "purge.cfg", "--dry-run"}, dir.path());
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(dry.output, replace_all(nuked, "Nuked", "Would delete"));
    const ProgramResult dry_json = run_tessaly({"purge", "purge.cfg", "--dry-run", "--json"}, dir.path());
    EXPECT_EQ(dry_json.exit_status, 0);
    EXPECT_EQ(snapshot(dir.path()), before);

    const ProgramResult real = run_tessaly({"purge", "purge.cfg", "--json"}, dir.path());
    EXPECT_EQ(real.exit_status, 0);
    const auto areas = nlohmann::json::parse(real.output);
    ASSERT_EQ(areas.size(), 1u) << real.output;
    EXPECT_EQ(areas[0]["area"], "jambase");
    EXPECT_EQ(areas[0]["kind"], "jam");
    EXPECT_EQ(areas[0]["kept"], 2);
    EXPECT_EQ(areas[0]["deleted"], 3);
    std::vector<std::uint32_t> numbers;
    for (const auto &m : areas[0]["messages"]) numbers.push_back(m["number"]);
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{2, 3, 4}));
    auto dry_areas = nlohmann::json::parse(dry_json.output);
    dry_areas[0]["dry_run"] = false;
    EXPECT_EQ(dry_areas, areas);
    EXPECT_EQ(view_jam_base(dir.file("jambase")).active(), 2u);
}

// A JAM base keeps no high-water mark in its messages (crashmail keeps its
// own in NAME.cmhw): a message 1 that looks like a directory area's mark is
// an ordinary message, purged by both programs.
TEST(JamPurgeHighWater, MessageOneIsAnOrdinaryMessage) {
    for (const char *program : {VESPRILL_STATIC_PATH, TESSALY_TOOL_PATH}) {
        SCOPED_TRACE(program);
        TempDir dir;
        JamFixtureBase base;
        base.messages = {jam_message("CrashMail II", "All", "HighWater mark", "x\r")};
        write_jam_base(dir.file("jambase"), base);
        write_file(dir.file("vesprill.cfg"), "area jambase jam\ns highwater\n");
        const bool toolkit = std::string(program) == TESSALY_TOOL_PATH;
        const ProgramResult r = run_program(program, toolkit ? std::vector<std::string>{"purge", "vesprill.cfg"}
                                                             : std::vector<std::string>{},
                                            dir.path());
        EXPECT_TRUE(r.output.ends_with("Scanning jambase:\nNuked #1 - Found `HighWater mark'\n")) << r.output;
        EXPECT_EQ(view_jam_base(dir.file("jambase")).active(), 0u);
    }
}

// A link in place of one of the base's files, to the same file of another
// base that holds the same matches: neither program changes a byte of it.
// A linked header, text or index file keeps the base from opening; the
// last-read file is never opened by a purge, which goes on beside it.
TEST(JamPurgeLinkedFile, NoProgramWritesThroughALink) {
    struct Case {
        const char *ext;
        int toolkit_status;
    };
    for (const auto &[ext, toolkit_status] : {Case{"jhr", 1}, Case{"jdt", 1}, Case{"jdx", 1}, Case{"jlr", 0}}) {
        SCOPED_TRACE(ext);
        TempDir dir;
        std::filesystem::create_directory(dir.file("outside"));
        write_base(dir.file("outside/other"));
        write_base(dir.file("jambase"));
        const std::string slot = dir.file("jambase.") + ext;
        std::filesystem::remove(slot);
        std::filesystem::create_symlink(dir.file("outside/other.") + ext, slot);
        write_file(dir.file("vesprill.cfg"), config);
        const auto before = snapshot(dir.file("outside"));
        EXPECT_EQ(run_program(VESPRILL_STATIC_PATH, {}, dir.path()).exit_status, 0);
        EXPECT_EQ(run_tessaly({"purge", "vesprill.cfg"}, dir.path()).exit_status, toolkit_status);
        EXPECT_EQ(snapshot(dir.file("outside")), before);
    }
}

// An area line may name the base by its header file, NAME.jhr, beside
// the word: the same base, reported by its name. Without the word,
// NAME.jhr is the directory area of that name (here a plain file, which
// cannot be opened).
TEST_P(JamPurge, TheHeaderFileNamesTheBase) {
    write_base(dir.file("jambase"));
    write_file(dir.file("vesprill.cfg"), "area jambase.jhr jam\nf spammer\nb click here\n\narea jambase.jhr\nf spammer\n");
    const bool toolkit = GetParam().program == TESSALY_TOOL_PATH;
    const ProgramResult r = run();
    EXPECT_EQ(r.exit_status, toolkit ? 1 : 0);
    EXPECT_EQ(r.output, GetParam().before + "Can't open message area `jambase.jhr'!\n" +
                            (toolkit ? "tessaly: cannot open jambase.jhr: Not a directory\n" : "") + nuked);
    EXPECT_EQ(view_jam_base(dir.file("jambase")).active(), 2u);
}

// A NAME of 80 characters, one more than a base's path holds (crashmail
// would toss into the base of the name cut to 79): every program refuses
// it, the toolkit saying why, and no byte is written or file made.
TEST(JamPurgeLongName, ANameBeyondTheLimitIsRefused) {
    TempDir dir;
    const std::string start = dir.path() + "/";
    const std::string sub = start + std::string(80 - start.size() - 5, 'd');
    std::filesystem::create_directory(sub);
    const std::string name = sub + "/base";
    ASSERT_EQ(name.size(), 80u);
    write_base(name);
    write_file(dir.file("vesprill.cfg"), "area " + name + " jam\nf spammer\n");
    const auto before = snapshot(dir.path());
    const std::string why = "tessaly: the path of a base holds at most 79 characters: " + name + "\n";
    EXPECT_EQ(run_program(VESPRILL_STATIC_PATH, {}, dir.path()).output,
              banner + "Can't open message area `" + name + "'!\n");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"purge", "vesprill.cfg"}, "Can't open message area `" + name + "'!\n" + why},
        {{"list", name + ".jhr"}, why},
        {{"post", name + ".jhr", "--from", "a", "--to", "b", "--subject", "s"}, why},
        {{"create", sub + "/other.jhr"}, "tessaly: the path of a base holds at most 79 characters: " + sub + "/other\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ProgramResult r = run_tessaly(c.args, dir.path());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, c.says);
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

} // namespace
