// Directory areas beyond the library's default limit of 32,512 message
// files: every toolkit command walks them, the purge program still refuses
// them, and past 65,535 (only two files for one number get there) the
// toolkit says what the limit is.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/dir_area_fixture.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

// Counts matches that do not overlap, since the search resumes behind the one just found. what
// must not be empty: an empty text matches without moving the position on, and the loop would not
// end.
std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

class ToolkitDirLimit : public ::testing::Test {
protected:
    // Messages first to last in the area "big"; every thousandth one spam.
    void make_area(unsigned first, unsigned last) {
        // Both message texts are built once and written again and again, which matters with up to
        // 65,534 files. The range includes last, and multiples of 1000 get the spam: 1 to 32600
        // holds 32 of them, 1000 to 32000.
        std::filesystem::create_directory(area);
        const std::string plain = msg_file_bytes(plain_message("Hello"));
        const std::string spam = msg_file_bytes(plain_message("Cheap pills"));
        for (unsigned n = first; n <= last; ++n)
            write_file(area + "/" + std::to_string(n) + ".msg", n % 1000 == 0 ? spam : plain);
    }
    std::size_t files() const {
        std::size_t n = 0;
        // Adds 1 for a regular file and 0 for anything else, straight from the directory, so the
        // count does not depend on what the toolkit reports.
        for (const auto &e : std::filesystem::directory_iterator(area)) n += e.is_regular_file();
        return n;
    }
    ProgramResult run(const std::vector<std::string> &args) { return run_tessaly(args, dir.path()); }

    TempDir dir{TempDir::InMemory{}};
    // Must stay declared after dir: members are initialised in the order of their declaration, and
    // this one calls dir.
    std::string area = dir.file("big");
};

} // namespace

TEST_F(ToolkitDirLimit, AreaBeyondTheDefaultLimitIsWalkedByEveryCommand) {
    // 88 files more than the default limit of 32,512.
    make_area(1, 32600);
    // The purge rule is aimed at the "Cheap pills" messages that make_area writes at each multiple
    // of 1000.
    write_file(dir.file("purge.cfg"), "area big\ns pills\n");

    // Runs before anything is deleted, while the area is still too large; the file count confirms
    // that a refusal removes nothing.
    for (const std::string &purge : purge_programs()) {
        SCOPED_TRACE(purge);
        ProgramResult old = run_program(purge, {"purge.cfg"}, dir.path());
        EXPECT_NE(old.output.find("Can't open message area `big'!"), std::string::npos) << old.output;
        EXPECT_EQ(files(), 32600u);
    }

    ProgramResult list = run({"list", "big", "--json"});
    // Stops here on failure, since parse throws on text that is not JSON. Only the first 500 bytes
    // are shown because the listing has a row for each message.
    ASSERT_EQ(list.exit_status, 0) << list.output.substr(0, 500);
    nlohmann::json rows = nlohmann::json::parse(list.output);
    // ASSERT again: back() needs an array with something in it.
    ASSERT_EQ(rows.size(), 32600u);
    EXPECT_EQ(rows.back()["number"], 32600);
    ProgramResult show = run({"show", "big", "32600"});
    EXPECT_EQ(show.exit_status, 0);
    EXPECT_NE(show.output.find("Message:    32600"), std::string::npos) << show.output;

    ProgramResult check = run({"check", "big"});
    // Being over the default limit is mentioned but does not make the check fail.
    EXPECT_EQ(check.exit_status, 0) << check.output;
    EXPECT_NE(check.output.find("32600 message files: more than the 32,512"), std::string::npos) << check.output;

    // The dry run has to precede the real one: both must find the same 32 messages, and afterwards
    // there would be none left to find.
    ProgramResult dry = run({"purge", "purge.cfg", "--dry-run"});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(count_of(dry.output, "Would delete #"), 32u);
    EXPECT_EQ(files(), 32600u);
    ProgramResult purge = run({"purge", "purge.cfg"});
    EXPECT_EQ(purge.exit_status, 0);
    EXPECT_EQ(count_of(purge.output, "Nuked #"), 32u);
    EXPECT_NE(purge.output.find("Nuked #32000 - Found `Cheap pills'"), std::string::npos);
    // 32600 less the 32 purged.
    EXPECT_EQ(files(), 32568u);

    ProgramResult trim = run({"trim", "big", "--keep", "100"});
    EXPECT_EQ(trim.exit_status, 0);
    EXPECT_EQ(files(), 100u);
    // The message with the highest number is among those kept, and its file keeps its number.
    EXPECT_TRUE(path_exists(area + "/32600.msg"));
    // Small again: the purge program opens it.
    ProgramResult old = run_program(purge_programs()[0], {"purge.cfg"}, dir.path());
    EXPECT_EQ(old.exit_status, 0);
    // Nothing may follow the scanning line: the spam went in the purge above, so the program opens
    // the area and finds nothing to delete.
    EXPECT_TRUE(old.output.ends_with("\nScanning big:\n")) << old.output;
}

// Filled to the highest number, then one file for a number that has one:
// more files than any number list may hold.
TEST_F(ToolkitDirLimit, TheHighestNumberAndBeyondSayWhatTheLimitIs) {
    // Leaves exactly one number free, 65535. The first post below takes it and the second finds
    // none.
    make_area(1, 65534);
    const std::vector<std::string> post = {"post", "big", "--from", "Sysop", "--to", "All", "--subject", "Last"};
    ProgramResult last = run_tessaly_with_input(post, dir.path(), "The last one.\n");
    EXPECT_EQ(last.exit_status, 0) << last.output;
    EXPECT_EQ(last.output, "Posted #65535 (uid 65535)\n");
    ProgramResult none = run_tessaly_with_input(post, dir.path(), "No room.\n");
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_NE(none.output.find("the highest message number a directory area gives, 65,535, is taken"),
              std::string::npos)
        << none.output;
    ProgramResult list = run({"list", "big", "--json"});
    ASSERT_EQ(list.exit_status, 0) << list.output.substr(0, 500);
    // An area filled right up to the limit can still be listed whole; only the file added next
    // goes beyond it.
    EXPECT_EQ(nlohmann::json::parse(list.output).size(), 65535u);

    // 007.msg stands for number 7, which 7.msg already has. That makes 65,536 files without any
    // number above 65535.
    write_file(area + "/007.msg", msg_file_bytes(plain_message("Twin")));
    write_file(dir.file("purge.cfg"), "area big\ns pills\n");
    const std::string said = "opening area big: more than 65,535 messages, the most a directory area can hold";
    // The first entry spells out its type because the braced list takes its element type from it;
    // the others are converted.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list", "big"}, {"show", "big", "7"}, {"trim", "big", "--keep", "1"}}) {
        SCOPED_TRACE(args[0]);
        ProgramResult r = run(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
        // The refusal must be about the limit and not come out as a failure to get memory.
        EXPECT_EQ(r.output.find("memory"), std::string::npos) << r.output;
    }
    ProgramResult purge = run({"purge", "purge.cfg"});
    EXPECT_EQ(purge.exit_status, 1);
    // purge prints its usual line about the area and then the reason, and both are expected.
    EXPECT_NE(purge.output.find("Can't open message area `big'!"), std::string::npos) << purge.output;
    EXPECT_NE(purge.output.find(said), std::string::npos) << purge.output;
    // Unlike the commands above, check still counts the files and names the two that share a
    // number, which tells the user what to remove.
    ProgramResult check = run({"check", "big"});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_NE(check.output.find("65536 message files: more than the 65,535"), std::string::npos);
    EXPECT_NE(check.output.find("files for one message number: 007.msg, 7.msg"), std::string::npos);
    // 65,535 files and the twin: neither trim with --keep 1 nor purge deleted anything before
    // giving up.
    EXPECT_EQ(files(), 65536u);
}
