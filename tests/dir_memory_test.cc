// Running out of memory anywhere in an open, a read, a kill and a close of
// a directory area: every allocation failure gives LIB_NO_MEMORY or the
// documented fallback, and nothing is left allocated.
#include <cstring>

#include "support/dir_area_fixture.h"

using namespace testing_support;

namespace {

const std::string kMarker = "-=|\xff" "Brindlemar\xff|=-";
const std::string kText = std::string("Hello there.\rSecond line.\r") + '\0';

void fill_area(const TempDir &dir) {
    MsgFile mark = plain_message();
    mark.from = kMarker;
    mark.reply_to = 3;
    write_msg_file(dir.file("1.msg"), mark);
    write_msg_file(dir.file("2.msg"), plain_message());
    write_msg_file(dir.file("3.msg"), foreign_echo_message());
}

// One purge-like pass over message 3; returns false once the area could not
// be opened.
void open_read_kill_close(const std::string &path) {
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY | AREA_ECHO);
    if (area == nullptr) {
        EXPECT_EQ(LIB_NO_MEMORY, lib_error);
        return;
    }
    const AreaOperations &ops = *area->operations;
    MessageHandle *msg = ops.open_msg(area, MODE_READ, 3);
    if (msg == nullptr) {
        EXPECT_EQ(LIB_NO_MEMORY, lib_error);
    } else {
        const std::uint32_t length = ops.get_text_length(msg);
        if (length != 0) {
            std::string buffer(length, '\0');
            MessageHeader h;
            const std::uint32_t got = ops.read_msg(msg, &h, 0, length, buffer.data(), 0, nullptr);
            if (got == 0xFFFFFFFFu) {
                EXPECT_EQ(LIB_NO_MEMORY, lib_error);
            } else if (got != 0) { // 0: this read only loaded the control lines
                // Without memory for the control information the kludges stay in the text.
                EXPECT_GE(got, kText.size());
                EXPECT_EQ(kText, buffer.substr(got - kText.size(), kText.size()));
                EXPECT_STREQ("Re: point setup", h.subject);
            }
        }
        EXPECT_EQ(0, ops.close_msg(msg));
    }
    EXPECT_EQ(0, ops.kill_msg(area, 3));
    EXPECT_EQ(0, ops.close_area(area));
}

TEST(DirMemoryTest, EveryAllocationFailureIsSurvived) {
    long k = 1;
    for (;; ++k) {
        SCOPED_TRACE(k);
        TempDir dir;
        fill_area(dir);
        start_counting_library(k);
        open_read_kill_close(dir.path());
        EXPECT_EQ(0, alloc_stats().outstanding);
        if (alloc_calls() < k) break; // this run met no failure: all were swept
        // The mark is rewritten exactly when the kill could read it.
        const std::string one = read_file(dir.file("1.msg"));
        EXPECT_TRUE(one.size() == 367 || one == msg_file_bytes([] {
                        MsgFile m = plain_message();
                        m.from = kMarker;
                        m.reply_to = 3;
                        return m;
                    }()));
    }
    EXPECT_GT(k, 8);
}

TEST(DirMemoryTest, RescanWithoutMemoryKeepsTheOldList) {
    TempDir dir;
    write_msg_file(dir.file("1.msg"), plain_message());
    write_msg_file(dir.file("2.msg"), plain_message());

    // Count the allocations of the open, then fail the one after them.
    start_counting_library();
    AreaHandle *area = open_area(dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
    ASSERT_NE(nullptr, area);
    const long open_calls = alloc_calls();
    area->operations->close_area(area);

    start_counting_library(open_calls + 1);
    area = open_area(dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
    ASSERT_NE(nullptr, area);
    write_msg_file(dir.file("3.msg"), plain_message()); // another process's new message
    EXPECT_EQ(nullptr, area->operations->open_msg(area, MODE_CREATE, 0));
    EXPECT_EQ(LIB_NO_MEMORY, lib_error);
    EXPECT_EQ(2u, area->msg_count);
    EXPECT_EQ(2u, area->highest_msg);
    EXPECT_EQ(msg_file_bytes(plain_message()), read_file(dir.file("3.msg")));
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 2);
    EXPECT_NE(nullptr, msg);
    area->operations->close_msg(msg);

    // With memory again, the rescan finds 3 and the new message gets 4.
    msg = area->operations->open_msg(area, MODE_CREATE, 0);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(4u, area->current_msg);
    area->operations->close_msg(msg);
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(0, alloc_stats().outstanding);
}

// The list's byte size is 16-bit: 127 steps of 256 numbers at most.
TEST(DirMemoryTest, NumberListStopsAtItsLimit) {
    TempDir dir;
    const std::string bytes = msg_file_bytes(plain_message());
    for (unsigned n = 1; n <= 127 * 256; ++n) write_file(dir.file(std::to_string(n) + ".msg"), bytes);
    start_counting_library();
    AreaHandle *area = open_area(dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(127u * 256, area->msg_count);
    // Creating one more would need a list beyond 16 bits.
    EXPECT_EQ(nullptr, area->operations->open_msg(area, MODE_CREATE, 0));
    EXPECT_EQ(LIB_NO_MEMORY, lib_error);
    EXPECT_EQ(127u * 256, area->msg_count);
    area->operations->close_area(area);

    write_file(dir.file("40000.msg"), bytes);
    EXPECT_EQ(nullptr, open_area(dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY));
    EXPECT_EQ(LIB_NO_MEMORY, lib_error);
    EXPECT_EQ(0, alloc_stats().outstanding);
}

} // namespace
