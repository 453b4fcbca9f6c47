// The most message files a directory area may hold: 32,512 unless a program
// raises it with set_directory_limit (up to 65,535), above which the number
// list comes from the system allocator instead of the 16-bit near hooks.
#include <cstdio>
#include <cstring>
#include <string>

#include "support/dir_area_fixture.h"

using namespace testing_support;

namespace {

constexpr std::uint32_t kDefault = 32512;
// Over the default, and a list of more than 32,767 numbers: past one hook block.
constexpr std::uint32_t kFiles = 32800;

class DirLimit : public ::testing::Test {
protected:
    // One area of kFiles messages, made once for the suite.
    static void SetUpTestSuite() {
        dir = new TempDir(TempDir::InMemory{});
        const std::string bytes = msg_file_bytes(plain_message());
        for (unsigned n = 1; n <= kFiles; ++n) write_file(dir->file(std::to_string(n) + ".msg"), bytes);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { start_counting_library(); }
    void TearDown() override {
        set_directory_limit(0); // back to the default for the next test
        EXPECT_EQ(0, alloc_stats().outstanding);
    }
    static AreaHandle *open() { return open_area(dir->path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY); }

    static TempDir *dir;
};

TempDir *DirLimit::dir = nullptr;

// Creates and writes one message under the next free number: its number,
// or 0 with lib_error set.
std::uint32_t write_new_message(AreaHandle *area) {
    const AreaOperations &ops = *area->operations;
    MessageHandle *msg = ops.open_msg(area, MODE_CREATE, 0);
    if (msg == nullptr) return 0;
    MessageHeader header{};
    std::strcpy(header.subject, "New");
    const bool written = ops.write_msg(msg, 0, &header, "Text\r", 5, 5, 0, nullptr) == 0;
    const std::uint32_t number = area->current_msg;
    EXPECT_EQ(ops.close_msg(msg), 0);
    return written ? number : 0;
}

} // namespace

TEST(DirLimitSetting, ClampedToTheDefaultAndRefusedAboveTheHighestNumber) {
    struct Case {
        std::uint32_t asked;
        std::uint32_t answer; // 0: refused
    } cases[] = {
        {0, kDefault},      {100, kDefault}, {kDefault, kDefault}, {40000, 40000},
        {65535, 65535},     {65536, 0},      {0xFFFFFFFFu, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(set_directory_limit(c.asked), c.answer);
    }
    set_directory_limit(0);
}

TEST_F(DirLimit, OpenFollowsTheLimitAndARefusedValueLeavesItInForce) {
    AreaHandle *area = open();
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(lib_error, LIB_NO_MEMORY);

    // The hook blocks an open area of one message holds.
    TempDir small;
    write_file(small.file("1.msg"), msg_file_bytes(plain_message()));
    area = open_area(small.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
    ASSERT_NE(area, nullptr);
    const long small_blocks = alloc_stats().outstanding;
    EXPECT_EQ(area->operations->close_area(area), 0);

    ASSERT_EQ(set_directory_limit(kFiles), kFiles);
    EXPECT_EQ(set_directory_limit(70000), 0u);
    area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->msg_count, kFiles);
    EXPECT_EQ(area->highest_msg, kFiles);
    // The list past one hook block is the system allocator's: the hooks hold
    // what they hold for the small area, the hook block of its list freed.
    EXPECT_EQ(alloc_stats().outstanding, small_blocks - 1);
    EXPECT_EQ(area->operations->uid_to_number(area, kFiles, LOOKUP_EXACT), kFiles);
    EXPECT_EQ(area->operations->uid_to_number(area, kFiles + 5, LOOKUP_PREVIOUS), kFiles);
    EXPECT_EQ(area->operations->close_area(area), 0);

    // One file more than the raised limit.
    write_file(dir->file("40000.msg"), msg_file_bytes(plain_message()));
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(lib_error, LIB_NO_MEMORY);
    std::remove(dir->file("40000.msg").c_str());
}

// The default keeps one entry free: creation stops a message short of the
// 32,512 a scan takes.
TEST(DirLimitDefault, CreationStopsOneShortOfTheScansLimit) {
    start_counting_library();
    TempDir dir(TempDir::InMemory{});
    const std::string bytes = msg_file_bytes(plain_message());
    for (unsigned n = 1; n <= kDefault - 2; ++n) write_file(dir.file(std::to_string(n) + ".msg"), bytes);
    AreaHandle *area = open_area(dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(write_new_message(area), kDefault - 1);
    EXPECT_EQ(area->msg_count, kDefault - 1);
    EXPECT_EQ(write_new_message(area), 0u);
    EXPECT_EQ(lib_error, LIB_NO_MEMORY);
    EXPECT_EQ(area->msg_count, kDefault - 1);
    EXPECT_EQ(area->operations->close_area(area), 0);
    EXPECT_EQ(alloc_stats().outstanding, 0);
}

// A raised limit is what creation can fill too, and an area opened under a
// raised limit closes cleanly after the limit is lowered again.
TEST_F(DirLimit, CreationFillsARaisedLimitAndNoMore) {
    set_directory_limit(kFiles);
    AreaHandle *area = open();
    ASSERT_NE(area, nullptr);
    const AreaOperations &ops = *area->operations;
    EXPECT_EQ(ops.open_msg(area, MODE_CREATE, 0), nullptr);
    EXPECT_EQ(lib_error, LIB_NO_MEMORY);
    EXPECT_EQ(area->msg_count, kFiles);

    ASSERT_EQ(ops.kill_msg(area, 7), 0);
    EXPECT_EQ(write_new_message(area), kFiles + 1);
    EXPECT_EQ(area->msg_count, kFiles);
    EXPECT_TRUE(path_exists(dir->file(std::to_string(kFiles + 1) + ".msg")));

    set_directory_limit(0);
    EXPECT_EQ(ops.close_area(area), 0);

    // Put the suite's area back as it was.
    std::remove(dir->file(std::to_string(kFiles + 1) + ".msg").c_str());
    write_file(dir->file("7.msg"), msg_file_bytes(plain_message()));
}
