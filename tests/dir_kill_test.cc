// Kills in a directory area with the unlink on the platform's second
// thread and the next messages opened meanwhile, and the scan's listing
// when the system gives no entry's kind with its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/common/test_hooks.h"
#include "prog/purge/walk.h"
#include "support/dir_area_fixture.h"

using namespace testing_support;
namespace pf = tessaly::platform;

namespace {

class DirKillTest : public DirAreaTest {
protected:
    void TearDown() override {
        pf::clear_faults();
        pf::force_background_deletes(false);
    }
};

// Matches a subject holding "SPAM" and keeps every subject it read.
class SubjectTest : public purge::MessageTest {
public:
    purge::Tested test(AreaHandle *area, std::uint32_t n, purge::Finding &finding) override {
        MessageHandle *msg = area->operations->open_msg(area, MODE_READ, n);
        if (msg == nullptr) return purge::Tested::absent;
        MessageHeader h;
        const bool read = area->operations->read_msg(msg, &h, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu;
        EXPECT_EQ(0, area->operations->close_msg(msg));
        if (!read) return purge::Tested::kept;
        subjects.push_back(std::to_string(n) + " " + h.subject);
        finding.text = h.subject;
        return std::string(h.subject).find("SPAM") != std::string::npos ? purge::Tested::matches
                                                                         : purge::Tested::kept;
    }
    std::vector<std::string> subjects;
};

// Writes down each line as the purge would print it, and whether the file
// was already gone when the line came.
class Lines : public purge::Report {
public:
    explicit Lines(const TempDir &dir) : dir_(dir) {}
    void deleted(std::uint32_t n, const purge::Finding &) override {
        const bool gone = !path_exists(dir_.file(std::to_string(n) + ".msg"));
        lines.push_back("deleted " + std::to_string(n) + (gone ? "" : " (file still there)"));
    }
    void not_deleted(std::uint32_t n, const purge::Finding &) override {
        lines.push_back("not deleted " + std::to_string(n));
    }
    std::vector<std::string> lines;

private:
    const TempDir &dir_;
};

std::string subject_of(unsigned n) {
    return n == 3 || n == 5 || n == 6 || n == 20 || n == 30 ? "SPAM " + std::to_string(n) : "Talk " + std::to_string(n);
}

// Every line comes after its unlink returned and in number order, a failed
// unlink is told and leaves its message, and every message read is its own
// (not a file opened ahead for another number), whether the unlinks run on
// the second thread or at once, and whichever of them fails.
TEST_F(DirKillTest, AWalkTellsEachKillAfterItsUnlinkInOrder) {
    struct Case {
        bool background;
        long failing_unlink; // 0: none
    };
    for (const Case c : {Case{true, 0}, Case{true, 2}, Case{true, 3}, Case{false, 2}}) {
        SCOPED_TRACE(std::to_string(c.background) + " failing " + std::to_string(c.failing_unlink));
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        for (unsigned n = 1; n <= 30; ++n)
            if (n != 12) put(n, plain_message(subject_of(n)));
        pf::force_background_deletes(c.background);
        if (c.failing_unlink != 0) pf::inject_fault(pf::FaultKind::kDelete, c.failing_unlink, false);

        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        SubjectTest test;
        Lines lines(dir);
        const purge::AreaCounts counts = purge::walk_area(area, test, lines);

        std::vector<std::string> expected_lines, expected_subjects;
        long unlink = 0;
        for (unsigned n = 1; n <= 30; ++n) {
            if (n == 12) continue;
            expected_subjects.push_back(std::to_string(n) + " " + subject_of(n));
            if (subject_of(n).find("SPAM") == std::string::npos) continue;
            const bool fails = ++unlink == c.failing_unlink;
            expected_lines.push_back((fails ? "not deleted " : "deleted ") + std::to_string(n));
            EXPECT_EQ(fails, exists(n)) << n;
            EXPECT_EQ(fails ? n : 0u, area->operations->uid_to_number(area, n, LOOKUP_EXACT)) << n;
        }
        EXPECT_EQ(expected_lines, lines.lines);
        EXPECT_EQ(expected_subjects, test.subjects);
        EXPECT_EQ(c.failing_unlink != 0 ? 1u : 0u, counts.failed);
        EXPECT_EQ(c.failing_unlink != 0 ? 4u : 5u, counts.deleted);
        EXPECT_EQ(24u, counts.kept);
        EXPECT_EQ(29u - counts.deleted, area->msg_count);
        EXPECT_EQ(0, area->operations->close_area(area));
        pf::clear_faults();
    }
    EXPECT_EQ(0, alloc_stats().outstanding) << "files opened ahead and never read are let go";
}

// What is written through the area after a kill is what a read then gets,
// never the bytes of the file opened ahead while the unlink ran.
TEST_F(DirKillTest, AChangeThroughTheAreaIsReadBackNotWhatWasOpenedAhead) {
    for (unsigned n = 1; n <= 4; ++n) put(n, plain_message("Old " + std::to_string(n)));
    pf::force_background_deletes(true);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    const AreaOperations *ops = area->operations;
    ASSERT_EQ(0, ops->kill_msg(area, 1));

    MessageHandle *msg = ops->open_msg(area, MODE_READ_WRITE, 2);
    ASSERT_NE(nullptr, msg);
    MessageHeader h;
    ASSERT_NE(0xFFFFFFFFu, ops->read_msg(msg, &h, 0, 0, nullptr, 0, nullptr));
    std::snprintf(h.subject, sizeof h.subject, "New 2");
    ASSERT_EQ(0, ops->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr));
    ASSERT_EQ(0, ops->close_msg(msg));

    for (unsigned n : {2u, 3u, 4u}) {
        msg = ops->open_msg(area, MODE_READ, n);
        ASSERT_NE(nullptr, msg);
        ASSERT_NE(0xFFFFFFFFu, ops->read_msg(msg, &h, 0, 0, nullptr, 0, nullptr));
        EXPECT_EQ((n == 2 ? "New " : "Old ") + std::to_string(n), h.subject);
        EXPECT_EQ(0, ops->close_msg(msg));
    }
    EXPECT_EQ(0, ops->close_area(area));
    EXPECT_EQ(0, alloc_stats().outstanding);
}

// A child made by fork after a kill went to the thread has no such thread:
// its kills make their own, and closing the area does not wait for the
// parent's.
TEST_F(DirKillTest, AForkedChildKillsWithAThreadOfItsOwn) {
    for (unsigned n = 1; n <= 3; ++n) put(n);
    pf::force_background_deletes(true);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->kill_msg(area, 1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a wait for the parent's thread ends the child
        const bool killed = area->operations->kill_msg(area, 2) == 0;
        _exit(killed && area->operations->close_area(area) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(2));
    EXPECT_EQ(0, area->operations->kill_msg(area, 3));
    EXPECT_EQ(0, area->operations->close_area(area));
}

// The scan lists the same messages whether the listing tells each entry's
// kind or each must be looked at: links, FIFOs, directories, hidden and
// overlong names are no messages; another user's plain file is one (its
// open decides whether it can be read).
TEST_F(DirKillTest, ListingWithoutEntryKindsFindsTheSameMessages) {
    put(1);
    put(2);
    put_named("6.MSG");
    put_named(".7.msg");
    put_named("0000000010.msg"); // longer than an 8.3 name
    put(9);
    std::filesystem::create_symlink(dir.file("1.msg"), dir.file("3.msg"));
    ASSERT_EQ(0, mkfifo(dir.file("4.msg").c_str(), 0600));
    std::filesystem::create_directory(dir.file("5.msg"));
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(dir.file("9.msg").c_str(), 65534, 65534));
    }
    for (const bool unknown : {false, true}) {
        SCOPED_TRACE(unknown ? "kinds unknown" : "kinds listed");
        if (unknown) pf::inject_fault(pf::FaultKind::kUnknownKind, 1, true);
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        std::vector<std::uint32_t> numbers;
        for (std::uint32_t n = 0; (n = area->operations->uid_to_number(area, n + 1, LOOKUP_NEXT)) != 0;)
            numbers.push_back(n);
        EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 6, 9}), numbers);
        EXPECT_EQ(unknown, pf::fault_fired(pf::FaultKind::kUnknownKind));
        EXPECT_EQ(0, area->operations->close_area(area));
        pf::clear_faults();
    }
}

} // namespace
