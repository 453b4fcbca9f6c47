// Writing indexed-base messages: where a message's frame goes, how it is
// linked, replaced, rewritten in place and limited, and what a failure in
// the middle of a placing write leaves behind.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/base_internal.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"

using namespace testing_support;
using tessaly::base::data_of;

namespace {

class BaseWrite : public ::testing::Test {
protected:
    void SetUp() override {
        start_counting_library();
        path_ = dir_.file("area");
    }
    void TearDown() override {
        tessaly::platform::clear_faults();
        close();
        EXPECT_EQ(alloc_stats().outstanding, 0);
    }

    AreaHandle *open(std::uint16_t mode = AREA_MODE_EXISTING) {
        close();
        area_ = open_area(path_.c_str(), mode, AREA_INDEXED);
        EXPECT_NE(area_, nullptr);
        return area_;
    }
    void close() {
        if (area_ != nullptr) {
            EXPECT_EQ(area_->operations->close_area(area_), 0);
        }
        area_ = nullptr;
    }
    BaseView view() { return read_base(path_); }
    std::string check() { return check_base(path_); }

    TempDir dir_;
    std::string path_;
    AreaHandle *area_ = nullptr;
};

NewMessage with_text(std::size_t size, std::string subject = "Subject") {
    NewMessage m;
    m.subject = subject;
    m.text.assign(size, 't');
    return m;
}

// ---- Where a new message goes ----

TEST_F(BaseWrite, FirstMessageOfANewBaseGoesToOffset256) {
    AreaHandle *area = open(AREA_MODE_CREATE);
    NewMessage m = with_text(100);
    m.control = std::string("\x01MSGID: x", 9) + '\0';
    ASSERT_EQ(write_message(area, m), 0);
    close();

    BaseView v = view();
    EXPECT_EQ(v.header.message_chain_head, 256u);
    EXPECT_EQ(v.header.message_chain_tail, 256u);
    EXPECT_EQ(v.header.data_end, 632u);
    EXPECT_EQ(v.header.next_uid, 2u);
    EXPECT_EQ(v.header.message_count, 1u);
    ViewFrame f = v.frame(256);
    EXPECT_EQ(f.frame_capacity, 348u);
    EXPECT_EQ(f.used_length, 348u);
    EXPECT_EQ(f.control_length, 10u);
    ASSERT_EQ(v.entries.size(), 1u);
    EXPECT_EQ(v.entries[0].frame_offset, 256u);
    EXPECT_EQ(v.entries[0].uid, 1u);
    EXPECT_EQ(check(), "");
}

TEST_F(BaseWrite, ArgumentsAreNormalisedBeforeStoring) {
    struct Case {
        const char *name;
        std::string control;
        std::uint32_t control_count;
        std::size_t text_size;
        std::uint32_t total;
        std::uint32_t stored_control, stored_text;
    };
    const std::string nine = "\x01" "ABCDEFGH";
    const std::vector<Case> cases = {
        {"count above the string stores it with its NUL", nine + '\0', 100, 20, 20, 10, 20},
        {"count below the string stores no terminator", nine + '\0', 4, 20, 20, 4, 20},
        {"total 0 stores no text", "", 0, 50, 0, 0, 0},
        {"text beyond the total is dropped", "", 0, 50, 30, 0, 30},
        {"total beyond the text leaves room for appends", "", 0, 10, 40, 0, 40},
    };
    AreaHandle *area = open(AREA_MODE_CREATE);
    std::uint32_t number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage m = with_text(c.text_size);
        m.control = c.control;
        m.control_count = c.control_count;
        m.total = c.total;
        // The control buffer is only as long as the string: a count above it
        // must not read past the terminator.
        ASSERT_EQ(write_message(area, m), 0);
        ++number;
        ReadBack r = read_message(area, number);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.control.size(), c.stored_control);
        EXPECT_EQ(r.control, c.control.substr(0, c.stored_control));
        EXPECT_EQ(r.text.size(), c.stored_text);
        EXPECT_EQ(r.text.substr(0, std::min(c.text_size, std::size_t{c.stored_text})),
                  m.text.substr(0, std::min(c.text_size, std::size_t{c.stored_text})));
    }
    close();
    EXPECT_EQ(check(), "");
}

// The free chain is searched first fit; frames that touch both on the chain
// and in the file are joined; a need nothing meets appends at data_end.
TEST_F(BaseWrite, FrameChoiceAlongTheFreeChain) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> free_capacities; // laid out in this order after one message
        std::vector<int> free_order;                // chain order (indexes), empty: as laid out
        std::size_t need_text;                      // need = 238 + text
        int expect_frame;                           // index of the reused frame, -1: data_end
        std::uint32_t expect_capacity;
        std::vector<int> expect_free_left;
    };
    // A need is 238 + control + text, so it is never below 238: the joins
    // are shown with frames of 150 bytes.
    const std::vector<Case> cases = {
        {"a 500-byte frame serves a need of 400", {500}, {}, 400 - 238, 0, 500, {}},
        {"two touching 150-byte frames join into 328", {150, 150}, {}, 300 - 238, 0, 328, {}},
        {"touching in the file but not on the chain: no join", {150, 150}, {1, 0}, 300 - 238, -1, 300, {1, 0}},
        {"nothing big enough: append even with a free chain", {100}, {}, 400 - 238, -1, 400, {0}},
        {"first fit, not best fit", {300, 600, 500}, {1, 2, 0}, 400 - 238, 1, 600, {2, 0}},
        {"joining stops once the need is met", {150, 150, 150}, {}, 300 - 238, 0, 328, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BaseFixture fx;
        fx.add_messages(1);
        std::vector<std::uint32_t> frees;
        for (std::uint32_t cap : c.free_capacities) frees.push_back(fx.add_free(cap));
        if (!c.free_order.empty()) {
            std::vector<std::uint32_t> order;
            for (int i : c.free_order) order.push_back(frees[i]);
            fx.set_free_order(order);
        }
        fx.write(path_);
        const std::uint32_t data_end = read_base(path_).header.data_end;

        AreaHandle *area = open();
        NewMessage m = with_text(c.need_text);
        m.total = static_cast<std::uint32_t>(c.need_text);
        ASSERT_EQ(write_message(area, m), 0);
        close();

        BaseView v = view();
        ASSERT_EQ(v.entries.size() >= 2, true);
        const std::uint32_t frame = v.entries[1].frame_offset;
        EXPECT_EQ(frame, c.expect_frame < 0 ? data_end : frees[c.expect_frame]);
        EXPECT_EQ(v.frame(frame).frame_capacity, c.expect_capacity);
        EXPECT_EQ(v.header.data_end, c.expect_frame < 0 ? data_end + 28 + c.expect_capacity : data_end);
        std::vector<std::uint32_t> left;
        for (int i : c.expect_free_left) left.push_back(frees[i]);
        EXPECT_EQ(v.free_chain(), left);
        EXPECT_EQ(read_message(area = open(), 2).text, m.text);
        close();
        EXPECT_EQ(check(), "");
    }
}

// A damaged free chain is not taken from: a frame on it that is marked in
// use or does not link back along the chain may be a message.
TEST_F(BaseWrite, ADamagedFreeChainIsNotTakenFrom) {
    using namespace base_layout;
    struct Damage {
        const char *name;
        std::function<void(std::string &, std::uint32_t message2, std::uint32_t free)> apply;
    };
    const std::vector<Damage> damages = {
        {"free frame marked in use", [](std::string &d, std::uint32_t, std::uint32_t f) {
             d[f + kFrameKind] = 0;
         }},
        {"free frame linking back to a message",
         [](std::string &d, std::uint32_t m2, std::uint32_t f) { put_u32_at(d, f + kFramePrev, m2); }},
        {"a message on the free chain", [](std::string &d, std::uint32_t m2, std::uint32_t) {
             put_u32_at(d, kFreeHead, m2);
         }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        BaseFixture fx;
        fx.add_messages(2);
        const std::uint32_t free = fx.add_free(500);
        fx.write(path_);
        std::string data = read_file(path_ + ".fbd");
        const std::uint32_t message2 = view().entries[1].frame_offset;
        damage.apply(data, message2, free);
        write_file(path_ + ".fbd", data);
        const std::uint32_t data_end = view().header.data_end;

        AreaHandle *area = open();
        const NewMessage m = with_text(100, "New");
        ASSERT_EQ(write_message(area, m), 0);
        EXPECT_EQ(read_message(area, 2).text, "Message 2 xxxxxxxxxx");
        EXPECT_EQ(read_message(area, 3).text, m.text);
        close();
        EXPECT_EQ(view().entries[2].frame_offset, data_end);
    }
}

TEST_F(BaseWrite, ReplacingAMessageMovesItToAnotherFrame) {
    BaseFixture fx;
    fx.add_messages(3);
    fx.write(path_);
    const BaseView before = view();
    const std::uint32_t old_frame = before.entries[1].frame_offset;

    AreaHandle *area = open();
    // Stand on message 1, so that the cursor's next frame is message 2's.
    MessageHandle *first = area->operations->open_msg(area, MODE_READ, 1);
    ASSERT_NE(first, nullptr);
    area->operations->close_msg(first);
    ASSERT_EQ(data_of(area)->cursor_next, old_frame);

    // Shorter than before, and it still moves.
    NewMessage m = with_text(5, "Replaced");
    ASSERT_EQ(write_message(area, m, 2), 0);
    const std::uint32_t new_frame = data_of(area)->cursor_next;
    EXPECT_NE(new_frame, old_frame);
    EXPECT_EQ(area->msg_count, 3u);
    ReadBack r = read_message(area, 2);
    EXPECT_EQ(std::string(r.header.subject), "Replaced");
    EXPECT_EQ(r.text, m.text);
    close();

    BaseView v = view();
    EXPECT_EQ(v.header.message_count, 3u);
    EXPECT_EQ(v.entries[1].frame_offset, new_frame);
    EXPECT_EQ(v.entries[1].uid, before.entries[1].uid);
    EXPECT_EQ(v.frame(before.entries[0].frame_offset).next_link, new_frame);
    EXPECT_EQ(v.frame(before.entries[2].frame_offset).prev_link, new_frame);
    EXPECT_EQ(v.header.free_chain_tail, old_frame);
    EXPECT_EQ(v.frame(old_frame).frame_kind, 1);
    EXPECT_EQ(check(), "");
}

// message_limit 3, protected_count 1: a fourth message removes message 2
// first. With byte-range locks present, the lock_area around the kills is
// refused (the write already holds the region), so the kills go to the
// index file and the region lock stays held until the write ends.
TEST_F(BaseWrite, MessageLimitKillsTheFirstUnprotectedMessage) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "area locked by the caller" : "area not locked");
        BaseFixture fx;
        fx.add_messages(3);
        fx.message_limit = 3;
        fx.protected_count = 1;
        fx.write(path_);
        const BaseView before = view();

        AreaHandle *area = open();
        if (locked) {
            ASSERT_EQ(area->operations->lock_area(area), 0);
        }
        ASSERT_EQ(write_message(area, with_text(10, "Fourth")), 0);
        EXPECT_EQ(area->msg_count, 3u);
        EXPECT_EQ(std::string(read_message(area, 3).header.subject), "Fourth");
        if (locked) {
            EXPECT_EQ(area->operations->unlock_area(area), 0);
        }
        EXPECT_TRUE(region_lock_free(path_));
        close();

        BaseView v = view();
        ASSERT_EQ(v.uids().size(), 3u);
        EXPECT_EQ(v.uids()[0], before.entries[0].uid);
        EXPECT_EQ(v.uids()[1], before.entries[2].uid);
        // The free chain was empty before: the killed frame stays free and
        // the new message goes to data_end.
        EXPECT_EQ(v.entries[2].frame_offset, before.header.data_end);
        EXPECT_EQ(v.free_chain(), std::vector<std::uint32_t>{before.entries[1].frame_offset});
        EXPECT_EQ(check(), "");
    }
}

// What the limit purge relies on: while a write holds the region lock of
// an area that is not locked, lock_area on that area is refused, and the
// refused attempt and the unlock_area after it leave the region lock held.
TEST_F(BaseWrite, LockAreaWithinTheWritesRegionLockIsRefusedAndKeepsIt) {
    BaseFixture fx;
    fx.add_messages(1);
    fx.write(path_);
    AreaHandle *area = open();
    ASSERT_EQ(tessaly::base::lock_base_region(area), 0);
    EXPECT_EQ(area->operations->lock_area(area), -1);
    EXPECT_EQ(area->operations->unlock_area(area), -1);
    EXPECT_FALSE(region_lock_free(path_));
    tessaly::base::unlock_base_region(area);
    EXPECT_TRUE(region_lock_free(path_));
}

// Limits set while the area is locked reach the limit rule only at the next
// header merge; a limit that leaves fewer than two unprotected places does
// not apply before that either: nothing is killed and the write succeeds.
TEST_F(BaseWrite, LimitsThatCannotApplyKillNothingWhileLocked) {
    struct Case {
        std::uint32_t limit, protected_count;
    };
    for (const Case c : {Case{1, 0}, Case{3, 5}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", protected " + std::to_string(c.protected_count));
        BaseFixture fx;
        fx.add_messages(6);
        fx.write(path_);
        AreaHandle *area = open();
        ASSERT_EQ(area->operations->lock_area(area), 0);
        set_base_limits(area, c.limit, c.protected_count, 0xFFFFFFFFu);
        ASSERT_EQ(write_message(area, with_text(10, "Seventh")), 0);
        EXPECT_EQ(area->msg_count, 7u);
        close();
        EXPECT_EQ(view().uids().size(), 7u);
        EXPECT_EQ(check(), "");
    }
}

TEST_F(BaseWrite, ANewLastMessageIsTheCursorsNext) {
    BaseFixture fx;
    fx.add_messages(2);
    fx.write(path_);
    AreaHandle *area = open();
    MessageHandle *last = area->operations->open_msg(area, MODE_READ, 2);
    ASSERT_NE(last, nullptr);
    area->operations->close_msg(last);
    ASSERT_EQ(write_message(area, with_text(10, "Third")), 0);
    MessageHandle *next = area->operations->open_msg(area, MODE_READ, NUM_NEXT);
    ASSERT_NE(next, nullptr);
    MessageHeader h{};
    area->operations->read_msg(next, &h, 0, 0, nullptr, 0, nullptr);
    EXPECT_EQ(std::string(h.subject), "Third");
    area->operations->close_msg(next);
}

// A second open of the same base (another process, as far as the base can
// tell) writes while the first holds a cursor taken on an empty base: once
// the first has locked the area, the new message opens by its number.
TEST_F(BaseWrite, MessagesWrittenThroughAnotherOpenAreSeenAfterLocking) {
    AreaHandle *reader = open(AREA_MODE_CREATE);
    AreaHandle *writer = open_area(path_.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(write_message(writer, with_text(10, "From elsewhere")), 0);
    ASSERT_EQ(writer->operations->close_area(writer), 0);

    ASSERT_EQ(reader->operations->lock_area(reader), 0);
    EXPECT_EQ(reader->msg_count, 1u);
    ReadBack r = read_message(reader, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.header.subject, "From elsewhere");
}

// The held index cannot grow past 65,300 bytes. The write that would need
// more gives the caller's lock up before it changes anything and then runs
// under its own region lock, instead of losing the lock half-way.
TEST_F(BaseWrite, AHeldIndexThatCannotGrowEndsTheLockBeforeTheWrite) {
    BaseFixture fx;
    fx.add_messages(5425, 1); // an index of 65,100 bytes, held in 65,292
    fx.write(path_);
    AreaHandle *area = open();
    ASSERT_EQ(area->operations->lock_area(area), 0);
    for (int k = 1; k <= 16; ++k) ASSERT_EQ(write_message(area, with_text(5)), 0);
    EXPECT_EQ(area->locked, 1);
    ASSERT_EQ(write_message(area, with_text(5, "Seventeenth")), 0);
    EXPECT_EQ(area->locked, 0);
    EXPECT_TRUE(region_lock_free(path_));
    EXPECT_EQ(area->msg_count, 5442u);
    EXPECT_STREQ(read_message(area, 5442).header.subject, "Seventeenth");
    close();
    EXPECT_EQ(check(), "");
    EXPECT_EQ(view().header.message_count, 5442u);
}

// A replacement whose old frame cannot be read is written as a new message,
// which the full held index cannot take: the lock is lost at the index
// entry, and the region lock the write then holds is given back too.
TEST_F(BaseWrite, AReplacementTurnedNewThatOverflowsTheHeldIndexReleasesTheRegion) {
    BaseFixture fx;
    fx.add_messages(5425, 1);
    std::string data = fx.data();
    put_u32_at(data, fx.message_order()[1], 0); // message 2 is no frame
    write_file(path_ + ".fbd", data);
    write_file(path_ + ".fbi", fx.index());
    AreaHandle *area = open();
    ASSERT_EQ(area->operations->lock_area(area), 0);
    for (int k = 1; k <= 16; ++k) ASSERT_EQ(write_message(area, with_text(5)), 0);
    ASSERT_EQ(write_message(area, with_text(5, "Was message 2"), 2), 0);
    EXPECT_EQ(area->locked, 0);
    EXPECT_TRUE(region_lock_free(path_));
    EXPECT_EQ(area->msg_count, 5442u);
    EXPECT_STREQ(read_message(area, 5442).header.subject, "Was message 2");
}

// ---- Pieces and rewrites in place ----

TEST_F(BaseWrite, AppendsContinueAtTheTextWrittenSoFar) {
    AreaHandle *area = open(AREA_MODE_CREATE);
    const MessageHeader h = make_header("A", "B", "Pieces");
    const std::string text = "0123456789abcdefghijKLMNOPQRST";
    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
    // The first call carries the append flag: it still places the message.
    ASSERT_EQ(area->operations->write_msg(msg, 1, &h, text.data(), 10, 25, 0, nullptr), 0);
    ASSERT_EQ(area->operations->write_msg(msg, 1, nullptr, text.data() + 10, 10, 0, 0, nullptr), 0);
    // Only five more bytes fit the declared total; the rest is dropped.
    ASSERT_EQ(area->operations->write_msg(msg, 1, nullptr, text.data() + 20, 10, 0, 0, nullptr), 0);
    area->operations->close_msg(msg);
    EXPECT_EQ(read_message(area, 1).text, text.substr(0, 25));

    // A writer that stops short: closing stores a zero as the last byte.
    msg = area->operations->open_msg(area, MODE_CREATE, 0);
    ASSERT_EQ(area->operations->write_msg(msg, 0, &h, text.data(), 4, 12, 0, nullptr), 0);
    area->operations->close_msg(msg);
    EXPECT_EQ(read_message(area, 2).text, text.substr(0, 4) + std::string(8, '\0'));
    close();
    EXPECT_EQ(check(), "");
}

// Placed without a header, a message's entry hashes the empty name (its
// header bytes are not written); the header given later sets the hash.
TEST_F(BaseWrite, AHeaderGivenAfterPlacingSetsTheToHash) {
    AreaHandle *area = open(AREA_MODE_CREATE);
    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
    ASSERT_EQ(area->operations->write_msg(msg, 0, nullptr, "abc", 3, 6, 0, nullptr), 0);
    EXPECT_EQ(view().entries.at(0).to_hash, 0u);
    const MessageHeader h = make_header("A", "Sysop", "Later", 0x0004);
    ASSERT_EQ(area->operations->write_msg(msg, 1, &h, "def", 3, 0, 0, nullptr), 0);
    area->operations->close_msg(msg);
    close();
    BaseView v = view();
    EXPECT_EQ(v.entries.at(0).to_hash, fixture_to_hash("Sysop", 4));
    EXPECT_EQ(v.text_of(v.entries[0].frame_offset), "abcdef");
    EXPECT_EQ(check(), "");
}

// A later total is clipped to the frame's room in every mode, so nothing
// is ever written past the frame; MODE_READ_WRITE stores the new length.
TEST_F(BaseWrite, LaterTotalsAreClippedToTheFrame) {
    struct Case {
        std::uint16_t mode;
        std::uint32_t expect_used; // after close
    };
    for (const Case c : {Case{MODE_READ_WRITE, 238 + 60}, Case{MODE_WRITE, 238 + 20},
                         Case{MODE_CREATE, 238 + 20}}) {
        SCOPED_TRACE(c.mode);
        BaseFixture fx;
        FixtureMessage m;
        m.text = std::string(20, 'a');
        m.spare = 40;
        fx.add_message(m);
        fx.add_messages(1);
        fx.write(path_);
        const BaseView before = view();
        const std::uint32_t frame = before.entries[0].frame_offset;

        AreaHandle *area = open();
        const std::string big(1000, 'b');
        MessageHandle *msg = nullptr;
        if (c.mode == MODE_CREATE) {
            // Placed into a frame of exactly its size first.
            msg = area->operations->open_msg(area, MODE_CREATE, 0);
            ASSERT_EQ(area->operations->write_msg(msg, 0, nullptr, big.data(), 5, 20, 0, nullptr), 0);
            ASSERT_EQ(area->operations->write_msg(msg, 1, nullptr, big.data(), 1000, 1000, 0, nullptr), 0);
        } else {
            msg = area->operations->open_msg(area, c.mode, 1);
            ASSERT_EQ(area->operations->write_msg(msg, 0, nullptr, big.data(), 1000, 1000, 0, nullptr), 0);
        }
        area->operations->close_msg(msg);
        close();

        BaseView v = view();
        const std::uint32_t written =
            c.mode == MODE_CREATE ? v.entries[2].frame_offset : frame;
        EXPECT_EQ(v.frame(written).used_length, c.expect_used);
        // The next frame in the file is untouched.
        if (c.mode != MODE_CREATE) {
            EXPECT_EQ(v.data.substr(before.entries[1].frame_offset, 300),
                      before.data.substr(before.entries[1].frame_offset, 300));
        }
        EXPECT_EQ(check(), "");
    }
}

TEST_F(BaseWrite, HeaderRewrittenInPlaceRefreshesOnlyItsOwnToHash) {
    BaseFixture fx;
    fx.add_messages(4);
    fx.write(path_);
    const BaseView before = view();

    AreaHandle *area = open();
    MessageHandle *msg = area->operations->open_msg(area, MODE_WRITE, 2);
    ASSERT_NE(msg, nullptr);
    const MessageHeader h = make_header("From", "New Name", "Subject", 0x0004);
    ASSERT_EQ(area->operations->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
    area->operations->close_msg(msg);

    // A handle whose number has gone stale: message 1 killed after the
    // open, so place 2 now holds message 4.
    msg = area->operations->open_msg(area, MODE_WRITE, 3);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(area->operations->kill_msg(area, 1), 0);
    const MessageHeader h3 = make_header("From", "Third", "Subject");
    ASSERT_EQ(area->operations->write_msg(msg, 0, &h3, nullptr, 0, 0, 0, nullptr), 0);
    area->operations->close_msg(msg);
    close();

    BaseView v = view();
    EXPECT_EQ(v.entries[0].to_hash, fixture_to_hash("New Name", 4));
    EXPECT_EQ(v.entries[0].to_hash & 0x80000000u, 0x80000000u);
    EXPECT_EQ(v.entries[0].uid, before.entries[1].uid);
    EXPECT_EQ(v.entries[0].frame_offset, before.entries[1].frame_offset);
    EXPECT_EQ(v.entries[2], before.entries[3]);
    EXPECT_EQ(v.to_of(before.entries[2].frame_offset), "Third");
}

// A locked batch writes a new message together with the frame before it
// (whose next_link it sets) when it follows that frame: whatever was
// written into that frame meanwhile (a header rewritten in place) is kept,
// and the files are byte for byte those of the same writes unlocked.
TEST_F(BaseWrite, ALockedBatchStoresTheSameFilesAsUnlockedWrites) {
    std::string data[2];
    for (const bool lock : {false, true}) {
        SCOPED_TRACE(lock ? "locked" : "unlocked");
        AreaHandle *area = open(AREA_MODE_CREATE);
        if (lock) {
            ASSERT_EQ(area->operations->lock_area(area), 0);
        }
        ASSERT_EQ(write_message(area, with_text(300, "First")), 0);
        MessageHandle *msg = area->operations->open_msg(area, MODE_WRITE, 1);
        ASSERT_NE(msg, nullptr);
        const MessageHeader h = make_header("From", "Changed", "First");
        ASSERT_EQ(area->operations->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
        area->operations->close_msg(msg);
        ASSERT_EQ(write_message(area, with_text(200, "Second")), 0);
        ASSERT_EQ(write_message(area, with_text(100, "Third")), 0);
        if (lock) {
            ASSERT_EQ(area->operations->unlock_area(area), 0);
        }
        close();
        const BaseView v = view();
        EXPECT_EQ(v.to_of(v.entries.at(0).frame_offset), "Changed");
        EXPECT_EQ(check(), "");
        data[lock ? 1 : 0] = v.data;
    }
    EXPECT_TRUE(data[0] == data[1]) << "the data files differ";
}

TEST_F(BaseWrite, TextsOf64KiBAndMoreGoInOneCall) {
    AreaHandle *area = open(AREA_MODE_CREATE);
    NewMessage m;
    m.text.resize(70000);
    for (std::size_t i = 0; i < m.text.size(); ++i) m.text[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write_message(area, m), 0);
    EXPECT_EQ(read_message(area, 1).text, m.text);
    close();
    EXPECT_EQ(check(), "");
}

// ---- Round trips ----

TEST_F(BaseWrite, MessagesReadBackAsWrittenInBothStores) {
    for (std::uint16_t type : {AREA_INDEXED, AREA_DIRECTORY}) {
        SCOPED_TRACE(type);
        const std::string name = type == AREA_INDEXED ? dir_.file("base") : dir_.file("dir/");
        AreaHandle *area = open_area(name.c_str(), AREA_MODE_CREATE, type);
        ASSERT_NE(area, nullptr);
        std::vector<NewMessage> written;
        for (int k = 0; k < 5; ++k) {
            NewMessage m = with_text(40 + 300 * k, "Round\ttrip " + std::to_string(k));
            m.from = std::string(40, 'F'); // longer than the field
            m.to = "All";
            m.control = std::string("\x01MSGID: 1:2/3 ") + std::to_string(k) + '\0';
            for (std::size_t i = 0; i < m.text.size(); ++i) m.text[i] = static_cast<char>(' ' + (i * 7 + k) % 90);
            ASSERT_EQ(write_message(area, m), 0);
            written.push_back(m);
        }
        for (std::uint32_t k = 0; k < written.size(); ++k) {
            const NewMessage &m = written[k];
            ReadBack r = read_message(area, type == AREA_INDEXED ? k + 1 : area->highest_msg - 4 + k);
            ASSERT_TRUE(r.ok);
            MessageHeader expect = make_header(m.from, m.to, m.subject);
            expect.from[35] = '\0';
            for (char &ch : expect.subject)
                if (ch != '\0' && static_cast<unsigned char>(ch) < 0x20) ch = ' ';
            EXPECT_STREQ(r.header.from, expect.from);
            EXPECT_STREQ(r.header.to, expect.to);
            EXPECT_STREQ(r.header.subject, expect.subject);
            EXPECT_EQ(r.text.substr(0, m.text.size()), m.text);
            EXPECT_EQ(std::string(r.control.c_str()), std::string(m.control.c_str()));
        }
        EXPECT_EQ(area->operations->close_area(area), 0);
    }
    EXPECT_EQ(check_base(dir_.file("base")), "");
}

// ---- Other processes and failures ----

TEST_F(BaseWrite, ARegionLockHeldElsewhereRefusesTheWriteAndChangesNothing) {
    BaseFixture fx;
    fx.add_messages(2);
    fx.write(path_);
    const std::string data_before = view().data;

    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        const auto f = tessaly::platform::open_file((path_ + ".fbd").c_str(), tessaly::platform::kReadWrite);
        const char ok = tessaly::platform::lock_region(f, 0, 1) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    AreaHandle *area = open();
    lib_error = 0;
    EXPECT_EQ(write_message(area, with_text(10)), -1);
    EXPECT_EQ(lib_error, 0);
    EXPECT_EQ(area->msg_count, 2u);
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(view().data, data_before);

    // Once the other process has gone, the same write goes through.
    EXPECT_EQ(write_message(area, with_text(10)), 0);
    EXPECT_EQ(area->msg_count, 3u);
    close();
    EXPECT_EQ(check(), "");
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(BaseWrite, FilesThatCannotBeReopenedLeaveTheAreaUnusable) {
    BaseFixture fx;
    fx.add_messages(1);
    fx.write(path_);
    AreaHandle *area = open();
    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
    const MessageHeader h = make_header("A", "B", "C");
    tessaly::platform::inject_fault(tessaly::platform::FaultKind::kOpen, 1, false);
    EXPECT_EQ(area->operations->write_msg(msg, 0, &h, "text", 4, 4, 0, nullptr), -1);
    EXPECT_EQ(lib_error, LIB_NOT_FOUND);
    EXPECT_EQ(area->operations->kill_msg(area, 1), -1);
    EXPECT_EQ(lib_error, LIB_BAD_HANDLE);
    // Its memory stays allocated; give it back for the leak count.
    area->id = AREA_ID;
    area->operations->close_msg(msg);
    close();
    EXPECT_EQ(check(), "");
}

// The scenarios a placing write can be in, each from the same fixture: a
// new message into a joined free frame or at data_end, a replacement, a
// limit purge; the area locked by the caller or not.
struct Scenario {
    const char *name;
    bool locked;
    std::uint32_t number; // 0: new
    std::uint32_t limit;
    std::size_t text;
};

const Scenario kScenarios[] = {
    {"new into joined free frames", false, 0, 0, 150},
    {"new at data_end", false, 0, 0, 2000},
    {"new at data_end, too long for one write", false, 0, 0, 10000},
    {"replacement", false, 2, 0, 30},
    {"limit purge", false, 0, 3, 30},
    {"new, area locked", true, 0, 0, 150},
    {"replacement, area locked", true, 2, 0, 150},
};

void write_scenario_fixture(const std::string &path, const Scenario &s) {
    BaseFixture fx;
    fx.add_messages(3);
    fx.add_free(250);
    fx.add_free(250);
    fx.message_limit = s.limit;
    fx.protected_count = s.limit != 0 ? 1 : 0;
    fx.write(path);
}

// Runs the scenario once; returns write_msg's result.
int run_scenario(const std::string &path, const Scenario &s, const std::function<void()> &arm) {
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) return -3;
    if (s.locked && area->operations->lock_area(area) != 0) {
        area->operations->close_area(area);
        return -3;
    }
    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, s.number);
    if (msg == nullptr) {
        area->operations->close_area(area);
        return -3;
    }
    const MessageHeader h = make_header("Writer", "Someone", "Scenario");
    const std::string text(s.text, 'w');
    const std::string control = std::string("\x01PID: x") + '\0';
    arm();
    const int rc = area->operations->write_msg(msg, 0, &h, text.data(),
                                               static_cast<std::uint32_t>(text.size()),
                                               static_cast<std::uint32_t>(text.size()), 100,
                                               control.data());
    tessaly::platform::clear_faults();
    area->operations->close_msg(msg);
    area->operations->close_area(area);
    return rc;
}

// Every file operation of the write fails in turn (alone, or with every
// later one of its kind): the write reports it or succeeds, and afterwards
// the region lock is free, nothing leaks and the base is valid, holding
// either the whole message or nothing of it.
TEST_F(BaseWrite, AFailedFileOperationLeavesTheBaseValidAndUnlocked) {
    using tessaly::platform::FaultKind;
    struct Fault {
        FaultKind kind;
        bool sticky;
    };
    constexpr long kCalls = 40; // more than any scenario makes
    for (const Scenario &s : kScenarios) {
        // The kills of a limit purge go on when a neighbour's link cannot be
        // updated, which no write can put right afterwards.
        if (s.limit != 0) continue;
        for (const Fault f : {Fault{FaultKind::kWrite, false}, Fault{FaultKind::kWrite, true},
                              Fault{FaultKind::kRead, false}, Fault{FaultKind::kSeek, false}}) {
            int rc = 0;
            for (long n = 1; n <= kCalls; ++n) {
                SCOPED_TRACE(std::string(s.name) + ", fault kind " +
                             std::to_string(static_cast<int>(f.kind)) + (f.sticky ? " sticky" : "") +
                             ", call " + std::to_string(n));
                write_scenario_fixture(path_, s);
                start_counting_library();
                rc = run_scenario(path_, s, [&] { tessaly::platform::inject_fault(f.kind, n, f.sticky); });
                ASSERT_NE(rc, -3);
                EXPECT_EQ(alloc_stats().outstanding, 0);
                EXPECT_TRUE(region_lock_free(path_));
                if (f.sticky && rc != 0) continue; // nothing can be put right once every write fails
                ASSERT_EQ(check(), "");
                const BaseView v = view();
                // A replacement whose old frame cannot be read is written as
                // a new message after all.
                const std::uint32_t number =
                    s.number != 0 && v.header.message_count == 3 ? s.number : v.header.message_count;
                const std::uint32_t frame = v.entries[number - 1].frame_offset;
                if (rc == 0) {
                    EXPECT_EQ(v.to_of(frame), "Someone");
                    EXPECT_EQ(v.text_of(frame), std::string(s.text, 'w'));
                } else if (s.limit == 0) {
                    EXPECT_EQ(v.header.message_count, 3u);
                    EXPECT_EQ(v.to_of(frame), "Receiver");
                }
            }
            EXPECT_EQ(rc, 0) << s.name << ": the sweep did not reach a clean run";
        }
    }
}

TEST_F(BaseWrite, RunningOutOfMemoryLeavesTheBaseValidAndUnlocked) {
    constexpr long kAllocations = 30;
    for (const Scenario &s : kScenarios) {
        int rc = 0;
        for (long k = 1; k <= kAllocations; ++k) {
            SCOPED_TRACE(std::string(s.name) + ", allocation " + std::to_string(k));
            write_scenario_fixture(path_, s);
            start_counting_library(k);
            rc = run_scenario(path_, s, [] {});
            EXPECT_EQ(alloc_stats().outstanding, 0);
            EXPECT_TRUE(region_lock_free(path_));
            EXPECT_EQ(check(), "");
        }
        EXPECT_EQ(rc, 0) << s.name << ": the sweep did not reach a clean run";
    }
}

} // namespace
