// The limit of the index a locked base holds in memory: 5,425 entries unless
// a program raises it with set_index_limit, above which the buffer comes
// from the system allocator instead of the 16-bit memory hooks.
#include <gtest/gtest.h>

#include <string>

#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"

using namespace testing_support;

namespace {

class IndexLimit : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }
    void TearDown() override {
        set_index_limit(0); // back to the default for the next test
        EXPECT_EQ(0, alloc_stats().outstanding);
    }
    AreaHandle *open() { return open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED); }
    void write_base(int messages) {
        BaseFixture fx;
        fx.add_messages(messages, 1);
        fx.write(base);
    }

    TempDir dir;
    std::string base = dir.file("net");
};

} // namespace

TEST_F(IndexLimit, LockableIndexSizeFollowsTheLimit) {
    struct Case {
        std::uint32_t limit; // 0: the default
        int entries;
        bool lockable;
    } cases[] = {
        {0, 5425, true},     {0, 5426, false},   {100, 5426, false}, // never below the default
        {6000, 6000, true},  {6000, 6001, false}, {20000, 12000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.entries));
        EXPECT_EQ(set_index_limit(c.limit), c.limit < 5425 ? 5425u : c.limit);
        write_base(c.entries);
        AreaHandle *area = open();
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->operations->lock_area(area) == 0, c.lockable);
        if (!c.lockable) {
            EXPECT_EQ(lib_error, LIB_NO_MEMORY);
        }
        EXPECT_EQ(area->operations->close_area(area), 0);
    }
}

// A held index that grows past one hook block moves to the system
// allocator mid-lock; kills and writes under the lock all reach the files.
TEST_F(IndexLimit, RaisedLimitHoldsAGrowingIndexAcrossTheHookBlockSize) {
    set_index_limit(8000);
    write_base(5400); // 64,800 bytes: held in a hook block at first
    AreaHandle *area = open();
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->operations->lock_area(area), 0);
    NewMessage m;
    for (int k = 0; k < 200; ++k) {
        m.subject = "New " + std::to_string(k);
        ASSERT_EQ(write_message(area, m), 0);
    }
    EXPECT_EQ(area->locked, 1);
    ASSERT_EQ(area->operations->kill_msg(area, 1), 0);
    EXPECT_EQ(area->msg_count, 5599u);
    EXPECT_STREQ(read_message(area, 5599).header.subject, "New 199");
    ASSERT_EQ(area->operations->unlock_area(area), 0);
    EXPECT_EQ(area->operations->close_area(area), 0);
    EXPECT_EQ(check_base(base), "");
    BaseView view = read_base(base);
    EXPECT_EQ(view.header.message_count, 5599u);
    EXPECT_EQ(view.text_of(view.entries[0].frame_offset).size(), 1u);
}

// Without a lock, a kill loads the whole index too; a raised limit lets it
// delete from a base beyond the default size.
TEST_F(IndexLimit, UnlockedKillOfALargeBaseNeedsTheRaisedLimit) {
    write_base(6000);
    AreaHandle *area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->operations->kill_msg(area, 10), -1);
    set_index_limit(6000);
    EXPECT_EQ(area->operations->kill_msg(area, 10), 0);
    EXPECT_EQ(area->operations->close_area(area), 0);
    EXPECT_EQ(check_base(base), "");
    EXPECT_EQ(read_base(base).header.message_count, 5999u);
}

// An unlocked kill of a base whose index cannot be held fails at once, with
// the error a refused load gives, and leaves the files and the region lock
// as they were.
TEST_F(IndexLimit, AnUnlockedKillOfABaseTooLargeToHoldChangesNothing) {
    write_base(5426);
    AreaHandle *area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->operations->close_area(area), 0); // as an open and close leave it
    const std::string data = read_file(base + ".fbd"), index = read_file(base + ".fbi");
    area = open();
    ASSERT_NE(area, nullptr);
    lib_error = 0;
    EXPECT_EQ(area->operations->kill_msg(area, 1), -1);
    EXPECT_EQ(lib_error, LIB_NO_MEMORY);
    EXPECT_TRUE(region_lock_free(base));
    EXPECT_EQ(area->operations->close_area(area), 0);
    EXPECT_TRUE(data == read_file(base + ".fbd")) << "the data file changed";
    EXPECT_TRUE(index == read_file(base + ".fbi")) << "the index file changed";
}
