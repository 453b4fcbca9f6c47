// The toolkit's pack: every message kept byte for byte under its number and
// unique id, frames as large as their contents, no free frames, one index
// entry per message, the header's counts, next id and limits kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "maint_support.h"
#include "lib/maintenance/base_pack.h"
#include "lib/maintenance/maintenance.h"
#include "platform/common/test_hooks.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"

using namespace testing_support;
using namespace testing_support::base_layout;
using maint_test::messages_of;

namespace {

class MaintPack : public ::testing::Test {
protected:
    // messages_of and the area calls below go through the library, so it has to be started before
    // each test.
    void SetUp() override { start_default_library(); }

    TempDir dir;
    std::string base = dir.file("net");
};

} // namespace

TEST_F(MaintPack, KeepsEveryMessageInFramesOfExactSize) {
    std::uint32_t used_total = 0;
    {
        AreaHandle *area = open_area(base.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        set_base_limits(area, 500, 2, 30);
        for (int k = 1; k <= 40; ++k) {
            NewMessage m;
            m.subject = "Message " + std::to_string(k);
            m.to = k % 2 ? "Sysop" : "All";
            m.attributes = k % 3 ? 0x0004 : 0x0100;
            m.control = "\x01MSGID: 1:2/3 " + std::to_string(k);
            m.control_count = static_cast<std::uint32_t>(m.control.size() + 1);
            m.text = std::string(17 * k, static_cast<char>('a' + k % 26)) + "\r";
            ASSERT_EQ(0, write_message(area, m));
        }
        // Free frames, some reused by shorter messages, and a message
        // rewritten into another frame.
        for (std::uint32_t n : {30u, 20u, 10u, 5u, 1u}) ASSERT_EQ(0, area->operations->kill_msg(area, n));
        NewMessage small;
        small.subject = "Small";
        small.text = "short\r";
        ASSERT_EQ(0, write_message(area, small));
        NewMessage replaced;
        replaced.subject = "Replaced";
        replaced.text = std::string(900, 'r');
        ASSERT_EQ(0, write_message(area, replaced, 7));
        area->operations->close_area(area);
    }
    const std::vector<maint_test::StoredMessage> before = messages_of(base);
    ASSERT_EQ(36u, before.size());
    const BaseView old_view = read_base(base);
    ASSERT_NE(0u, old_view.header.free_chain_head);
    for (std::uint32_t frame : old_view.message_chain()) used_total += old_view.frame(frame).used_length;

    tessaly::Changed report = maint_test::pack(base);
    ASSERT_EQ(MAINT_DONE, report.result);
    EXPECT_EQ(before, messages_of(base));
    EXPECT_EQ("", check_base(base));

    const BaseView v = read_base(base);
    const std::size_t data_size = 256 + 28 * before.size() + used_total;
    EXPECT_EQ(data_size, v.data.size());
    EXPECT_EQ(12 * before.size(), v.index.size());
    EXPECT_EQ(data_size, v.header.data_end);
    EXPECT_EQ(0u, v.header.free_chain_head);
    EXPECT_EQ(0u, v.header.free_chain_tail);
    for (std::uint32_t frame : v.message_chain()) EXPECT_EQ(v.frame(frame).used_length, v.frame(frame).frame_capacity);
    // Everything else in the header as it was.
    ViewHeader kept = v.header, old = old_view.header;
    kept.message_chain_head = kept.message_chain_tail = kept.data_end = 0;
    old.message_chain_head = old.message_chain_tail = old.free_chain_head = old.free_chain_tail = old.data_end = 0;
    EXPECT_EQ(old.next_uid, kept.next_uid);
    EXPECT_EQ(std::string(old_view.data, 0, 104), std::string(v.data, 0, 104));
    EXPECT_EQ(std::string(old_view.data, 124, 132), std::string(v.data, 124, 132));
    EXPECT_EQ((std::vector<std::string>{"packed: data and index " + std::to_string(old_view.data.size()) + " + " +
                                        std::to_string(old_view.index.size()) + " bytes before, " +
                                        std::to_string(data_size) + " + " + std::to_string(v.index.size()) +
                                        " bytes after"}),
              report.lines);

    // A packed base is left as it is.
    report = maint_test::pack(base);
    EXPECT_EQ(MAINT_DONE, report.result);
    EXPECT_EQ(0u, report.lines.at(0).find("already packed"));
    EXPECT_EQ(v.data, read_file(base + ".fbd"));
}

TEST_F(MaintPack, MakesAnIndexThatGrewTooLargeLockableAgain) {
    BaseFixture fixture;
    fixture.add_messages(3);
    fixture.add_free(100);
    fixture.zero_places = 6000; // the places of 6,000 killed messages
    fixture.write(base);
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    EXPECT_NE(0, area->operations->lock_area(area));
    area->operations->close_area(area);

    ASSERT_EQ(MAINT_DONE, maint_test::pack(base).result);
    EXPECT_EQ(36u, read_file(base + ".fbi").size());
    area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0, area->operations->lock_area(area));
    EXPECT_EQ(0, area->operations->kill_msg(area, 2));
    EXPECT_EQ(0, area->operations->unlock_area(area));
    area->operations->close_area(area);
}

TEST_F(MaintPack, RefusesADamagedOrLockedBase) {
    BaseFixture fixture;
    fixture.add_messages(2);
    fixture.add_free(50);
    std::string data = fixture.data();
    put_u32_at(data, kMessageCount, 3);
    write_file(base + ".fbd", data);
    write_file(base + ".fbi", fixture.index());
    tessaly::Changed report = maint_test::pack(base);
    EXPECT_EQ(MAINT_REFUSED, report.result);
    EXPECT_EQ(std::vector<std::string>{base + ": the base is damaged; run repair first"}, report.lines);
    EXPECT_EQ(data, read_file(base + ".fbd"));

    fixture.write(base);
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    const std::string locked = read_file(base + ".fbd");
    EXPECT_EQ(MAINT_REFUSED, maint_test::pack(base).result);
    EXPECT_EQ(locked, read_file(base + ".fbd"));
    area->operations->unlock_area(area);
    area->operations->close_area(area);
}

// Frames interleaved with free frames, numbers against file order, room
// past the used length (some shorter than a frame header): packed in steps
// of every size, each step leaves a healthy base holding every message byte
// for byte under its number and id, and the end is the same packed base
// whatever the steps.
BaseFixture interleaved_base() {
    BaseFixture fixture;
    std::vector<std::uint32_t> frames;
    // The first three leave stretches too short for a free frame behind them.
    const std::uint32_t spare[] = {10, 5, 27, 0, 300, 0, 28, 5, 1};
    const std::uint32_t order[] = {3, 0, 7, 1, 5, 8, 2, 6, 4}; // file positions in number order
    for (std::uint32_t k = 0; k < 9; ++k) {
        FixtureMessage m;
        m.subject = "Message " + std::to_string(k);
        m.control = "\x01MSGID: 1:2/3 " + std::to_string(k) + std::string(1, '\0');
        m.text = std::string(37 * k + 3, static_cast<char>('a' + k)) + "\r";
        m.spare = spare[k];
        m.uid = static_cast<std::uint32_t>(std::find(std::begin(order), std::end(order), k) - std::begin(order)) + 1;
        if (k % 3 == 0 && k > 0) fixture.add_free(40 + k);
        frames.push_back(fixture.add_message(m));
    }
    fixture.add_free(64);
    std::vector<std::uint32_t> chain;
    for (std::uint32_t k : order) chain.push_back(frames[k]);
    fixture.set_message_order(chain);
    std::vector<std::uint32_t> frees = fixture.free_order();
    std::reverse(frees.begin(), frees.end());
    fixture.set_free_order(frees);
    fixture.zero_places = 3;
    return fixture;
}

TEST_F(MaintPack, EveryStepLeavesEveryMessageAndTheEndIsTheSame) {
    const BaseFixture fixture = interleaved_base();
    fixture.write(base);
    ASSERT_EQ("", check_base(base));
    const std::vector<maint_test::StoredMessage> before = messages_of(base);
    ASSERT_EQ(9u, before.size());

    std::string packed;
    for (std::uint32_t step_bytes : {1u, 700u, tessaly::maint::kPackStepBytes}) {
        SCOPED_TRACE(step_bytes);
        fixture.write(base);
        int steps = 0;
        const tessaly::maint::ChangeReport report =
            tessaly::maint::pack_base_in_steps(base, tessaly::maint::Progress(), {step_bytes, [&] {
                                                   ++steps;
                                                   EXPECT_EQ("", check_base(base));
                                                   EXPECT_EQ(before, messages_of(base));
                                               }});
        ASSERT_EQ(tessaly::maint::Outcome::kDone, report.outcome);
        EXPECT_GE(steps, step_bytes == 1 ? 9 : 2);
        const BaseView v = read_base(base);
        EXPECT_EQ(0u, v.header.free_chain_head);
        EXPECT_EQ(v.data.size(), v.header.data_end);
        EXPECT_EQ(12 * before.size(), v.index.size());
        for (std::uint32_t frame : v.message_chain()) EXPECT_EQ(v.frame(frame).used_length, v.frame(frame).frame_capacity);
        if (packed.empty()) packed = v.data;
        EXPECT_EQ(packed, v.data);
    }
    EXPECT_EQ(before, messages_of(base));
}

// A step whose write fails is undone; the steps before it stay, the base
// healthy with every message, the report says so, and packing again
// finishes to the same base.
TEST_F(MaintPack, AFailedStepLeavesTheStepsBeforeItAndPackingAgainFinishes) {
    const BaseFixture fixture = interleaved_base();
    // Opening the base writes its name into the header: each run below
    // starts from the base as opened once.
    auto fresh = [&] {
        fixture.write(base);
        return messages_of(base);
    };
    const std::vector<maint_test::StoredMessage> before = fresh();
    ASSERT_EQ(MAINT_DONE, maint_test::pack(base).result);
    const std::string packed = read_file(base + ".fbd");
    namespace pf = tessaly::platform;
    bool finished = false;
    int failed_after_steps = 0;
    for (long nth = 1; !finished && nth < 400; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_EQ(before, fresh());
        pf::inject_fault(pf::FaultKind::kWrite, nth, false);
        const tessaly::maint::ChangeReport report = pack_base_in_steps(base, tessaly::maint::Progress(), {700, nullptr});
        finished = !pf::fault_fired(pf::FaultKind::kWrite); // past the pack's last write
        pf::clear_faults();
        if (report.outcome != tessaly::maint::Outcome::kDone) {
            ASSERT_EQ(1u, report.lines.size());
            EXPECT_EQ(0u, report.lines[0].find("writing the base failed; ")) << report.lines[0];
            if (report.lines[0].find(" steps made before stay") != std::string::npos) ++failed_after_steps;
            EXPECT_EQ("", check_base(base));
            EXPECT_EQ(before, messages_of(base));
            ASSERT_EQ(MAINT_DONE, maint_test::pack(base).result);
        }
        EXPECT_EQ(packed, read_file(base + ".fbd"));
        EXPECT_EQ(before, messages_of(base));
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(failed_after_steps, 3);
}
