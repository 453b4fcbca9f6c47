// tessaly trim, end to end: by age, by count, by a base's stored limits,
// and the dry run, on a directory area written byte by byte and on a base
// the library wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

constexpr std::uint16_t kOld = dos_date(2020, 1, 15);
constexpr std::uint16_t kFuture = dos_date(2099, 6, 1);

class ToolkitTrim : public ::testing::Test {
protected:
    void SetUp() override {
        start_default_library();
        std::filesystem::create_directory(dir.file("net"));
        // 1.msg: the library's high-water mark, dated long ago.
        MsgFile mark;
        mark.from = "-=|\xff" "Brindlemar\xff|=-";
        mark.subject = "High wadda' mark";
        mark.written_date = kOld;
        write_msg_file(dir.file("net/1.msg"), mark);
        const std::uint16_t dates[] = {kOld, 0, kFuture}; // 2.msg to 4.msg; 3 has no date
        for (int k = 0; k < 3; ++k) {
            MsgFile m;
            m.from = "Writer";
            m.subject = "Message " + std::to_string(k + 2);
            m.written_date = dates[k];
            m.body = "Text\r";
            write_msg_file(dir.file("net/" + std::to_string(k + 2) + ".msg"), m);
        }
    }
    // A base the library writes: messages dated as given, stored limits set.
    void write_base(const std::vector<std::uint16_t> &dates, std::uint32_t limit, std::uint32_t protect,
                    std::uint32_t days) {
        AreaHandle *a = open_area(dir.file("echo").c_str(), AREA_MODE_CREATE, AREA_INDEXED);
        ASSERT_NE(a, nullptr);
        for (std::size_t k = 0; k < dates.size(); ++k) {
            MessageHeader h = make_header("Writer", "All", "Message " + std::to_string(k + 1));
            h.date_written.date = dates[k];
            MessageHandle *m = a->operations->open_msg(a, MODE_CREATE, 0);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(a->operations->write_msg(m, 0, &h, "Text\r", 5, 5, 0, nullptr), 0);
            a->operations->close_msg(m);
        }
        set_base_limits(a, limit, protect, days);
        ASSERT_EQ(a->operations->close_area(a), 0);
    }
    ProgramResult run(std::vector<std::string> args) {
        args.insert(args.begin(), "trim");
        return run_tessaly(args, dir.path());
    }

    TempDir dir;
};

} // namespace

TEST_F(ToolkitTrim, ByAgeAndByCountWithADryRunFirst) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string output;    // of the real run
        std::vector<std::string> subjects_left; // "list" order
    } cases[] = {
        // The mark is never trimmed, a message without a date never by age.
        {"age", {"net", "--older-than", "30"}, "Trimming net:\nTrimmed #2 - written 2020-01-15\n", {}},
        // The mark does not count among the messages kept.
        {"count", {"net", "--keep", "1"}, "Trimming net:\nTrimmed #2 - written 2020-01-15\nTrimmed #3 - written ", {}},
        // The protected first message of the base stays and is not counted.
        {"age then count",
         {"$echo", "--older-than", "30", "--keep", "2"},
         "Trimming echo:\nTrimmed #2 - written 2020-01-15\nTrimmed #3 - written -\nTrimmed #4 - written 2099-06-01\n",
         {"Message 1", "Message 5", "Message 6"}},
        // The stored limits: keep 3, 30 days.
        {"stored limits",
         {"echo"},
         "Trimming echo:\nTrimmed #2 - written 2020-01-15\nTrimmed #3 - written -\n",
         {"Message 1", "Message 4", "Message 5", "Message 6"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("echo.fbd"));
        std::filesystem::remove(dir.file("echo.fbi"));
        write_base({kOld, kOld, 0, kFuture, kFuture, kFuture}, 3, 1, 30);
        auto before = snapshot(dir.path());
        std::vector<std::string> dry_args = c.args;
        dry_args.push_back("--dry-run");
        ProgramResult dry = run(dry_args);
        EXPECT_EQ(dry.exit_status, 0);
        EXPECT_EQ(snapshot(dir.path()), before);
        ProgramResult real = run(c.args);
        EXPECT_EQ(real.exit_status, 0);
        EXPECT_EQ(real.output.substr(0, c.output.size()), c.output);
        EXPECT_EQ(dry.output, replace_all(real.output, "Trimmed", "Would trim"));
        if (c.args[0] != "net") {
            EXPECT_EQ(check_base(dir.file("echo")), "");
            BaseView v = read_base(dir.file("echo"));
            std::vector<std::string> left;
            for (std::uint32_t k = 0; k < v.header.message_count; ++k) {
                std::string data = v.data.substr(v.entries[k].frame_offset + 28 + 76, 72);
                left.push_back(data.c_str());
            }
            EXPECT_EQ(left, c.subjects_left);
        } else {
            EXPECT_TRUE(path_exists(dir.file("net/1.msg")));
            EXPECT_FALSE(path_exists(dir.file("net/2.msg")));
        }
        SetUp(); // the directory area afresh
    }
}

TEST_F(ToolkitTrim, RefusalsAndFailures) {
    write_base({kOld}, 0, 0, 0);
    auto before = snapshot(dir.path());
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"net"}, 2},                       // a directory area has no stored limits
        {{"$echo", "net"}, 2},              // refused before anything is done
        {{"net", "--keep", "-1"}, 2},
        {{"missing", "--keep", "1"}, 1},
        {{"$echo"}, 0},                     // no stored limits: the base is not even opened
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        ProgramResult r = run(c.args);
        EXPECT_EQ(r.exit_status, c.status) << r.output;
        EXPECT_EQ(snapshot(dir.path()), before);
    }

    // While another process holds the base's lock, trim and post refuse it.
    AreaHandle *held = open_area(dir.file("echo").c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->operations->lock_area(held), 0);
    before = snapshot(dir.path());
    ProgramResult r = run({"$echo", "--keep", "0", "--wait", "0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.output.find("locked by another process"), std::string::npos) << r.output;
    r = run_tessaly_with_input({"post", "$echo", "--from", "a", "--to", "b", "--subject", "c", "--wait", "0"},
                               dir.path(), "x");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.output.find("locked by another process (not waited for: --wait 0); the system does not say which "
                            "process holds the lock; nothing written"),
              std::string::npos)
        << r.output;
    // Nothing changed but the base name in the header, which every close of
    // a base opened under another path stores.
    auto after = snapshot(dir.path());
    for (auto *files : {&before, &after}) (*files)["echo.fbd"].replace(base_layout::kBaseName, 80, 80, '\0');
    EXPECT_EQ(after, before);
    held->operations->close_area(held);
}
