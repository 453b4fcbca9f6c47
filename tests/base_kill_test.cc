// Killing messages of an indexed base: the frame to the free chain, the gap
// in the index closed, later messages renumbered, the cursor kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/base/base_internal.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/crash_child.h"
#include "support/temp_dir.h"

using namespace testing_support;
using tessaly::base::data_of;

namespace {

// With the parameter true the area is locked and keeps its index in memory between calls; with
// false it does not. The tests write a fixture, act through area->operations, close the area and
// then read the files back.
class BaseKill : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { start_counting_library(); }
    // clear_faults runs here so that a test which stops at a failed ASSERT cannot leave its fault
    // to the next one. The count of outstanding allocations must be 0, so each test has to close
    // the area it opened.
    void TearDown() override {
        tessaly::platform::clear_faults();
        EXPECT_EQ(0, alloc_stats().outstanding);
    }

    bool locked() const { return GetParam(); }
    // Returns null when opening fails, which the caller has to check; otherwise the caller closes
    // the area. The lock is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    AreaHandle *open(const BaseFixture &fixture) {
        fixture.write(base);
        AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        if (area != nullptr && locked()) {
            EXPECT_EQ(0, area->operations->lock_area(area));
        }
        return area;
    }
    // Opening a message also makes it the current one, which KillCases uses to place the cursor.
    // Lengths of 0 and null buffers ask read_msg for the header alone.
    std::string subject_of(AreaHandle *area, std::uint32_t number) {
        MessageHandle *msg = area->operations->open_msg(area, MODE_READ, number);
        if (msg == nullptr) return "none";
        MessageHeader header{};
        area->operations->read_msg(msg, &header, 0, 0, nullptr, 0, nullptr);
        area->operations->close_msg(msg);
        return header.subject;
    }

    TempDir dir;
    std::string base = dir.file("net");
};

} // namespace

TEST_P(BaseKill, KillCases) {
    // The cursor goes down by one when the killed number is at or below it, else it stays. Current
    // 3 with 2 killed gives 2, still "Message 3". Current 2 with 2 killed gives 1, so that
    // NUM_NEXT finds "Message 3", the one after the killed message. Current 1 with 1 killed gives
    // 0, no current message, and NUM_NEXT starts at the new first one.
    struct Case {
        const char *name;
        int messages, free_frames;
        // A current of 0 means that no message is opened before the kill.
        std::uint32_t current, kill;
        std::vector<std::uint32_t> uids_after;
        std::uint32_t current_after;
        const char *current_subject; // NUM_CURRENT after the kill
        const char *next_subject;    // NUM_NEXT after that
    } cases[] = {
        {"only message", 1, 0, 0, 1, {}, 0, "none", "none"},
        {"middle", 3, 0, 0, 2, {1, 3}, 0, "none", "Message 1"},
        {"last, onto a free chain", 3, 1, 0, 3, {1, 2}, 0, "none", "Message 1"},
        {"before the current", 3, 0, 3, 2, {1, 3}, 2, "Message 3", "none"},
        {"the current, last", 3, 0, 3, 3, {1, 2}, 2, "Message 2", "none"},
        {"the current, first", 3, 0, 1, 1, {2, 3}, 0, "none", "Message 2"},
        {"after the current", 3, 0, 1, 2, {1, 3}, 1, "Message 1", "Message 3"},
        {"the current, middle", 4, 2, 2, 2, {1, 3, 4}, 1, "Message 1", "Message 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BaseFixture fixture(base);
        fixture.add_messages(c.messages);
        for (int i = 0; i < c.free_frames; ++i) fixture.add_free(50);
        const std::vector<std::uint32_t> frames = fixture.message_order();
        const std::vector<std::uint32_t> frees = fixture.free_order();
        AreaHandle *area = open(fixture);
        ASSERT_NE(nullptr, area);
        if (c.current != 0) {
            ASSERT_EQ("Message " + std::to_string(c.current), subject_of(area, c.current));
        }

        lib_error = 99;
        ASSERT_EQ(0, area->operations->kill_msg(area, c.kill));
        EXPECT_EQ(99, lib_error); // written only on failure
        EXPECT_EQ(c.uids_after.size(), area->msg_count);
        EXPECT_EQ(c.uids_after.size(), area->highest_msg);
        // The order matters: subject_of moves the cursor, so current_msg is read first and
        // NUM_NEXT is asked for last.
        EXPECT_EQ(c.current_after, area->current_msg);
        EXPECT_EQ(c.current_subject, subject_of(area, NUM_CURRENT));
        EXPECT_EQ(c.next_subject, subject_of(area, NUM_NEXT));
        EXPECT_EQ(0, area->operations->close_area(area));

        BaseView view = read_base(base);
        EXPECT_EQ("", check_base(view));
        EXPECT_EQ(c.uids_after, view.uids());
        // The index keeps its length; the vacated place at its end is zero.
        EXPECT_EQ(12u * c.messages, view.index.size());
        EXPECT_EQ(ViewEntry{}, view.entries.back());
        // The killed frame is appended to the free chain, marked free.
        std::vector<std::uint32_t> free_after = frees;
        // frames counts from 0 and messages from 1. In the last row the chain becomes the two old
        // free frames and then frames[1], while the data file keeps its size.
        free_after.push_back(frames[c.kill - 1]);
        EXPECT_EQ(free_after, view.free_chain());
        EXPECT_EQ(1, view.frame(frames[c.kill - 1]).frame_kind);
        EXPECT_EQ(fixture.data().size(), view.data.size());
    }
}

TEST_P(BaseKill, NumbersOutsideTheAreaChangeNothing) {
    for (int messages : {0, 2}) {
        BaseFixture fixture(base);
        fixture.add_messages(messages);
        AreaHandle *area = open(fixture);
        ASSERT_NE(nullptr, area);
        for (std::uint32_t number : {0u, std::uint32_t(messages + 1), 0xFFFFFFFFu}) {
            lib_error = 0;
            EXPECT_EQ(-1, area->operations->kill_msg(area, number)) << number;
            EXPECT_EQ(LIB_FILE_ERROR, lib_error);
        }
        // The function is reached through area because a null handle has no operations of its own;
        // it is refused with another error code than a number out of range.
        EXPECT_EQ(-1, area->operations->kill_msg(nullptr, 1));
        EXPECT_EQ(LIB_BAD_HANDLE, lib_error);
        area->operations->close_area(area);
        EXPECT_EQ(fixture.data(), read_file(base + ".fbd"));
        EXPECT_EQ(fixture.index(), read_file(base + ".fbi"));
    }
}

TEST_P(BaseKill, KillingEveryMessageInTurnLeavesAnEmptyBase) {
    BaseFixture fixture(base);
    fixture.add_messages(6);
    fixture.add_free(10);
    AreaHandle *area = open(fixture);
    ASSERT_NE(nullptr, area);
    // Numbers shift after each kill, so these take the uids 3, 1, 6, 2, 5 and 4: middle, first and
    // last places, down to the only message left.
    for (std::uint32_t number : {3u, 1u, 4u, 1u, 2u, 1u}) ASSERT_EQ(0, area->operations->kill_msg(area, number));
    EXPECT_EQ(0u, area->msg_count);
    area->operations->close_area(area);
    BaseView view = read_base(base);
    EXPECT_EQ("", check_base(view));
    EXPECT_EQ(0u, view.header.message_chain_head);
    EXPECT_EQ(0u, view.header.message_chain_tail);
    EXPECT_EQ(7u, view.free_chain().size());
    EXPECT_EQ(std::string(72, '\0'), view.index);
}

// Kills of one batch at rising, falling and repeated numbers, with writes
// among them (a new message, and one replaced beyond the killed places):
// after every change each number, uid and text names what a kill-by-kill
// model says, and the stored index is that model's, down to the bytes of a
// partial last entry.
TEST_P(BaseKill, LookUpsAndWritesAmongKillsFollowEveryKill) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> kills; // 0: the writes
        std::string partial;              // bytes after the last whole entry
    } cases[] = {
        {"rising", {2, 2, 5, 0, 7, 7}, ""},
        {"falling", {9, 6, 0, 3, 1}, ""},
        {"mixed", {5, 2, 7, 2, 0, 1, 6, 1}, "\x01\x02\x03\x04\x05"},
        {"every message", {10, 1, 5, 1, 1, 2, 1, 1, 1, 1}, "\x07\x07"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BaseFixture fixture(base);
        fixture.add_messages(10);
        // The open() helper is not used because it writes the fixture itself and would put back an
        // index without the partial entry; hence the lock is taken here too.
        fixture.write(base);
        write_file(base + ".fbi", fixture.index() + c.partial);
        AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        if (locked()) {
            ASSERT_EQ(0, area->operations->lock_area(area));
        }
        std::vector<std::uint32_t> uids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        std::vector<std::string> subjects;
        for (std::uint32_t uid : uids) subjects.push_back("Message " + std::to_string(uid));
        for (std::uint32_t kill : c.kills) {
            SCOPED_TRACE(kill);
            if (kill == 0) {
                NewMessage m;
                m.subject = "Written after kills";
                ASSERT_EQ(0, write_message(area, m));
                // The uid is asked from the area, not predicted; the loop below then checks that
                // it stays with its message through later kills.
                uids.push_back(area->operations->number_to_uid(area, area->msg_count));
                subjects.push_back(m.subject);
                const auto last = static_cast<std::uint32_t>(uids.size());
                m.subject = "Replaced after kills";
                // Number last - 1 sits at index last - 2, so a 0 in kills needs at least one
                // message left before the writes. In "rising", 7 messages become 8 and number 7 is
                // replaced; the two kills of 7 that follow remove first the replaced message and
                // then the new one.
                ASSERT_EQ(0, write_message(area, m, last - 1));
                uids[last - 2] = area->operations->number_to_uid(area, last - 1);
                subjects[last - 2] = m.subject;
            } else {
                ASSERT_EQ(0, area->operations->kill_msg(area, kill));
                const std::uint32_t gone = uids[kill - 1];
                uids.erase(uids.begin() + kill - 1);
                subjects.erase(subjects.begin() + kill - 1);
                // A uid that is gone has no exact number. LOOKUP_NEXT gives the message that moved
                // into its place, or 0 if it was the last; LOOKUP_PREVIOUS gives the one before
                // it, or 0 if it was the first. Killing 10 of 10 gives 0, 0 and 9.
                EXPECT_EQ(0u, area->operations->uid_to_number(area, gone, LOOKUP_EXACT));
                EXPECT_EQ(kill <= uids.size() ? kill : 0u, area->operations->uid_to_number(area, gone, LOOKUP_NEXT));
                EXPECT_EQ(kill - 1, area->operations->uid_to_number(area, gone, LOOKUP_PREVIOUS));
            }
            ASSERT_EQ(uids.size(), area->msg_count);
            for (std::uint32_t n = 1; n <= uids.size(); ++n) {
                EXPECT_EQ(uids[n - 1], area->operations->number_to_uid(area, n)) << n;
                EXPECT_EQ(n, area->operations->uid_to_number(area, uids[n - 1], LOOKUP_EXACT)) << n;
                EXPECT_EQ(subjects[n - 1], subject_of(area, n)) << n;
            }
            EXPECT_EQ(0u, area->operations->number_to_uid(area, static_cast<std::uint32_t>(uids.size()) + 1));
        }
        EXPECT_EQ(0, area->operations->close_area(area));

        // The entries, zeroed places up to the old whole entries' end (or the
        // written ones' end), then the partial entry's bytes as they were.
        std::string index = read_file(base + ".fbi");
        ASSERT_GE(index.size(), c.partial.size());
        EXPECT_EQ(c.partial, index.substr(index.size() - c.partial.size()));
        index.resize(index.size() - c.partial.size());
        // The partial bytes are taken off the file so that read_base is given whole entries only.
        write_file(base + ".fbi", index);
        BaseView view = read_base(base);
        EXPECT_EQ("", check_base(view));
        EXPECT_EQ(uids, view.uids());
    }
}

// A kill that fails after the index was loaded gives it back unwritten.
TEST_P(BaseKill, FailureAfterLoadingTheIndexReleasesIt) {
    BaseFixture fixture(base);
    fixture.add_messages(3);
    AreaHandle *area = open(fixture);
    ASSERT_NE(nullptr, area);
    // Every write fails: the journal's, the links', the freed frame's.
    tessaly::platform::inject_fault(tessaly::platform::FaultKind::kWrite, 1, true);
    lib_error = 0;
    EXPECT_EQ(-1, area->operations->kill_msg(area, 2));
    EXPECT_EQ(LIB_FILE_ERROR, lib_error);
    tessaly::platform::clear_faults();
    EXPECT_EQ(3u, area->msg_count);
    // Unlocked, the kill has to release the index it loaded. Locked, the index stays until
    // close_area, so its file is compared only after that; the fault is cleared by then, so an
    // index left altered in memory could be written and would show.
    EXPECT_EQ(locked(), data_of(area)->index_buffer != nullptr);
    if (!locked()) {
        EXPECT_EQ(fixture.index(), read_file(base + ".fbi"));
    }
    area->operations->close_area(area);
    EXPECT_EQ(fixture.index(), read_file(base + ".fbi"));
}

INSTANTIATE_TEST_SUITE_P(LockedAndNot, BaseKill, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Locked" : "Unlocked"; });

namespace {

// Message k's text: its name, and for message 5 enough more that the frame
// headers on either side of it lie too far apart for one joined write.
std::string killed_text_of(int k) {
    std::string text = "text " + std::to_string(k) + "\r";
    if (k == 5) text += std::string(9000, 'x') + "\r";
    return text;
}

// A locked batch's kills, in turn, and the messages they take.
const std::uint32_t kKillNumbers[] = {2, 2, 3, 6};
const int kKilledMessages[] = {2, 3, 5, 9};

[[noreturn]] void kill_in_child(const std::string &base, long crash_at, int report) {
    start_default_library();
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) _exit(2);
    tessaly::platform::inject_fault(tessaly::platform::FaultKind::kCrash, crash_at, false);
    const AreaOperations *ops = area->operations;
    if (ops->lock_area(area) != 0) _exit(2);
    for (std::size_t i = 0; i < std::size(kKillNumbers); ++i) {
        if (ops->kill_msg(area, kKillNumbers[i]) != 0) _exit(2);
        report_line(report, std::to_string(kKilledMessages[i]));
    }
    if (ops->unlock_area(area) != 0 || ops->close_area(area) != 0) _exit(2);
    _exit(0);
}

// "" when the base, opened afresh (which mends it), is sound, every text is
// whole, every acknowledged kill is made and at most one more.
std::string audit_kills(const std::string &base, const std::set<int> &acknowledged) {
    start_default_library();
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) return "the base does not open";
    area->operations->close_area(area);
    if (std::string c = check_base(base); !c.empty()) return "inconsistent: " + c;
    const BaseView view = read_base(base);
    std::set<int> present;
    for (std::uint32_t n = 0; n < view.header.message_count; ++n) {
        const std::string text = view.text_of(view.entries[n].frame_offset);
        const int k = std::atoi(text.c_str() + 5);
        if (text != killed_text_of(k)) return "message " + std::to_string(n + 1) + " has a changed text";
        present.insert(k);
    }
    int in_flight = 0;
    for (int k = 1; k <= 10; ++k) {
        const bool planned = std::count(std::begin(kKilledMessages), std::end(kKilledMessages), k) != 0;
        if (acknowledged.count(k) != 0 && present.count(k) != 0) return "killed message " + std::to_string(k) + " is back";
        if (!planned && present.count(k) == 0) return "lost message " + std::to_string(k);
        if (planned && acknowledged.count(k) == 0 && present.count(k) == 0) ++in_flight;
    }
    return in_flight > 1 ? "more than one kill in flight" : "";
}

} // namespace

// unlock_area writes the frame headers a locked batch of kills changed in
// file order, neighbours joined into one write with the file's bytes
// between them. Ended before each of its file changes, the batch keeps
// every acknowledged kill and every text byte for byte.
TEST(BaseKillPoints, EveryKillPointOfALockedBatchOfKillsIsRecovered) {
    TempDir dir;
    const std::string base = dir.file("net");
    BaseFixture fixture(base);
    for (int k = 1; k <= 10; ++k) {
        FixtureMessage m;
        m.text = killed_text_of(k);
        fixture.add_message(m);
    }
    long k = 1;
    for (;; ++k) {
        SCOPED_TRACE("ended before file change " + std::to_string(k));
        fixture.write(base);
        const ChildEnd end = run_reporting_child([&](int report) { kill_in_child(base, k, report); });
        ASSERT_FALSE(end.failed);
        std::set<int> acknowledged;
        for (const std::string &line : end.lines) acknowledged.insert(std::stoi(line));
        ASSERT_EQ("", audit_kills(base, acknowledged));
        if (!end.crashed) {
            EXPECT_EQ(std::size(kKilledMessages), acknowledged.size());
            break;
        }
    }
    EXPECT_GT(k, std::size(kKillNumbers) + 1) << "the batch made too few file changes";
}
