// Repair and pack ended at every moment: a child runs the command and is
// ended before its k-th file change (the platform's crash fault), for every
// k the command makes. Once the journal is rolled back, as the next taker
// of the base's lock does (in the same boot, or after a restart), both files
// are byte for byte as they were before the command or as the command leaves
// them when it runs to its end.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/recovery.h"
#include "maint_support.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "lib/maintenance/base_pack.h"
#include "lib/maintenance/maintenance.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/journal_bytes.h"
#include "support/temp_dir.h"

using namespace testing_support;
using namespace testing_support::base_layout;
namespace pf = tessaly::platform;

namespace {

struct Files {
    std::string data, index;
    bool operator==(const Files &) const = default;
};

Files read_files(const std::string &base) { return {read_file(base + ".fbd"), read_file(base + ".fbi")}; }
void write_files(const std::string &base, const Files &f) {
    write_file(base + ".fbd", f.data);
    write_file(base + ".fbi", f.index);
    (void)pf::delete_file((base + ".fbj").c_str()); // there may be none
}

// What the next taker of the lock does first.
void roll_back(const std::string &base) {
    pf::File data = pf::open_file((base + ".fbd").c_str(), pf::kReadWrite);
    pf::File index = pf::open_file((base + ".fbi").c_str(), pf::kReadWrite);
    ASSERT_NE(pf::kNoFile, data);
    ASSERT_NE(pf::kNoFile, index);
    EXPECT_EQ(0, pf::lock_region(data, 0, 1));
    tessaly::base::RecoveryReport report;
    EXPECT_EQ(0, tessaly::base::recover_base_journal(base, data, index, &report));
    EXPECT_EQ("", report.set_aside_as);
    EXPECT_EQ(0, pf::unlock_region(data, 0, 1));
    pf::close_file(index);
    pf::close_file(data);
}

// Runs the command in a child ended before its k-th file change; its exit status.
int run_ended(const std::string &base, long k,
              const std::function<tessaly::Changed(const std::string &)> &command) {
    pid_t pid = fork();
    if (pid == 0) {
        pf::inject_fault(pf::FaultKind::kCrash, k, false);
        _exit(command(base).result == MAINT_DONE ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The state a step left with the body of its free frame at the chain's head
// (the pack's stretch behind the moved frames) lost, as an undone cut leaves
// it: the journal saves none of it but the data file's last byte, which
// gives the file its length back.
Files body_lost(Files f) {
    const std::uint32_t gap = u32_at(f.data, kFreeHead);
    if (gap == 0) return f;
    const std::size_t from = std::size_t{gap} + 28, to = from + u32_at(f.data, gap + kFrameCapacity);
    if (to == f.data.size()) std::fill(f.data.begin() + static_cast<std::ptrdiff_t>(from), f.data.end() - 1, '\0');
    return f;
}

void after_a_restart(const std::string &base) {
    std::string journal = read_file(base + ".fbj");
    journal_from_another_boot(journal);
    write_file(base + ".fbj", journal);
}

// between: what the command's steps before its last one leave, for a
// command that makes its change in several (pack).
void sweep(const std::string &base, const Files &before,
           const std::function<tessaly::Changed(const std::string &)> &command, const std::vector<Files> &between = {}) {
    write_files(base, before);
    ASSERT_EQ(MAINT_DONE, command(base).result);
    const Files after = read_files(base);
    ASSERT_NE(before, after);
    std::vector<Files> lost;
    for (const Files &f : between) lost.push_back(body_lost(f));
    int crashes = 0;
    long last_crash = 0;
    for (long k = 1; k < 1000; ++k) {
        SCOPED_TRACE("ended before file change " + std::to_string(k));
        write_files(base, before);
        const int status = run_ended(base, k, command);
        if (status == 0) {
            EXPECT_EQ(after, read_files(base)); // ran to its end: k is past its last change
            break;
        }
        ASSERT_EQ(pf::kCrashExitStatus, status);
        ++crashes;
        last_crash = k;
        // Every other crash point is recovered as after a restart of the
        // system, which keeps the step only where its bytes are in the files.
        if (k % 2 == 0) after_a_restart(base);
        roll_back(base);
        const Files now = read_files(base);
        auto among = [&now](const std::vector<Files> &states) {
            return std::find(states.begin(), states.end(), now) != states.end();
        };
        EXPECT_TRUE(now == before || now == after || among(between) || among(lost));
    }
    EXPECT_GE(crashes, 3);
    // Ended before the journal is emptied, its step committed: a restart
    // finds every byte the step wrote where the commit's checksums say, and
    // keeps the command's outcome.
    write_files(base, before);
    ASSERT_EQ(pf::kCrashExitStatus, run_ended(base, last_crash, command));
    ASSERT_NE("", read_file(base + ".fbj"));
    after_a_restart(base);
    roll_back(base);
    EXPECT_EQ(after, read_files(base));
}

class MaintCrash : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }
    TempDir dir;
    std::string base = dir.file("net");
};

} // namespace

TEST_F(MaintCrash, RepairLeavesTheOldBaseOrTheRepairedOne) {
    maint_test::Sample s;
    Files damaged{s.fixture.data(), s.fixture.index()};
    damaged.index.erase(12, 12); // message 2's entry lost
    put_u32_at(damaged.data, kMessageCount, 2);
    put_u32_at(damaged.data, kHighestNumber, 2);
    damaged.data[s.freed + kFrameKind] = 0;
    sweep(base, damaged, maint_test::repair);
}

// The pack's steps, each small: a kill anywhere leaves the base as one of
// them left it, once rolled back.
TEST_F(MaintCrash, PackLeavesTheBaseAsOneOfItsStepsLeftIt) {
    BaseFixture fixture(base);
    std::vector<std::uint32_t> frames;
    for (std::uint32_t k = 0; k < 6; ++k) {
        FixtureMessage m;
        m.text = std::string(30 + 50 * k, 'a') + "\r";
        m.spare = k % 2 ? 12 : 0; // room too short for a free frame, once moved
        m.uid = 6 - k;            // numbered against file order
        frames.push_back(fixture.add_message(m));
        if (k >= 2) fixture.add_free(100 + 10 * k);
    }
    fixture.set_message_order({frames.rbegin(), frames.rend()});
    fixture.zero_places = 4;
    const Files before{fixture.data(), fixture.index()};
    std::vector<Files> between;
    tessaly::maint::PackSteps steps{300, [&] { between.push_back(read_files(base)); }};
    auto command = [&steps](const std::string &path) {
        const tessaly::maint::ChangeReport r = tessaly::maint::pack_base_in_steps(path, tessaly::maint::Progress(), steps);
        return tessaly::Changed{static_cast<std::int16_t>(r.outcome == tessaly::maint::Outcome::kDone ? MAINT_DONE : MAINT_FAILED), r.lines};
    };
    write_files(base, before);
    const std::vector<maint_test::StoredMessage> messages = maint_test::messages_of(base);
    ASSERT_EQ(6u, messages.size());
    ASSERT_EQ(MAINT_DONE, command(base).result);
    ASSERT_GE(between.size(), 4u);
    for (const Files &f : between) {
        write_files(base, f);
        EXPECT_EQ("", check_base(base));
        EXPECT_EQ(messages, maint_test::messages_of(base));
    }
    steps.after_step = nullptr;
    sweep(base, before, command, between);
}

TEST_F(MaintCrash, PackLeavesTheOldBaseOrThePackedOne) {
    BaseFixture fixture(base);
    for (int k = 0; k < 6; ++k) {
        fixture.add_message({});
        fixture.add_free(100 + 10 * k);
    }
    fixture.zero_places = 4;
    const Files before{fixture.data(), fixture.index()};
    // The toolkit's steps (the last one cuts the files).
    std::vector<Files> between;
    write_files(base, before);
    const tessaly::maint::ChangeReport r = tessaly::maint::pack_base_in_steps(
        base, tessaly::maint::Progress(), {tessaly::maint::kPackStepBytes, [&] { between.push_back(read_files(base)); }});
    ASSERT_EQ(tessaly::maint::Outcome::kDone, r.outcome);
    sweep(base, before, maint_test::pack, between);
}
