// Deaths of a process changing a JAM base, at every moment: a child writes
// messages, kills two and rewrites a header to a longer one, and is ended
// before its k-th file change (the platform's crash fault), for every k.
// The base is then read as the next program would: every message whose
// write returned 0 is there with its text, every kill that returned 0
// stands, the header rewrite is there once it returned, nothing else
// changed, and the next write goes on from the numbers that are there.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/common/test_hooks.h"
#include "support/alloc_hooks.h"
#include "support/jam_fixture.h"
#include "support/message_io.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.h"

using namespace testing_support;
namespace pf = tessaly::platform;

namespace {

constexpr int kExisting = 3;

std::string text_of(int n) { return "message " + std::to_string(n) + "\r"; }

int write_new(AreaHandle *area, int n) {
    MessageHeader h{};
    std::strcpy(h.to, "All");
    std::strcpy(h.subject, ("s" + std::to_string(n)).c_str());
    return write_new_message(area, h, text_of(n), "\x01MSGID: 1:2/3 " + std::to_string(n));
}

int rewrite_subject(AreaHandle *area, std::uint32_t number, const char *subject) {
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ_WRITE, number);
    if (msg == nullptr) return -1;
    MessageHeader h{};
    int r = area->operations->read_msg(msg, &h, 0, 0, nullptr, 0, nullptr) == 0 ? 0 : -1;
    std::strcpy(h.subject, subject);
    if (r == 0) r = area->operations->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr);
    return area->operations->close_msg(msg) == 0 ? r : -1;
}

// The child's run; the bits of its exit status say which changes returned
// 0 (1, 2, 4: the writes of messages 4 to 6; 8, 16: the kills of 2 and 3;
// 32: the rewrite of message 1). A crash exits kCrashExitStatus before the
// report, so the changes are reported through a pipe as they return.
[[noreturn]] void child(const std::string &name, long crash_at, int report) {
    start_default_library();
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    if (area == nullptr) _exit(2);
    pf::inject_fault(pf::FaultKind::kCrash, crash_at, false);
    auto say = [report](char c) {
        if (::write(report, &c, 1) != 1) _exit(3);
    };
    for (int n = kExisting + 1; n <= kExisting + 3; ++n)
        if (write_new(area, n) == 0) say(static_cast<char>('0' + n));
    if (area->operations->kill_msg(area, 2) == 0) say('a');
    if (area->operations->kill_msg(area, 3) == 0) say('b');
    if (rewrite_subject(area, 1, "a subject that is longer than before") == 0) say('r');
    pf::clear_faults();
    _exit(area->operations->close_area(area) == 0 ? 0 : 4);
}

struct Read {
    bool there;
    std::string subject, text;
};

Read read(AreaHandle *area, std::uint32_t number) {
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, number);
    if (msg == nullptr) return {false, {}, {}};
    MessageHeader h{};
    std::string text(area->operations->get_text_length(msg), '\0');
    EXPECT_EQ(area->operations->read_msg(msg, &h, 0, static_cast<std::uint32_t>(text.size()), text.data(), 0, nullptr),
              text.size());
    EXPECT_EQ(area->operations->close_msg(msg), 0);
    return {true, h.subject, text};
}

} // namespace

TEST(JamCrash, EveryAcknowledgedChangeSurvivesADeathAtAnyWrite) {
    bool finished = false;
    long k = 1;
    for (; !finished && k < 200; ++k) {
        SCOPED_TRACE("crash before file change " + std::to_string(k));
        TempDir dir;
        const std::string name = dir.file("area");
        JamFixtureBase base;
        for (int n = 1; n <= kExisting; ++n)
            base.messages.push_back(jam_message("A", "All", "s" + std::to_string(n), text_of(n)));
        write_jam_base(name, base);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            child(name, k, pipe_fds[1]);
        }
        close(pipe_fds[1]);
        std::set<char> done;
        for (char c; ::read(pipe_fds[0], &c, 1) == 1;) done.insert(c);
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == pf::kCrashExitStatus) << WEXITSTATUS(status);
        finished = WEXITSTATUS(status) == 0;

        start_default_library();
        AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
        ASSERT_NE(area, nullptr) << lib_error;
        // The written messages took the next numbers, in order: one that
        // did not return may be there as well (its index record written).
        std::uint32_t written = 0;
        for (int n = kExisting + 1; n <= kExisting + 3; ++n) {
            const Read r = read(area, static_cast<std::uint32_t>(n));
            if (done.count(static_cast<char>('0' + n)) != 0) {
                ASSERT_TRUE(r.there) << n;
                EXPECT_EQ(r.text, text_of(n));
                ++written;
            } else {
                EXPECT_TRUE(!r.there || r.text == text_of(n)) << n;
            }
        }
        const Read first = read(area, 1);
        ASSERT_TRUE(first.there);
        EXPECT_EQ(first.text, text_of(1));
        // The rewrite in flight may have happened or not.
        const std::string longer = "a subject that is longer than before";
        EXPECT_TRUE(first.subject == longer || (done.count('r') == 0 && first.subject == "s1")) << first.subject;
        for (std::uint32_t n : {2u, 3u}) {
            const Read r = read(area, n);
            const char mark = n == 2 ? 'a' : 'b';
            EXPECT_TRUE(done.count(mark) == 0 || !r.there) << n;
            EXPECT_TRUE(!r.there || r.text == text_of(static_cast<int>(n))) << n;
        }
        // The next write numbers on from what the index holds.
        const std::uint32_t highest = area->highest_msg;
        EXPECT_GE(highest, kExisting + written);
        ASSERT_EQ(write_new(area, 9), 0) << lib_error;
        EXPECT_EQ(area->highest_msg, highest + 1);
        EXPECT_EQ(read(area, highest + 1).text, text_of(9));
        EXPECT_EQ(area->operations->close_area(area), 0);
        close_api();
    }
    EXPECT_TRUE(finished) << "the child never ran to its end";
    // Three writes, two kills and a rewrite make more than a dozen changes.
    EXPECT_GT(k, 12);
    RecordProperty("crash_points", static_cast<int>(k - 1));
}
