// The toolkit's repair of indexed bases damaged by hand and by a process
// that stopped part way through a kill or a write: afterwards the base
// passes both checks and every intact message is still there.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "maint_support.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "lib/maintenance/base_check.h"
#include "lib/maintenance/base_files.h"
#include "lib/maintenance/maintenance.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"

using namespace testing_support;
using namespace testing_support::base_layout;
using maint_test::Sample;
using maint_test::subjects_of;

namespace {

class MaintRepair : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }
    // Faults set with inject_fault belong to the process, not to one test, so they are dropped
    // before the next test runs.
    void TearDown() override { tessaly::platform::clear_faults(); }

    // The toolkit's own check of the files.
    std::string check_lines() {
        // An empty result stands for no finding at all. Warnings become lines too, so a base with
        // a mere warning does not pass as healthy.
        std::string lines;
        for (const auto &f : tessaly::check_area(base, tessaly::Kind::indexed).findings)
            lines += tessaly::maint::finding_line(
                         {f.damage ? tessaly::maint::Severity::kDamage : tessaly::maint::Severity::kWarning, f.message,
                          f.frame, f.text}) +
                     "\n";
        return lines;
    }
    // The toolkit's own check could share a misreading with its repair, so the test support's
    // check_base has to find nothing as well.
    void expect_healthy() {
        EXPECT_EQ("", check_lines());
        EXPECT_EQ("", check_base(base));
    }

    TempDir dir;
    // Declared after dir because members are built in that order and this one calls dir.file. The
    // extensions .fbd (data), .fbi (index) and .fbj (journal) are added where a file is named.
    std::string base = dir.file("net");
};

} // namespace

// Index entries are 12 bytes, the frame's position first and the unique id at offset 4, so message
// 2's entry starts at 12 and message 3's at 24. The sample's ids are 1 to 3 and its next_uid is 4.
// With message 2's entry erased, One and Three keep ids 1 and 3, and Two, found by its frame
// alone, gets id 4 and therefore moves to the end.
TEST_F(MaintRepair, HandDamage) {
    Sample s;
    using Damage = std::function<void(std::string &data, std::string &index)>;
    // A row pairs one kind of damage with the messages expected afterwards. An overwritten frame
    // header or a used length of 5000 costs the message; a wrong link, count or entry does not.
    struct Case {
        const char *name;
        Damage damage;
        std::vector<std::string> subjects; // in number order after the repair
        std::vector<std::uint32_t> uids;
        // The header no longer reads as a base's: refused without --force.
        bool needs_force = false;
    } cases[] = {
        {"index lost", [](std::string &, std::string &i) { i.clear(); }, {"One", "Two", "Three"}, {4, 5, 6}},
        {"an entry lost",
         [](std::string &d, std::string &i) { i.erase(12, 12); put_u32_at(d, kMessageCount, 2); put_u32_at(d, kHighestNumber, 2); },
         {"One", "Three", "Two"}, {1, 3, 4}},
        {"a frame header destroyed", [&](std::string &d, std::string &) { d.replace(s.m2, 28, 28, 'x'); },
         {"One", "Three"}, {1, 3}},
        {"message chain broken", [&](std::string &d, std::string &) { put_u32_at(d, s.m1 + kFrameNext, s.m1 + 9); },
         {"One", "Two", "Three"}, {1, 2, 3}},
        {"a circle", [&](std::string &d, std::string &) { put_u32_at(d, s.m3 + kFrameNext, s.m1); },
         {"One", "Two", "Three"}, {1, 2, 3}},
        {"free frame marked in use", [&](std::string &d, std::string &) { d[s.freed + kFrameKind] = 0; },
         {"One", "Two", "Three"}, {1, 2, 3}},
        {"killed message still marked in use, named by no entry",
         [&](std::string &d, std::string &) { d[s.freed + kFrameKind] = 0; put_u32_at(d, s.freed + kFrameUsed, 238); },
         {"One", "Two", "Three", ""}, {1, 2, 3, 4}},
        {"lengths beyond the frame", [&](std::string &d, std::string &) { put_u32_at(d, s.m2 + kFrameUsed, 5000); },
         {"One", "Three"}, {1, 3}},
        {"data_end cut short", [&](std::string &d, std::string &) { put_u32_at(d, kDataEnd, s.m2); },
         {"One", "Two", "Three"}, {1, 2, 3}},
        {"a message past data_end",
         [&](std::string &d, std::string &) {
             std::string frame = d.substr(s.m1, s.m2 - s.m1);
             put_u32_at(frame, kFrameNext, 0);
             // Forty bytes that hold no frame come first, so the copy is found only by looking
             // past data_end and over the gap. No entry names it, and it comes back as message 4
             // with the new id 4.
             d += std::string(40, '\0') + frame;
         },
         {"One", "Two", "Three", "One"}, {1, 2, 3, 4}},
        {"data_end beyond the file", [](std::string &d, std::string &) { put_u32_at(d, kDataEnd, 1u << 30); },
         {"One", "Two", "Three"}, {1, 2, 3}},
        {"last capacity beyond the file", [&](std::string &d, std::string &) { put_u32_at(d, s.m3 + kFrameCapacity, 9999); },
         {"One", "Two", "Three"}, {1, 2, 3}},
        {"entries swapped",
         [](std::string &, std::string &i) { std::string e = i.substr(12, 12); i.replace(12, 12, i.substr(24, 12)); i.replace(24, 12, e); },
         {"One", "Two", "Three"}, {1, 2, 3}},
        {"one frame named twice", [](std::string &, std::string &i) { i.replace(24, 4, i.substr(12, 4)); },
         {"One", "Two", "Three"}, {1, 2, 4}},
        {"repeated uid", [](std::string &, std::string &i) { put_u32_at(i, 24 + 4, 2); }, {"One", "Two", "Three"}, {1, 2, 4}},
        // The last id leaves no next_uid above it: a new id, as for a repeated one.
        {"the last unique id", [](std::string &, std::string &i) { put_u32_at(i, 12 + 4, 0xFFFFFFFFu); },
         {"One", "Three", "Two"}, {1, 3, 4}},
        {"the last unique id and next_uid", [](std::string &d, std::string &i) { put_u32_at(i, 24 + 4, 0xFFFFFFFFu); put_u32_at(d, kNextUid, 0xFFFFFFFFu); },
         {"One", "Two", "Three"}, {1, 2, 3}},
        // No new id left above those in use: all numbered afresh.
        {"ids run out", [](std::string &, std::string &i) { put_u32_at(i, 4, 0xFFFFFFF0u); put_u32_at(i, 24 + 4, 0xFFFFFFFEu); put_u32_at(i, 12 + 4, 0); },
         {"One", "Three", "Two"}, {1, 2, 3}},
        {"counts and header sizes", [](std::string &d, std::string &) { put_u32_at(d, kMessageCount, 7); d[0] = 1; d[kFrameHeaderSize] = 0; },
         {"One", "Two", "Three"}, {1, 2, 3}, true},
        {"bytes without a frame between frames",
         [&](std::string &d, std::string &) { d.replace(s.freed, 10, 10, '\0'); },
         {"One", "Two", "Three"}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies keep one case's damage out of the next. The length after the damage is what
        // the repaired file must still have.
        std::string data = s.fixture.data(), index = s.fixture.index();
        c.damage(data, index);
        write_file(base + ".fbd", data);
        write_file(base + ".fbi", index);
        // Without a finding here the repair would have nothing to do and the checks below would
        // prove nothing.
        ASSERT_NE("", check_lines());
        tessaly::Changed report = maint_test::repair(base);
        if (c.needs_force) {
            // Refusal for want of force is reported as MAINT_FAILED, unlike the MAINT_REFUSED of a
            // locked base, and both files must stay byte for byte as they were.
            EXPECT_EQ(MAINT_FAILED, report.result);
            EXPECT_EQ(data, read_file(base + ".fbd"));
            EXPECT_EQ(index, read_file(base + ".fbi"));
            report = maint_test::force_repair(base);
        }
        EXPECT_EQ(MAINT_DONE, report.result);
        expect_healthy();
        EXPECT_EQ(c.subjects, subjects_of(base));
        std::vector<std::uint32_t> uids;
        for (const auto &m : maint_test::messages_of(base)) uids.push_back(m.uid);
        EXPECT_EQ(c.uids, uids);
        // Repair writes frame headers, header and index only: the bytes of
        // the kept messages stay.
        EXPECT_EQ(data.size(), read_file(base + ".fbd").size());
    }
}

// The third entry, 12 bytes from offset 24, goes, and the counts are lowered to the two left, so
// that header and index agree and message 3's frame is what no entry names. Its old id 3 went with
// the entry; it gets 4 from next_uid, which moves on to 5.
TEST_F(MaintRepair, ReportsWhatItChanged) {
    Sample s;
    std::string data = s.fixture.data();
    put_u32_at(data, kMessageCount, 2);
    put_u32_at(data, kHighestNumber, 2);
    std::string index = s.fixture.index();
    index.erase(24, 12);
    write_file(base + ".fbd", data);
    write_file(base + ".fbi", index);
    tessaly::Changed report = maint_test::repair(base);
    std::vector<std::string> expected = {
        "message 3, frame " + std::to_string(s.m3) + ": no index entry named it, given unique id 4",
        "index rewritten: 3 entries",
        "message_count 2 -> 3",
        "next_uid 4 -> 5",
        "header rewritten",
        "repaired: 3 messages kept (1 with new unique ids), 1 free frames",
    };
    // The whole list is compared, so the order of the lines counts and an extra line fails the
    // test.
    EXPECT_EQ(expected, report.lines);
    // A healthy base is left as it is.
    std::string before = read_file(base + ".fbd") + read_file(base + ".fbi");
    report = maint_test::repair(base);
    EXPECT_EQ(MAINT_DONE, report.result);
    EXPECT_EQ(std::vector<std::string>{"the base is healthy; nothing changed"}, report.lines);
    EXPECT_EQ(before, read_file(base + ".fbd") + read_file(base + ".fbi"));
}

TEST_F(MaintRepair, RefusesWhileTheBaseIsLocked) {
    Sample s;
    std::string data = s.fixture.data();
    // The wrong count gives the repair something to do, so a refusal comes from the lock and not
    // from a lack of work.
    put_u32_at(data, kMessageCount, 9);
    write_file(base + ".fbd", data);
    write_file(base + ".fbi", s.fixture.index());
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    tessaly::Changed report = maint_test::repair(base);
    EXPECT_EQ(MAINT_REFUSED, report.result);
    EXPECT_NE(std::string::npos, report.lines.at(0).find("another process holds the base's lock"));
    EXPECT_EQ(0, area->operations->unlock_area(area));
    area->operations->close_area(area);
}

// A process killed part way through a kill or a write, whose journal is then
// lost (deleted, or on a disk that did not keep it), leaves what its writes so
// far made. The child is ended before its nth file change; repair then
// brings back a healthy base holding every message the operation did not
// set out to remove.
TEST_F(MaintRepair, BasesLeftByAKilledProcessWithoutItsJournal) {
    // kLockedKill does the kill between lock_area and unlock_area, so the process can also end
    // while it holds the area's lock.
    enum class Op { kKill, kWrite, kLockedKill };
    int damaged = 0;
    for (Op op : {Op::kKill, Op::kWrite, Op::kLockedKill}) {
        // No upper bound is needed: nth grows until the child gets through. An operation of five
        // changes would take six rounds, the last of them checking the finished base.
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " ended before change " + std::to_string(nth));
            AreaHandle *area = open_area(base.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            for (int k = 1; k <= 5; ++k) {
                NewMessage m;
                m.subject = "Message " + std::to_string(k);
                m.text = std::string(30 * k, 't');
                ASSERT_EQ(0, write_message(area, m));
            }
            // Leaves messages 1, 2, 3 and 5 under the numbers 1 to 4, so number 2 is still Message
            // 2 when the child kills it.
            ASSERT_EQ(0, area->operations->kill_msg(area, 4)); // a free frame
            pid_t pid = fork();
            if (pid == 0) {
                // Set after the fork, so it counts the child's file changes alone and cannot end
                // the parent.
                tessaly::platform::inject_fault(tessaly::platform::FaultKind::kCrash, nth, false);
                if (op == Op::kLockedKill) area->operations->lock_area(area);
                if (op == Op::kWrite) {
                    NewMessage m;
                    m.subject = "New";
                    m.text = std::string(200, 'n');
                    write_message(area, m);
                } else {
                    area->operations->kill_msg(area, 2);
                }
                if (op == Op::kLockedKill) area->operations->unlock_area(area);
                // Leaves at once: falling through would run the rest of the test in the child as
                // well.
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            // The child worked on the parent's open files. A lock tied to an open file outlives
            // the child while the parent keeps that file open, so the handle is closed before the
            // repair asks for the base.
            area->operations->close_area(area);
            ASSERT_TRUE(WIFEXITED(status));
            const bool ended = WEXITSTATUS(status) == tessaly::platform::kCrashExitStatus;
            (void)tessaly::platform::delete_file((base + ".fbj").c_str()); // there may be none
            if (!check_lines().empty()) ++damaged;
            tessaly::Changed report = maint_test::repair(base);
            EXPECT_EQ(MAINT_DONE, report.result);
            expect_healthy();
            std::vector<std::string> subjects = subjects_of(base);
            std::vector<std::string> kept;
            // Either of these two may be present or not, depending on the operation and how far it
            // came; the other three were not its target and must all be there.
            for (const std::string &subject : subjects)
                if (subject != "New" && subject != "Message 2") kept.push_back(subject);
            EXPECT_EQ((std::vector<std::string>{"Message 1", "Message 3", "Message 5"}), kept);
            if (op == Op::kWrite) {
                EXPECT_NE(subjects.end(), std::find(subjects.begin(), subjects.end(), "Message 2"));
            }
            ASSERT_EQ(0, tessaly::platform::delete_file((base + ".fbd").c_str()));
            ASSERT_EQ(0, tessaly::platform::delete_file((base + ".fbi").c_str()));
            // Tested after the files are deleted, so the next operation starts without them too.
            if (!ended) break; // past the operation's last change
        }
    }
    // Summed over the three operations. If the fault hit few moments that matter, the repairs
    // above would mostly have met healthy bases and proved little.
    EXPECT_GE(damaged, 6); // many moments leave damage behind
}
