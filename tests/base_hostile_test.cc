// Damaged bases and exhausted memory: every failure is reported for the
// message concerned, nothing is read past what was asked, nothing leaks and
// no walk over the numbers runs without end.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/base/base_internal.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using namespace testing_support;
using namespace testing_support::base_layout;

namespace {

constexpr int kOk = 0;
constexpr int kSetOnSuccess = -1;

// Opens every number from 1 to highest_msg as the purge walk does, reads
// header and whole text into a buffer of exactly the text length, and
// returns the outcome per number: kOk or the lib_error of the failure. A
// success that leaves lib_error set counts as kSetOnSuccess.
std::vector<int> walk(AreaHandle *area) {
    std::vector<int> outcomes;
    const AreaOperations *ops = area->operations;
    for (std::uint32_t n = 1; n != 0 && n <= area->highest_msg && outcomes.size() < 100; ++n) {
        lib_error = 0;
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        if (msg == nullptr) {
            outcomes.push_back(lib_error);
            continue;
        }
        std::uint32_t length = ops->get_text_length(msg);
        std::vector<char> text(length & 0xFFFF);
        MessageHeader header;
        std::uint32_t got = ops->read_msg(msg, &header, 0, length, text.data(), 0, nullptr);
        outcomes.push_back(got == 0xFFFFFFFFu ? lib_error : lib_error == 0 ? kOk : kSetOnSuccess);
        ops->close_msg(msg);
    }
    return outcomes;
}

struct Damage {
    const char *name;
    std::function<void(std::string &data, std::string &index, const std::vector<std::uint32_t> &frames)> apply;
    std::vector<int> locked, unlocked; // walk outcomes of messages 1 to highest_msg
    int kill_2; // outcome of kill_msg(2) on the locked area: kOk or its lib_error
};

const int F = LIB_FILE_ERROR;

std::vector<Damage> damages() {
    return {
        {"index names a frame beyond the end of the file",
         [](std::string &, std::string &ix, auto &) { put_u32_at(ix, 12, 5000000); },
         {kOk, F, kOk}, {kOk, kOk, kOk}, F},
        {"chain link beyond the end of the file",
         [](std::string &d, std::string &, auto &fr) { put_u32_at(d, fr[0] + kFrameNext, 5000000); },
         {kOk, kOk, kOk}, {kOk, kOk, kOk}, F}, // message 1 does not link to message 2
        {"frame offset the platform cannot seek to",
         [](std::string &, std::string &ix, auto &) { put_u32_at(ix, 12, 0x90000000u); },
         {kOk, F, kOk}, {kOk, kOk, kOk}, F},
        {"index names no frame",
         [](std::string &, std::string &ix, auto &fr) { put_u32_at(ix, 12, fr[1] + 4); },
         {kOk, F, kOk}, {kOk, kOk, kOk}, F},
        {"used_length beyond frame_capacity",
         [](std::string &d, std::string &, auto &fr) { put_u32_at(d, fr[1] + kFrameUsed, 100000); },
         {kOk, F, kOk}, {kOk, F, kOk}, kOk},
        {"used_length below the message header",
         [](std::string &d, std::string &, auto &fr) { put_u32_at(d, fr[1] + kFrameUsed, 10); },
         {kOk, F, kOk}, {kOk, F, kOk}, kOk},
        {"control_length larger than the frame",
         [](std::string &d, std::string &, auto &fr) { put_u32_at(d, fr[1] + kFrameControl, 0xFFFFFFF0u); },
         {kOk, F, kOk}, {kOk, F, kOk}, kOk},
        {"message chain in a circle",
         [](std::string &d, std::string &, auto &fr) {
             put_u32_at(d, fr[2] + kFrameNext, fr[0]);
             put_u32_at(d, kMessageCount, 5);
             put_u32_at(d, kHighestNumber, 5);
         },
         // The count the files cannot hold shows as the 3 there are.
         {kOk, kOk, kOk}, {kOk, kOk, kOk}, kOk},
        // Message 3, asked for by number, is found through the index.
        {"chain leading back to the current frame",
         [](std::string &d, std::string &, auto &fr) { put_u32_at(d, fr[1] + kFrameNext, fr[1]); },
         {kOk, kOk, kOk}, {kOk, kOk, kOk}, F},
        {"index length not a multiple of 12, count beyond it",
         [](std::string &d, std::string &ix, auto &) {
             ix += "\x01\x02\x03\x04\x05";
             put_u32_at(d, kMessageCount, 4);
             put_u32_at(d, kHighestNumber, 4);
         },
         {kOk, kOk, kOk}, {kOk, kOk, kOk}, kOk},
        {"index names a free frame",
         [](std::string &d, std::string &, auto &fr) { d[fr[1] + kFrameKind] = 1; },
         {kOk, F, kOk}, {kOk, F, kOk}, F},
        {"index names the free chain's tail",
         [](std::string &d, std::string &, auto &fr) { put_u32_at(d, kFreeTail, fr[1]); },
         {kOk, kOk, kOk}, {kOk, kOk, kOk}, F},
        {"huge message count",
         [](std::string &d, std::string &, auto &) {
             put_u32_at(d, kMessageCount, 0xFFFFFFF0u);
             put_u32_at(d, kHighestNumber, 0xFFFFFFF0u);
         },
         std::vector<int>(3, kOk), std::vector<int>(3, kOk), kOk},
    };
}

class BaseHostile : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }

    void write_damaged(const Damage &damage) {
        BaseFixture fixture(base);
        fixture.add_messages(3);
        std::string data = fixture.data(), index = fixture.index();
        damage.apply(data, index, fixture.message_order());
        write_file(base + ".fbd", data);
        write_file(base + ".fbi", index);
    }

    // Three messages whose link fields are then set as {message, field,
    // message whose frame it names}; the base opened.
    struct Relink {
        int message;
        std::size_t field;
        int target;
    };
    AreaHandle *open_relinked(std::initializer_list<Relink> relinks) {
        BaseFixture fixture(base);
        fixture.add_messages(3);
        std::string data = fixture.data();
        const std::vector<std::uint32_t> frames = fixture.message_order();
        for (const Relink &r : relinks) put_u32_at(data, frames[r.message - 1] + r.field, frames[r.target - 1]);
        write_file(base + ".fbd", data);
        write_file(base + ".fbi", fixture.index());
        return open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    }

    TempDir dir;
    std::string base = dir.file("base");
};

} // namespace

TEST_F(BaseHostile, DamagedBasesFailPerMessage) {
    for (const Damage &damage : damages()) {
        SCOPED_TRACE(damage.name);
        for (bool locked : {true, false}) {
            write_damaged(damage);
            AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            if (locked) {
                ASSERT_EQ(0, area->operations->lock_area(area));
            }
            std::vector<int> outcomes = walk(area);
            outcomes.resize(std::min(outcomes.size(), (locked ? damage.locked : damage.unlocked).size()));
            EXPECT_EQ(locked ? damage.locked : damage.unlocked, outcomes) << (locked ? "locked" : "unlocked");
            if (locked) {
                lib_error = 0;
                int killed = area->operations->kill_msg(area, 2);
                EXPECT_EQ(damage.kill_2, killed == 0 ? kOk : lib_error);
            }
            EXPECT_EQ(0, area->operations->close_area(area));
            EXPECT_EQ(0, alloc_stats().outstanding);
        }
    }
}

// The purge program over every damaged base: it ends, and never reports a
// number more often than the base could have messages there.
TEST_F(BaseHostile, PurgeOfDamagedBasesEnds) {
    write_file(dir.file("vesprill.cfg"), "area $base\nb Message\n");
    for (const Damage &damage : damages()) {
        SCOPED_TRACE(damage.name);
        write_damaged(damage);
        ProgramResult r = run_program(purge_programs().front(), {}, dir.path());
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Scanning base:\n")) << r.output;
    }
}

// A header that claims 4,000,000,000 messages over 10: the area shows the
// 10 the files hold, locked or not, so a walk visits 10 numbers and still
// tests every message; the header keeps its claim until a change of this
// process is written (then the difference is kept, as stored).
TEST_F(BaseHostile, CountBeyondWhatTheFilesHoldIsCutToThem) {
    BaseFixture fixture(base);
    for (int k = 1; k <= 10; ++k) {
        FixtureMessage m;
        m.subject = k % 2 == 0 ? "Spam " + std::to_string(k) : "Fine " + std::to_string(k);
        fixture.add_message(m);
    }
    std::string data = fixture.data();
    put_u32_at(data, kMessageCount, 4000000000u);
    put_u32_at(data, kHighestNumber, 4000000000u);
    write_file(base + ".fbd", data);
    write_file(base + ".fbi", fixture.index());
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(10u, area->msg_count);
    EXPECT_EQ(10u, area->highest_msg);
    ASSERT_EQ(0, area->operations->lock_area(area));
    EXPECT_EQ(10u, area->highest_msg);
    EXPECT_EQ(10u, walk(area).size());
    EXPECT_EQ(0, area->operations->unlock_area(area));
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(4000000000u, u32_at(read_file(base + ".fbd"), kMessageCount)) << "a reader writes nothing";

    write_file(dir.file("vesprill.cfg"), "area $base\ns spam\n");
    ProgramResult r = run_program(purge_programs().front(), {}, dir.path());
    EXPECT_EQ(0, r.exit_status);
    std::size_t nuked = 0;
    for (std::size_t at = r.output.find("Nuked"); at != std::string::npos; at = r.output.find("Nuked", at + 1)) ++nuked;
    EXPECT_EQ(5u, nuked) << r.output;
    EXPECT_EQ(4000000000u - 5, u32_at(read_file(base + ".fbd"), kMessageCount));
}

// Every allocation of open, lock, read, kill and close failing in turn:
// each failure is reported, nothing stays allocated, nothing crashes.
TEST_F(BaseHostile, AllocationFailureSweep) {
    BaseFixture fixture(base);
    fixture.add_messages(4);
    const std::string data = fixture.data(), index = fixture.index();
    bool completed = false;
    for (long fail_at = 1; !completed && fail_at < 200; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at));
        write_file(base + ".fbd", data);
        write_file(base + ".fbi", index);
        start_counting_library(fail_at);
        AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        if (area == nullptr) {
            EXPECT_EQ(LIB_NO_MEMORY, lib_error);
            EXPECT_EQ(0, alloc_stats().outstanding);
            continue;
        }
        const AreaOperations *ops = area->operations;
        bool ok = ops->lock_area(area) == 0;
        ok = walk(area) == std::vector<int>(4, kOk) && ok;
        ok = ops->kill_msg(area, 2) == 0 && ok;
        ok = ops->kill_msg(area, 3) == 0 && ok;
        ok = walk(area) == std::vector<int>(2, kOk) && ok;
        EXPECT_EQ(0, ops->close_area(area));
        EXPECT_EQ(0, alloc_stats().outstanding);
        completed = ok;
        // Whatever failed, the files are a sound base.
        EXPECT_EQ("", check_base(base));
    }
    EXPECT_TRUE(completed);
}

// A frame whose control part claims nearly 4 GiB puts the text beyond what
// a file position can reach: a rewrite in place fails instead of wrapping
// around onto the start of the data file.
TEST_F(BaseHostile, RewriteOfATextBeyondAnyFilePositionWritesNothing) {
    BaseFixture fixture(base);
    fixture.add_messages(1);
    std::string data = fixture.data();
    const std::uint32_t frame = fixture.message_order()[0];
    put_u32_at(data, frame + kFrameCapacity, 0xFFFFFFFFu);
    put_u32_at(data, frame + kFrameControl, 0xFFFFFF00u);
    put_u32_at(data, frame + kFrameUsed, 0xFFFFFF00u + 238 + 10);
    write_file(base + ".fbd", data);
    write_file(base + ".fbi", fixture.index());
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    MessageHandle *msg = area->operations->open_msg(area, MODE_WRITE, 1);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(-1, area->operations->write_msg(msg, 0, nullptr, "abc", 3, 0, 0, nullptr));
    EXPECT_EQ(LIB_WRITE_FAILED, lib_error);
    EXPECT_EQ(0, area->operations->close_msg(msg));
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_TRUE(data == read_file(base + ".fbd")) << "the data file changed";
}

// Message 1 whose prev link names a later frame that links forward to it:
// the step back from message 1 ends before the first message instead of
// opening that frame as message 0 and walking on below it, and message 1
// opens again from there.
TEST_F(BaseHostile, StepBackFromMessageOneEndsAtTheStartWhateverItsLinkSays) {
    AreaHandle *area = open_relinked({{1, kFramePrev, 2}, {2, kFrameNext, 1}});
    ASSERT_NE(nullptr, area);
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(0, ops->close_msg(msg));
    EXPECT_EQ(nullptr, ops->open_msg(area, MODE_READ, NUM_PREVIOUS));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    EXPECT_EQ(0u, area->current_msg);
    msg = ops->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(1u, area->current_msg);
    EXPECT_EQ(0, ops->close_msg(msg));
    EXPECT_EQ(0, ops->close_area(area));
    EXPECT_EQ(0, alloc_stats().outstanding);
}

// Messages 2 and 3 whose links name each other both ways: the links agree
// at every step, but NUM_NEXT stops once the number passes what the data
// file can hold instead of going round the pair without end.
TEST_F(BaseHostile, StepsForwardRoundACircleEndWhereTheFileEnds) {
    AreaHandle *area = open_relinked({{3, kFrameNext, 2}, {2, kFramePrev, 3}});
    ASSERT_NE(nullptr, area);
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_READ, 2);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(0, ops->close_msg(msg));
    msg = ops->open_msg(area, MODE_READ, NUM_NEXT);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(3u, area->current_msg);
    EXPECT_EQ(0, ops->close_msg(msg));
    msg = ops->open_msg(area, MODE_READ, NUM_NEXT);
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(LIB_BAD_CHAIN, lib_error);
    EXPECT_EQ(3u, area->current_msg);
    if (msg != nullptr) ops->close_msg(msg);
    EXPECT_EQ(0, ops->close_area(area));
    EXPECT_EQ(0, alloc_stats().outstanding);
}
