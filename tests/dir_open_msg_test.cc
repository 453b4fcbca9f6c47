// Which message open_msg opens or creates: explicit, relative and next free
// numbers, in echo and other areas.
#include <filesystem>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/dir_area_fixture.h"

using namespace testing_support;

namespace {

constexpr std::uint32_t kFailed = 0;

class DirOpenMsgTest : public DirAreaTest {
protected:
    // Opens number in mode, returns the number it became (the area's
    // current message) or kFailed, and closes it again; a created message
    // is written first (a header alone), which places it under its number.
    std::uint32_t try_open(AreaHandle *area, std::uint16_t mode, std::uint32_t number) {
        MessageHandle *msg = area->operations->open_msg(area, mode, number);
        if (msg == nullptr) return kFailed;
        EXPECT_EQ(LIB_OK, lib_error);
        const MessageHeader header{};
        if (mode == MODE_CREATE) {
            EXPECT_EQ(0, area->operations->write_msg(msg, 0, &header, nullptr, 0, 0, 0, nullptr));
        }
        area->operations->close_msg(msg);
        return area->current_msg;
    }
};

TEST_F(DirOpenMsgTest, NumberingTable) {
    struct Case {
        const char *what;
        std::vector<unsigned> present;
        std::uint16_t type;
        std::uint32_t current; // set before the open
        std::uint16_t mode;
        std::uint32_t number;
        std::uint32_t opened; // kFailed: LIB_NOT_FOUND
        std::uint32_t count_after;
    };
    const Case cases[] = {
        {"new in empty echo area", {}, AREA_ECHO, 0, MODE_CREATE, 0, 2, 1},
        {"new in empty area", {}, AREA_DIRECTORY, 0, MODE_CREATE, 0, 1, 1},
        {"new after highest", {3, 5, 8}, AREA_ECHO, 0, MODE_CREATE, 0, 9, 4},
        {"current 0 counts as new", {3, 5, 8}, AREA_DIRECTORY, 0, MODE_CREATE, NUM_CURRENT, 9, 4},
        {"explicit new is inserted", {3, 5, 8}, AREA_DIRECTORY, 0, MODE_CREATE, 6, 6, 4},
        {"explicit existing is replaced", {3, 5, 8}, AREA_DIRECTORY, 0, MODE_CREATE, 5, 5, 3},
        {"explicit read", {3, 5, 8}, AREA_DIRECTORY, 0, MODE_READ, 5, 5, 3},
        {"read of absent number", {3, 5, 8}, AREA_DIRECTORY, 0, MODE_READ, 4, kFailed, 3},
        {"read above 65535", {3}, AREA_DIRECTORY, 0, MODE_READ, 65539, kFailed, 1},
        {"create above 65535", {3}, AREA_DIRECTORY, 0, MODE_CREATE, 70000, kFailed, 1},
        {"next", {3, 5, 8}, AREA_DIRECTORY, 5, MODE_READ, NUM_NEXT, 8, 3},
        {"next from a gap", {3, 5, 8}, AREA_DIRECTORY, 6, MODE_READ_WRITE, NUM_NEXT, 8, 3},
        {"next after last", {3, 5, 8}, AREA_DIRECTORY, 8, MODE_READ, NUM_NEXT, kFailed, 3},
        {"previous", {3, 5, 8}, AREA_DIRECTORY, 5, MODE_READ, NUM_PREVIOUS, 3, 3},
        {"previous from above all", {3, 5, 8}, AREA_DIRECTORY, 100, MODE_WRITE, NUM_PREVIOUS, 8, 3},
        {"previous before first", {3, 5, 8}, AREA_DIRECTORY, 3, MODE_READ, NUM_PREVIOUS, kFailed, 3},
        {"current", {3, 5, 8}, AREA_DIRECTORY, 5, MODE_READ, NUM_CURRENT, 5, 3},
        {"create over next", {3, 5, 8}, AREA_DIRECTORY, 3, MODE_CREATE, NUM_NEXT, 5, 3},
    };
    for (const Case &c : cases) {
        TempDir area_dir;
        for (unsigned n : c.present) write_msg_file(area_dir.file(std::to_string(n) + ".msg"), plain_message());
        AreaHandle *area = open_area(area_dir.path().c_str(), AREA_MODE_EXISTING, c.type);
        ASSERT_NE(nullptr, area) << c.what;
        area->current_msg = c.current;
        EXPECT_EQ(c.opened, try_open(area, c.mode, c.number)) << c.what;
        if (c.opened == kFailed) {
            EXPECT_EQ(LIB_NOT_FOUND, lib_error) << c.what;
        }
        EXPECT_EQ(c.count_after, area->msg_count) << c.what;
        if (c.opened != kFailed && c.mode == MODE_CREATE) {
            EXPECT_NE(0u, read_file(area_dir.file(std::to_string(c.opened) + ".msg")).size()) << c.what;
            EXPECT_EQ(c.opened, area->operations->uid_to_number(area, c.opened, LOOKUP_EXACT)) << c.what;
            EXPECT_GE(area->highest_msg, c.opened) << c.what;
        }
        EXPECT_EQ(0, area->operations->close_area(area)) << c.what;
    }
    EXPECT_EQ(0, alloc_stats().outstanding);
}

TEST_F(DirOpenMsgTest, FilesAppearingOrGoingAfterTheScan) {
    put(1);
    put(2);
    put(5);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    // Deleted by another process: the open fails, and a purge skips it.
    std::remove(dir.file("5.msg").c_str());
    EXPECT_EQ(kFailed, try_open(area, MODE_READ, 5));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);

    // A read names only listed messages, even when the file exists now.
    put(7);
    EXPECT_EQ(kFailed, try_open(area, MODE_READ, 7));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);

    // Another process took the next number: the list is read again.
    put(6);
    EXPECT_EQ(8u, try_open(area, MODE_CREATE, 0));
    EXPECT_EQ(5u, area->msg_count); // 1, 2, 6, 7, 8
    EXPECT_EQ(0u, area->operations->uid_to_number(area, 5, LOOKUP_EXACT));
    EXPECT_EQ(6u, area->operations->uid_to_number(area, 6, LOOKUP_EXACT));
    EXPECT_EQ(plain_message().body.size() + 190, file(6).size()); // left alone
    area->operations->close_area(area);
}

// The next free number comes from the listing made at open; an entry that
// another program made under it since, under the name as this library
// writes it or in upper case (as DOS programs write it), is found when the
// file is made, never overwritten, and its number is skipped.
TEST_F(DirOpenMsgTest, ANextNumberTakenMeanwhileInAnyCaseIsSkipped) {
    struct Case {
        const char *entry;
        std::string bytes; // empty: a directory
        std::uint32_t count_after; // the taken number is listed when it is a message
    };
    const std::string message = msg_file_bytes(plain_message());
    const Case cases[] = {
        {"6.msg", message, 5}, {"6.MSG", message, 5}, {"6.msg", "short", 4},
        {"6.MSG", "short", 4}, {"6.msg", "", 4},      {"6.MSG", "", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        TempDir area_dir;
        for (unsigned n : {1u, 2u, 5u}) write_msg_file(area_dir.file(std::to_string(n) + ".msg"), plain_message());
        AreaHandle *area = open_area(area_dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
        ASSERT_NE(nullptr, area);
        if (c.bytes.empty()) {
            std::filesystem::create_directory(area_dir.file(c.entry));
        } else {
            write_file(area_dir.file(c.entry), c.bytes);
        }
        EXPECT_EQ(7u, try_open(area, MODE_CREATE, 0));
        EXPECT_EQ(c.count_after, area->msg_count);
        if (!c.bytes.empty()) {
            EXPECT_EQ(c.bytes, read_file(area_dir.file(c.entry)));
        }
        EXPECT_NE(0u, read_file(area_dir.file("7.msg")).size());
        const auto entries = std::distance(std::filesystem::directory_iterator(area_dir.path()),
                                           std::filesystem::directory_iterator());
        EXPECT_EQ(5, entries) << "1, 2, 5, 6 as made, and the new 7";
        area->operations->close_area(area);
    }
}

TEST_F(DirOpenMsgTest, NoNumberIsGivenPastTheLastOne) {
    put(65535);
    put(1);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(kFailed, try_open(area, MODE_CREATE, 0));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    EXPECT_EQ(2u, area->msg_count);
    EXPECT_EQ(plain_message().body.size() + 190, file(1).size());
    EXPECT_FALSE(exists(0));
    area->operations->close_area(area);
}

TEST_F(DirOpenMsgTest, AFailedCreationLeavesItsNumberBehind) {
    put(1);
    put(2);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    // 3.msg cannot be made: the next creation goes on after it.
    tessaly::platform::inject_fault(tessaly::platform::FaultKind::kOpen, 1, false);
    EXPECT_EQ(kFailed, try_open(area, MODE_CREATE, 0));
    EXPECT_EQ(LIB_FILE_ERROR, lib_error);
    tessaly::platform::clear_faults();
    EXPECT_EQ(2u, area->msg_count);
    EXPECT_EQ(3u, area->highest_msg);
    EXPECT_EQ(4u, try_open(area, MODE_CREATE, 0));
    EXPECT_FALSE(exists(3));
    area->operations->close_area(area);
}

TEST_F(DirOpenMsgTest, UpperCaseFileNamesAreTheSameMessages) {
    put_named("17.MSG", plain_message("Upper"));
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 17);
    ASSERT_NE(nullptr, msg);
    MessageHeader header;
    ASSERT_NE(0xFFFFFFFFu, area->operations->read_msg(msg, &header, 0, 0, nullptr, 0, nullptr));
    EXPECT_STREQ("Upper", header.subject);
    area->operations->close_msg(msg);

    // Replacing it writes the existing file, not a second one.
    EXPECT_EQ(17u, try_open(area, MODE_CREATE, 17));
    EXPECT_NE(0u, read_file(dir.file("17.MSG")).size());
    EXPECT_FALSE(path_exists(dir.file("17.msg")));
    EXPECT_EQ(0, area->operations->kill_msg(area, 17));
    EXPECT_FALSE(path_exists(dir.file("17.MSG")));
    area->operations->close_area(area);
}

} // namespace
