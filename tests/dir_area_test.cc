// Opening, scanning and closing directory areas; numbers and unique ids.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/dir_area_fixture.h"

using namespace testing_support;

namespace {

// The area's number list, read through LOOKUP_NEXT.
std::vector<unsigned> numbers_of(AreaHandle *area) {
    std::vector<unsigned> out;
    // LOOKUP_NEXT also returns the asked number itself when it is listed, so each step asks for n
    // + 1; asking for n again would never advance. The lookup that ends the loop with 0 sets
    // lib_error to LIB_NOT_FOUND, so check lib_error before calling this.
    for (std::uint32_t n = area->operations->uid_to_number(area, 0, LOOKUP_NEXT); n != 0;
         n = area->operations->uid_to_number(area, n + 1, LOOKUP_NEXT)) {
        out.push_back(n);
        // 65535 is the highest message number, so there is nothing left to ask for after it.
        if (n == 0xFFFF) break;
    }
    return out;
}

class DirOpenTest : public DirAreaTest {};

// Of the nine files only 3, 5, 8 and 40000 count as messages. 40000 is there for the order: read
// as a signed 16-bit value it would be -25536 and sort before 3.
TEST_F(DirOpenTest, ScanKeepsMessageFilesOnlyInUnsignedOrder) {
    put(5);
    put(3);
    put(40000);
    put_named("8.MSG");
    put_named("0.msg");
    put_named("LASTREAD.MSG");
    put_named("70000.msg");            // beyond the store's numbers
    put_named("note.txt");
    write_file(dir.file("2.msg"), std::string(189, 'x')); // shorter than a header

    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(LIB_OK, lib_error);
    EXPECT_EQ(4u, area->msg_count);
    EXPECT_EQ(40000u, area->highest_msg);
    EXPECT_EQ(0u, area->current_msg);
    EXPECT_EQ(0xFFFFFFFFu, area->high_water);
    EXPECT_EQ(MESSAGE_HEADER_SIZE, area->header_size);
    EXPECT_EQ(sizeof(AreaHandle), area->record_size);
    EXPECT_EQ(0, area->echo_area);
    EXPECT_EQ((std::vector<unsigned>{3, 5, 8, 40000}), numbers_of(area));
    EXPECT_EQ(0, area->operations->close_area(area));
    // Closing has to release everything the open allocated, the handle and its number list
    // included.
    EXPECT_EQ(0, alloc_stats().outstanding);
}

TEST_F(DirOpenTest, EmptyDirectoryAndEchoFlag) {
    AreaHandle *area = open(AREA_DIRECTORY | AREA_ECHO);
    ASSERT_NE(nullptr, area);
    // A directory without messages is a valid area, not a failed open; both the count and the
    // highest number are then 0.
    EXPECT_EQ(0u, area->msg_count);
    EXPECT_EQ(0u, area->highest_msg);
    EXPECT_EQ(1, area->echo_area);
    area->operations->close_area(area);
}

TEST_F(DirOpenTest, MissingDirectoryDependsOnMode) {
    const std::string missing = dir.file("net");
    EXPECT_EQ(nullptr, open_area(missing.c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    // Still not an area after the failed open, so AREA_MODE_EXISTING did not create the directory
    // on the way.
    EXPECT_EQ(0, validate_area(AREA_DIRECTORY, missing.c_str()));
    EXPECT_EQ(0, alloc_stats().outstanding);

    for (std::uint16_t mode : {AREA_MODE_CREATE, AREA_MODE_OPEN_OR_CREATE}) {
        // Each mode gets its own name; with a shared one the second mode would find the directory
        // made by the first and its creating path would go untested.
        const std::string name = dir.file("net" + std::to_string(mode));
        AreaHandle *area = open_area(name.c_str(), mode, AREA_DIRECTORY);
        ASSERT_NE(nullptr, area) << mode;
        EXPECT_TRUE(std::filesystem::is_directory(name));
        EXPECT_EQ(0u, area->msg_count);
        area->operations->close_area(area);
        // Checked after the close, since the created directory must outlast the handle.
        EXPECT_EQ(1, validate_area(AREA_DIRECTORY, name.c_str()));
    }
    // A plain file is no directory, and cannot be made one.
    write_file(dir.file("plain"), "x");
    EXPECT_EQ(nullptr, open_area(dir.file("plain").c_str(), AREA_MODE_CREATE, AREA_DIRECTORY));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
}

TEST_F(DirOpenTest, NameWithOrWithoutSeparatorAndEmptyName) {
    put(4);
    for (const std::string &name : {dir.path(), dir.path() + "/"}) {
        AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
        ASSERT_NE(nullptr, area) << name;
        // Opening a message goes further than the scan: its file name is built from the stored
        // area path, which must work for either spelling of the directory.
        MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 4);
        EXPECT_NE(nullptr, msg) << name;
        area->operations->close_msg(msg);
        area->operations->close_area(area);
    }

    // An empty name is the current directory.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(1, validate_area(AREA_DIRECTORY, ""));
    AreaHandle *area = open_area("", AREA_MODE_EXISTING, AREA_DIRECTORY);
    // Restored before the assertion, because a failed ASSERT returns at once and would leave the
    // whole process in the temporary directory.
    std::filesystem::current_path(cwd);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(1u, area->msg_count);
    EXPECT_EQ(4u, area->highest_msg);
    area->operations->close_area(area);
}

// The path field holds 79 characters with the separator appended.
TEST_F(DirOpenTest, NamesLongerThanThePathFieldAreRefused) {
    struct Case {
        std::size_t length;
        bool separator;
        bool opens;
    };
    // The limit applies after the separator is added: 78 characters without one become 79 and fit,
    // 79 without one become 80 and are refused, and 79 that already end in one fit as they are.
    const Case cases[] = {{78, false, true}, {79, true, true}, {79, false, false},
                          {80, true, false}, {120, false, false}};
    for (const Case &c : cases) {
        // A directory whose full name has c.length characters.
        std::string name = dir.path() + "/";
        // The separator is appended only after the directory is made, so its character is left out
        // of the padded length here.
        const std::size_t body = c.length - (c.separator ? 1 : 0);
        if (name.size() < body) name += std::string(body - name.size(), 'd');
        // Rows 78 and 79 with a separator name the same directory, as do 79 and 80 with one. The
        // repeated call finds it present and returns false without throwing.
        std::filesystem::create_directory(name);
        if (c.separator) name += "/";
        // Guards the setup: a temporary path already longer than the wanted length cannot be
        // padded down to it, and the row would then test another length.
        ASSERT_EQ(c.length, name.size());
        AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
        EXPECT_EQ(c.opens, area != nullptr) << c.length;
        if (area != nullptr) {
            area->operations->close_area(area);
        } else {
            // The directory does exist here; a name too long for the field is reported with the
            // same code as a missing one.
            EXPECT_EQ(LIB_NOT_FOUND, lib_error);
        }
    }
    EXPECT_EQ(0, alloc_stats().outstanding);
}

TEST_F(DirOpenTest, UidToNumberKinds) {
    put(3);
    put(5);
    put(8);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    struct Case {
        std::uint32_t id;
        std::uint16_t kind;
        std::uint32_t expected; // 0: none, lib_error LIB_NOT_FOUND
    };
    // With 3, 5 and 8 listed, LOOKUP_NEXT finds the nearest number at or above the id and
    // LOOKUP_PREVIOUS the nearest at or below it, so 6 gives 8 and 5. The undefined kind 7 acts
    // like LOOKUP_EXACT: it finds 5 but not 6.
    const Case cases[] = {
        {6, LOOKUP_NEXT, 8},     {6, LOOKUP_PREVIOUS, 5}, {6, LOOKUP_EXACT, 0},
        {9, LOOKUP_PREVIOUS, 8}, {9, LOOKUP_NEXT, 0},     {2, LOOKUP_PREVIOUS, 0},
        {2, LOOKUP_NEXT, 3},     {5, LOOKUP_EXACT, 5},    {5, LOOKUP_NEXT, 5},
        {5, LOOKUP_PREVIOUS, 5}, {5, 7, 5},               {6, 7, 0},
        {70000, LOOKUP_PREVIOUS, 8},
    };
    for (const Case &c : cases) {
        // A value that neither outcome leaves behind, which shows that a successful lookup also
        // sets lib_error, to LIB_OK.
        lib_error = 99;
        EXPECT_EQ(c.expected, area->operations->uid_to_number(area, c.id, c.kind))
            << c.id << " kind " << c.kind;
        EXPECT_EQ(c.expected == 0 ? LIB_NOT_FOUND : LIB_OK, lib_error) << c.id;
    }
    // 7 is not in the list and still comes back: this direction returns the number as its own id
    // without looking it up.
    EXPECT_EQ(7u, area->operations->number_to_uid(area, 7));
    area->operations->close_area(area);
}

TEST_F(DirOpenTest, CloseRefusedWhileAMessageIsOpen) {
    put(1);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg);
    // The refusal must leave the area and its message working, which the calls below rely on. The
    // message has to be closed first; after that the same close succeeds.
    EXPECT_EQ(-1, area->operations->close_area(area));
    EXPECT_EQ(LIB_STILL_OPEN, lib_error);
    EXPECT_EQ(0, area->operations->set_position(msg, 42));
    EXPECT_EQ(42u, area->operations->get_position(msg));
    EXPECT_EQ(0, area->operations->lock_area(area));
    EXPECT_EQ(0, area->operations->unlock_area(area));
    EXPECT_EQ(0, area->locked);
    EXPECT_EQ(0, area->operations->close_msg(msg));
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(0, alloc_stats().outstanding);
}

TEST_F(DirOpenTest, BadHandlesGiveTheirFailureValues) {
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    // Copied by value because the table is reached through the handle, which the next line closes;
    // the function pointers are then called without touching the closed area.
    const AreaOperations ops = *area->operations;
    area->operations->close_area(area);

    MessageHeader header{};
    char buffer[16];
    // The parameter types are deduced, so each expected failure is written in the type of the
    // result it is compared with, such as int16_t{-1} or a typed null pointer.
    auto expect_bad = [](auto result, auto failure, const char *what) {
        EXPECT_EQ(failure, result) << what;
        EXPECT_EQ(LIB_BAD_HANDLE, lib_error) << what;
    };
    expect_bad(ops.close_area(nullptr), int16_t{-1}, "close_area");
    expect_bad(ops.open_msg(nullptr, MODE_READ, 1), static_cast<MessageHandle *>(nullptr), "open_msg");
    expect_bad(ops.close_msg(nullptr), int16_t{-1}, "close_msg");
    expect_bad(ops.read_msg(nullptr, &header, 0, 16, buffer, 0, nullptr), 0xFFFFFFFFu, "read_msg");
    expect_bad(ops.write_msg(nullptr, 0, &header, buffer, 1, 1, 0, nullptr), int16_t{-1}, "write_msg");
    expect_bad(ops.kill_msg(nullptr, 1), int16_t{-1}, "kill_msg");
    expect_bad(ops.lock_area(nullptr), int16_t{-1}, "lock_area");
    expect_bad(ops.unlock_area(nullptr), int16_t{-1}, "unlock_area");
    expect_bad(ops.set_position(nullptr, 1), int16_t{-1}, "set_position");
    expect_bad(ops.get_position(nullptr), 0xFFFFFFFFu, "get_position");
    expect_bad(ops.number_to_uid(nullptr, 1), 0xFFFFFFFFu, "number_to_uid");
    // All ones here is distinct from the 0 that means no such message, so a caller can tell a bad
    // handle from a failed lookup by the result alone.
    expect_bad(ops.uid_to_number(nullptr, 1, 0), 0xFFFFFFFFu, "uid_to_number");
    expect_bad(ops.get_high_water(nullptr), 0xFFFFFFFFu, "get_high_water");
    expect_bad(ops.set_high_water(nullptr, 1), int16_t{-1}, "set_high_water");
    // The two length functions fail with 0, not all ones, so a caller that sizes a buffer from the
    // result asks for nothing; lib_error carries the reason.
    expect_bad(ops.get_text_length(nullptr), 0u, "get_text_length");
    expect_bad(ops.get_control_length(nullptr), 0u, "get_control_length");
}

} // namespace
