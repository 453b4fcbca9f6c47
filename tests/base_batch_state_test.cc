// The indexed base's batch: the invariant checks find each kind of broken
// in-memory state, the tests' variant of the library stops at the step that
// starts on a view a step broke, and the phase follows the lock and the
// steps. (A batch given up because its index cannot grow: base_write_test.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "lib/base/base_internal.h"
#include "lib/base/invariants.h"
#include "support/alloc_hooks.h"
#include "support/base_fixture.h"
#include "support/temp_dir.h"

using namespace testing_support;
using tessaly::base::BaseAreaData;
using tessaly::base::BatchPhase;
using tessaly::base::data_of;

namespace {

class BaseBatchState : public ::testing::Test {
protected:
    void SetUp() override {
        start_default_library();
        BaseFixture fx;
        fx.add_messages(4);
        fx.write(base);
        area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
    }
    void TearDown() override {
        if (area != nullptr) area->operations->close_area(area);
    }

    TempDir dir;
    std::string base = dir.file("net");
    AreaHandle *area = nullptr;
};

// The uid of held entry place set to uid (the entry's bytes 4 to 7).
void set_held_uid(BaseAreaData *d, std::uint32_t place, std::uint32_t uid) {
    auto *entry = const_cast<std::uint8_t *>(tessaly::base::held_entry(d, place));
    for (int i = 0; i < 4; ++i) entry[4 + i] = static_cast<std::uint8_t>(uid >> (8 * i));
}

} // namespace

TEST_F(BaseBatchState, EachBrokenInvariantIsFound) {
    ASSERT_EQ(0, area->operations->lock_area(area));
    BaseAreaData *d = data_of(area);
    ASSERT_EQ(nullptr, tessaly::base::batch_violation(area));
    ASSERT_EQ(nullptr, tessaly::base::view_violation(area));
    struct Case {
        const char *invariant;
        bool of_view;
        std::function<void()> harm, mend;
    } cases[] = {
        {"I1", false, [&] { area->locked = 0; }, [&] { area->locked = 1; }},
        {"I2", false, [&] { d->batch.depth = 0; }, [&] { d->batch.depth = 1; }},
        {"I3", false, [&] { d->gap_entries = 10000; }, [&] { d->gap_entries = 0; }},
        {"I5", true, [&] { area->msg_count += 1000; }, [&] { area->msg_count -= 1000; }},
        {"I5", true, [&] { set_held_uid(d, 2, 1); }, [&] { set_held_uid(d, 2, 3); }},
        {"I6", true, [&] { d->header.free_chain_tail = 0x400; }, [&] { d->header.free_chain_tail = 0; }},
        {"I6", true, [&] { std::swap(d->header.data_end, d->header.message_chain_tail); },
         [&] { std::swap(d->header.data_end, d->header.message_chain_tail); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.invariant);
        c.harm();
        const char *found = c.of_view ? tessaly::base::view_violation(area) : tessaly::base::batch_violation(area);
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(0, std::string(found).rfind(c.invariant, 0)) << found;
        c.mend();
        EXPECT_EQ(nullptr, tessaly::base::batch_violation(area));
        EXPECT_EQ(nullptr, tessaly::base::view_violation(area));
    }
    EXPECT_EQ(0, area->operations->unlock_area(area));
}

TEST_F(BaseBatchState, AStepThatStartsOnAViewBrokenSinceTheLastStepStops) {
    ASSERT_EQ(0, area->operations->lock_area(area));
    ASSERT_EQ(0, area->operations->kill_msg(area, 4)); // a step on a sound view
    EXPECT_DEATH(
        {
            set_held_uid(data_of(area), 1, 3); // message 3's uid
            (void)area->operations->kill_msg(area, 1);
        },
        "I5: the held index's unique ids do not ascend");
    EXPECT_EQ(0, area->operations->unlock_area(area));
}

TEST_F(BaseBatchState, ThePhaseFollowsTheLockAndTheSteps) {
    const tessaly::base::Batch &b = data_of(area)->batch;
    EXPECT_EQ(BatchPhase::kIdle, b.phase());
    ASSERT_EQ(0, tessaly::base::take_region(area)); // a write's own lock
    ASSERT_EQ(0, tessaly::base::take_region(area)); // and a caller nested in it
    EXPECT_EQ(BatchPhase::kHeld, b.phase());
    EXPECT_EQ(0, tessaly::base::release_region(area));
    EXPECT_EQ(BatchPhase::kHeld, b.phase());
    EXPECT_EQ(0, tessaly::base::release_region(area));
    EXPECT_EQ(BatchPhase::kIdle, b.phase());

    ASSERT_EQ(0, area->operations->lock_area(area));
    EXPECT_EQ(BatchPhase::kLocked, b.phase());
    EXPECT_EQ(1, area->locked);
    {
        tessaly::base::ChangeStep step(area);
        ASSERT_TRUE(step.begun());
        EXPECT_EQ(BatchPhase::kInStep, b.phase());
        data_of(area)->batch.journal->abandon(); // as a note that cannot be made
        EXPECT_EQ(BatchPhase::kBroken, b.phase());
        EXPECT_EQ(-1, step.commit(LIB_WRITE_FAILED));
    }
    EXPECT_EQ(BatchPhase::kBroken, b.phase()); // until the batch ends
    // The failed step was undone and the batch changed nothing else: there is
    // nothing of it to store, and the journal is left for the next taker.
    EXPECT_EQ(0, area->operations->unlock_area(area));
    EXPECT_EQ(BatchPhase::kIdle, b.phase());
    EXPECT_EQ(0, area->locked);
}
