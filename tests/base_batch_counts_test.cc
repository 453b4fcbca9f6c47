// The counts an indexed base's area handle shows once a locked batch ends:
// they are the batch's own (what a reopen shows), through the C operations
// and the C++ interface, and another program's changes join them at the
// next lock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.hpp"

using namespace testing_support;

namespace {

class BatchCounts : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }
    void TearDown() override { EXPECT_EQ(alloc_stats().outstanding, 0); }

    AreaHandle *open(std::uint16_t mode = AREA_MODE_EXISTING) {
        AreaHandle *area = open_area(path_.c_str(), mode, AREA_INDEXED);
        EXPECT_NE(area, nullptr);
        return area;
    }
    // A base of n messages "Message k", written unlocked.
    void make_base(int n) {
        AreaHandle *area = open(AREA_MODE_CREATE);
        for (int k = 1; k <= n; ++k) {
            NewMessage m;
            m.subject = "Message " + std::to_string(k);
            ASSERT_EQ(write_message(area, m), 0);
        }
        ASSERT_EQ(area->operations->close_area(area), 0);
    }
    static std::vector<std::string> subjects(AreaHandle *area) {
        std::vector<std::string> out;
        for (std::uint32_t n = 1; n <= area->highest_msg; ++n) {
            ReadBack r = read_message(area, n);
            if (r.ok) out.emplace_back(r.header.subject);
        }
        return out;
    }

    TempDir dir_;
    std::string path_ = dir_.file("net");
};

struct Batch {
    const char *name;
    int before;                      // messages in the base before the batch
    std::vector<std::uint32_t> kills; // numbers killed in the batch, in turn
    int writes;                      // new messages "New k" after the kills
    bool durable;
    std::vector<std::string> after;
};

TEST_F(BatchCounts, AfterUnlockTheAreaShowsTheBatchAndAnUnlockedKillFindsItsMessage) {
    const Batch batches[] = {
        {"writes into a new base", 0, {}, 3, false, {"New 1", "New 2", "New 3"}},
        {"the same with durability", 0, {}, 3, true, {"New 1", "New 2", "New 3"}},
        {"writes after messages", 2, {}, 2, false, {"Message 1", "Message 2", "New 1", "New 2"}},
        {"kills and writes", 4, {2, 3}, 1, false, {"Message 1", "Message 3", "New 1"}},
        {"kills only", 5, {1, 1, 2}, 0, false, {"Message 3", "Message 5"}},
    };
    for (const Batch &b : batches) {
        SCOPED_TRACE(b.name);
        make_base(b.before);
        AreaHandle *area = open();
        ASSERT_EQ(set_base_durability(area, b.durable ? 1 : 0), 0);
        ASSERT_EQ(area->operations->lock_area(area), 0);
        for (std::uint32_t n : b.kills) ASSERT_EQ(area->operations->kill_msg(area, n), 0);
        for (int k = 1; k <= b.writes; ++k) {
            NewMessage m;
            m.subject = "New " + std::to_string(k);
            ASSERT_EQ(write_message(area, m), 0);
        }
        const std::uint32_t locked_count = area->msg_count;
        ASSERT_EQ(area->operations->unlock_area(area), 0);

        EXPECT_EQ(area->msg_count, locked_count);
        EXPECT_EQ(area->msg_count, b.after.size());
        EXPECT_EQ(area->highest_msg, b.after.size());
        EXPECT_EQ(subjects(area), b.after);
        // Unlocked, a kill takes the region lock itself and finds number 2.
        ASSERT_EQ(area->operations->kill_msg(area, 2), 0) << "lib_error " << lib_error;
        EXPECT_EQ(area->msg_count, b.after.size() - 1);
        ASSERT_EQ(area->operations->close_area(area), 0);

        std::vector<std::string> expected = b.after;
        expected.erase(expected.begin() + 1);
        AreaHandle *again = open();
        EXPECT_EQ(subjects(again), expected);
        ASSERT_EQ(again->operations->close_area(again), 0);
        EXPECT_EQ(check_base(path_), "");
    }
}

// A locked batch writes each new frame with its link to the next one set
// ahead (the place right after it): whatever follows (another new frame, a
// large one written in parts, a kill of the last one, a frame taken from
// the free chain), the chains in the files are sound after the unlock, and
// reads in the batch see them as they are.
TEST_F(BatchCounts, TheChainsAreSoundWhateverFollowsANewFrame) {
    struct Steps {
        const char *name;
        int before;
        const char *steps; // w: a new message; L: one too large for one write; a digit: that number killed
        bool durable;
        std::vector<std::string> after;
    };
    const Steps cases[] = {
        {"new frames one after another", 0, "www", false, {"New 1", "New 2", "New 3"}},
        {"the same with durability", 0, "www", true, {"New 1", "New 2", "New 3"}},
        {"the last one killed, its frame taken again", 0, "ww2w", false, {"New 1", "New 3"}},
        {"the last one killed, a larger one after", 0, "ww2L", false, {"New 1", "New 3"}},
        {"a large one between", 1, "wLw", false, {"Message 1", "New 1", "New 2", "New 3"}},
        {"the first new one killed", 2, "ww3w", false, {"Message 1", "Message 2", "New 2", "New 3"}},
    };
    for (const Steps &c : cases) {
        SCOPED_TRACE(c.name);
        make_base(c.before);
        AreaHandle *area = open();
        ASSERT_EQ(set_base_durability(area, c.durable ? 1 : 0), 0);
        ASSERT_EQ(area->operations->lock_area(area), 0);
        int written = 0;
        for (const char *step = c.steps; *step != '\0'; ++step) {
            if (*step >= '1' && *step <= '9') {
                ASSERT_EQ(area->operations->kill_msg(area, static_cast<std::uint32_t>(*step - '0')), 0);
                continue;
            }
            NewMessage m;
            m.subject = "New " + std::to_string(++written);
            if (*step == 'L') m.text.assign(12000, 'x');
            ASSERT_EQ(write_message(area, m), 0) << "lib_error " << lib_error;
        }
        EXPECT_EQ(subjects(area), c.after);
        ASSERT_EQ(area->operations->unlock_area(area), 0);
        ASSERT_EQ(area->operations->close_area(area), 0);
        EXPECT_EQ(check_base(path_), "");
        AreaHandle *again = open();
        EXPECT_EQ(subjects(again), c.after);
        ASSERT_EQ(again->operations->close_area(again), 0);
    }
}

// A second open of the base (another program, as far as the base can tell)
// writes and kills between two batches of the first: the first keeps its
// own counts until it locks again, and then shows both.
TEST_F(BatchCounts, AnotherProgramsChangesShowAtTheNextLock) {
    make_base(3);
    AreaHandle *area = open();
    ASSERT_EQ(area->operations->lock_area(area), 0);
    ASSERT_EQ(write_message(area, NewMessage{}), 0);
    ASSERT_EQ(area->operations->unlock_area(area), 0);
    EXPECT_EQ(area->msg_count, 4u);

    AreaHandle *other = open();
    ASSERT_EQ(other->operations->lock_area(other), 0);
    EXPECT_EQ(other->msg_count, 4u);
    ASSERT_EQ(other->operations->kill_msg(other, 1), 0);
    ASSERT_EQ(write_message(other, NewMessage{}), 0);
    ASSERT_EQ(write_message(other, NewMessage{}), 0);
    ASSERT_EQ(other->operations->unlock_area(other), 0);
    EXPECT_EQ(other->msg_count, 5u);
    ASSERT_EQ(other->operations->close_area(other), 0);

    EXPECT_EQ(area->msg_count, 4u);
    ASSERT_EQ(area->operations->lock_area(area), 0);
    EXPECT_EQ(area->msg_count, 5u);
    EXPECT_EQ(area->highest_msg, 5u);
    ASSERT_EQ(area->operations->unlock_area(area), 0);
    EXPECT_EQ(area->msg_count, 5u);
    ASSERT_EQ(area->operations->close_area(area), 0);
    EXPECT_EQ(check_base(path_), "");
}

TEST_F(BatchCounts, TheCppWalkAfterAnAreaLockBatchListsItsMessages) {
    make_base(0);
    tessaly::Area area = tessaly::Area::open(path_, tessaly::Kind::indexed);
    {
        tessaly::AreaLock lock(area);
        for (const char *subject : {"One", "Two", "Three"}) {
            tessaly::Message m = area.create_message();
            m.write(make_header("From", "To", subject), "Text.\r");
            m.close();
        }
    }
    EXPECT_EQ(area.count(), 3u);
    std::vector<std::string> listed;
    for (tessaly::Message &m : area.messages()) listed.emplace_back(m.header().subject);
    EXPECT_EQ(listed, (std::vector<std::string>{"One", "Two", "Three"}));
    area.kill(2);
    EXPECT_EQ(area.count(), 2u);
    area.close();
}

} // namespace
