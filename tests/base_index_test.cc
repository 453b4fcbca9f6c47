// The index of an indexed base: held in memory under the area lock, read and
// written by place otherwise; the region lock between processes; numbers,
// unique ids and the high-water mark.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/base/base_internal.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/temp_dir.h"

using namespace testing_support;
using namespace tessaly::base;

namespace {

class BaseIndex : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }
    void TearDown() override { EXPECT_EQ(0, alloc_stats().outstanding); }

    AreaHandle *open() { return open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED); }
    // A base whose index holds `entries` places (their contents do not
    // matter to locking) and no frames.
    void write_index_of(std::size_t entries) {
        write_file(base + ".fbd", BaseFixture(base).data());
        write_file(base + ".fbi", std::string(12 * entries, '\0'));
    }

    TempDir dir;
    std::string base = dir.file("net");
};

BaseFixture with_uids(const std::string &name, std::initializer_list<std::uint32_t> uids) {
    BaseFixture fixture(name);
    for (std::uint32_t uid : uids) {
        FixtureMessage m;
        m.uid = uid;
        fixture.add_message(m);
    }
    return fixture;
}

} // namespace

TEST_F(BaseIndex, UidToNumberByKind) {
    with_uids(base, {1, 2, 5, 9}).write(base);
    struct Case {
        std::uint32_t uid;
        std::uint16_t kind;
        std::uint32_t number;
    } cases[] = {
        {5, LOOKUP_EXACT, 3}, {5, LOOKUP_NEXT, 3},      {5, LOOKUP_PREVIOUS, 3}, {6, LOOKUP_EXACT, 0},
        {6, LOOKUP_NEXT, 4},  {6, LOOKUP_PREVIOUS, 3},  {10, LOOKUP_NEXT, 0},    {10, LOOKUP_PREVIOUS, 4},
        {0, LOOKUP_EXACT, 0}, {0, LOOKUP_NEXT, 0},      {0, LOOKUP_PREVIOUS, 0}, {1, LOOKUP_PREVIOUS, 1},
        {6, 7, 0},            {9, 7, 4}, // an unknown kind acts as exact
    };
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    for (bool locked : {false, true}) {
        if (locked) {
            ASSERT_EQ(0, area->operations->lock_area(area));
        }
        for (const Case &c : cases)
            EXPECT_EQ(c.number, area->operations->uid_to_number(area, c.uid, c.kind))
                << "uid " << c.uid << " kind " << c.kind << (locked ? " locked" : "");
        EXPECT_EQ(locked, data_of(area)->index_buffer != nullptr); // loaded only for the walk
    }
    EXPECT_EQ(0u, area->operations->uid_to_number(nullptr, 5, LOOKUP_EXACT));
    area->operations->close_area(area);
}

TEST_F(BaseIndex, NumberToUid) {
    BaseFixture fixture = with_uids(base, {3, 4});
    fixture.zero_places = 1;
    fixture.write(base);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    const AreaOperations *ops = area->operations;
    EXPECT_EQ(0u, ops->number_to_uid(area, 0));
    EXPECT_EQ(3u, ops->number_to_uid(area, 1));
    EXPECT_EQ(4u, ops->number_to_uid(area, 2));
    EXPECT_EQ(0u, ops->number_to_uid(area, 3));          // a zeroed place
    EXPECT_EQ(0u, ops->number_to_uid(area, 4));          // past the file
    EXPECT_EQ(0u, ops->number_to_uid(area, 0x15555557u)); // 12 x place wraps to 8: still no entry
    EXPECT_EQ(0xFFFFFFFFu, ops->number_to_uid(nullptr, 1));
    ops->close_area(area);
}

TEST_F(BaseIndex, LockingHoldsAnIndexOfUpTo5425Entries) {
    struct Case {
        std::size_t entries;
        bool locks;
    } cases[] = {{0, true}, {5425, true}, {5426, false}};
    for (const Case &c : cases) {
        write_index_of(c.entries);
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        lib_error = 0;
        EXPECT_EQ(c.locks ? 0 : -1, area->operations->lock_area(area)) << c.entries;
        EXPECT_EQ(c.locks ? LIB_OK : LIB_NO_MEMORY, lib_error);
        EXPECT_EQ(c.locks, area->locked != 0);
        // A refused lock gave the region lock back.
        if (c.locks) {
            EXPECT_EQ(12 * c.entries + 192, data_of(area)->index_capacity);
        } else {
            EXPECT_EQ(0, lock_base_region(area));
            unlock_base_region(area);
        }
        area->operations->close_area(area);
        EXPECT_EQ(std::string(12 * c.entries, '\0'), read_file(base + ".fbi"));
    }
}

TEST_F(BaseIndex, LockDoesNotNest) {
    write_index_of(1);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    const AreaOperations *ops = area->operations;
    EXPECT_EQ(-1, ops->unlock_area(area));
    EXPECT_EQ(0, ops->lock_area(area));
    EXPECT_EQ(0, ops->lock_area(area));
    EXPECT_EQ(0, ops->unlock_area(area));
    EXPECT_EQ(0, area->locked);
    EXPECT_EQ(nullptr, data_of(area)->index_buffer);
    EXPECT_EQ(-1, ops->unlock_area(area));
    // The region lock is free again: a second handle in this process gets it.
    AreaHandle *other = open();
    EXPECT_EQ(0, ops->lock_area(other));
    EXPECT_EQ(-1, ops->lock_area(area));
    ops->close_area(other);
    ops->close_area(area);
}

TEST_F(BaseIndex, HeldIndexGrowsBy192BytesThenRefusesMore) {
    write_index_of(5425);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    auto entry = [](std::uint32_t k) { return IndexEntry{1000 + k, k, 0x10 + k}; };

    // Two places beyond the last held entry: refused, nothing changes.
    EXPECT_EQ(-1, write_index_entry(area, 5426, entry(0)));
    EXPECT_EQ(65100u, data_of(area)->index_length);

    for (std::uint32_t k = 0; k < 16; ++k) ASSERT_EQ(0, write_index_entry(area, 5425 + k, entry(k)));
    EXPECT_EQ(1, area->locked);
    EXPECT_EQ(65292u, data_of(area)->index_capacity);
    EXPECT_EQ(std::string(65100, '\0'), read_file(base + ".fbi")); // nothing written yet

    // The 17th would need 65484 bytes: refused, the held index and the lock
    // stay (a write gives the lock up before it changes anything instead).
    lib_error = 0;
    EXPECT_EQ(-1, write_index_entry(area, 5441, entry(16)));
    EXPECT_EQ(LIB_NO_MEMORY, lib_error);
    EXPECT_EQ(1, area->locked);
    EXPECT_EQ(65292u, data_of(area)->index_length);
    ASSERT_EQ(0, area->operations->unlock_area(area));
    BaseView view = read_base(base);
    ASSERT_EQ(5441u, view.entries.size());
    for (std::uint32_t k = 0; k < 16; ++k) EXPECT_EQ(k, view.entries[5425 + k].uid);
    area->operations->close_area(area);
}

TEST_F(BaseIndex, StoreWritesOnlyTheChangedRange) {
    with_uids(base, {1, 2, 3, 4}).write(base);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    // Change the file behind the held index: untouched places are not rewritten.
    std::string file = read_file(base + ".fbi");
    put_u32_at(file, 4, 77);
    write_file(base + ".fbi", file);
    IndexEntry e;
    ASSERT_EQ(0, read_index_entry(area, 2, &e));
    e.to_hash = 0x1234;
    ASSERT_EQ(0, write_index_entry(area, 2, e));
    EXPECT_EQ(0, area->operations->unlock_area(area));
    std::string after = read_file(base + ".fbi");
    EXPECT_EQ(77u, u32_at(after, 4));
    EXPECT_EQ(0x1234u, u32_at(after, 32));
    area->operations->close_area(area);
}

TEST_F(BaseIndex, ReadingHeldEntriesStaysInsideTheIndex) {
    with_uids(base, {1, 2}).write(base);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    IndexEntry e;
    lib_error = 0;
    EXPECT_EQ(-1, read_index_entry(area, 2, &e));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    EXPECT_EQ(-1, read_index_entry(area, 0x15555556u, &e)); // 12 x place wraps to 8
    EXPECT_EQ(0, read_index_entry(area, 1, &e));
    EXPECT_EQ(2u, e.uid);
    area->operations->close_area(area);
}

TEST_F(BaseIndex, HighWaterMarkIsKeptAsAUniqueId) {
    BaseFixture fixture = with_uids(base, {1, 2, 5, 9, 12});
    fixture.high_water_uid = 5;
    fixture.write(base);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    const AreaOperations *ops = area->operations;
    EXPECT_EQ(3u, ops->get_high_water(area));
    EXPECT_EQ(0, ops->set_high_water(area, 2));
    EXPECT_EQ(2u, area->high_water);
    EXPECT_EQ(2u, ops->get_high_water(area));
    // Killing the marked message leaves the mark on the message before it.
    EXPECT_EQ(0, ops->kill_msg(area, 2));
    EXPECT_EQ(1u, ops->get_high_water(area));
    EXPECT_EQ(0, ops->set_high_water(area, 0));
    EXPECT_EQ(0u, ops->get_high_water(area));
    EXPECT_EQ(0, ops->set_high_water(area, 99));
    EXPECT_EQ(0u, area->high_water);
    EXPECT_EQ(-1, ops->set_high_water(nullptr, 1));
    EXPECT_EQ(0u, ops->get_high_water(nullptr));
    ops->close_area(area);
    EXPECT_EQ("", check_base(base));
}

// Two processes on one base: the region lock excludes, the header merge
// keeps the counts of both.
TEST_F(BaseIndex, ProcessesExcludeEachOtherAndMergeTheirCounts) {
    BaseFixture fixture(base);
    fixture.add_messages(10);
    fixture.write(base);
    AreaHandle *mine = open(); // opened before the other process changes anything
    ASSERT_NE(nullptr, mine);

    int to_child[2], to_parent[2];
    ASSERT_EQ(0, pipe(to_child));
    ASSERT_EQ(0, pipe(to_parent));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        start_default_library();
        AreaHandle *area = open();
        int ok = area != nullptr && area->operations->lock_area(area) == 0;
        // Kill messages 2, 3 and 4 under the lock, then hold it until told.
        for (int i = 0; ok && i < 3; ++i) ok = area->operations->kill_msg(area, 2) == 0;
        char c = ok ? 'y' : 'n';
        if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(2);
        area->operations->close_area(area);
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(1, read(to_parent[0], &c, 1));
    ASSERT_EQ('y', c);
    lib_error = 0;
    EXPECT_EQ(-1, mine->operations->lock_area(mine));
    EXPECT_EQ(LIB_OK, lib_error);
    EXPECT_EQ(-1, lock_base_region(mine)); // what a placing write would ask for
    ASSERT_EQ(1, write(to_child[1], "x", 1));
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(7u, read_base(base).header.message_count);

    // Now this process locks (merging: count 10 here, 10 before, 7 on disk)
    // and kills messages 1 and 2 of what is there now.
    ASSERT_EQ(0, mine->operations->lock_area(mine));
    EXPECT_EQ(7u, mine->msg_count);
    EXPECT_EQ(0, mine->operations->kill_msg(mine, 1));
    EXPECT_EQ(0, mine->operations->kill_msg(mine, 1));
    EXPECT_EQ(0, mine->operations->close_area(mine));
    BaseView view = read_base(base);
    EXPECT_EQ(5u, view.header.message_count);
    EXPECT_EQ((std::vector<std::uint32_t>{6, 7, 8, 9, 10}), view.uids());
    EXPECT_EQ("", check_base(view));
}

// The merge across processes without the lock: this process opened a base
// of 10, another process then added 3, and this one kills 2: the counts of
// both reach the file (10 + 3 - 2 = 11).
TEST_F(BaseIndex, UnlockedChangesOfTwoProcessesAddUp) {
    BaseFixture fixture(base);
    fixture.add_messages(10);
    fixture.write(base);
    AreaHandle *mine = open();
    ASSERT_NE(nullptr, mine);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        start_default_library();
        AreaHandle *area = open();
        bool ok = area != nullptr;
        for (int i = 0; ok && i < 3; ++i) {
            MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
            MessageHeader header{};
            std::snprintf(header.subject, sizeof header.subject, "Added %d", i + 1);
            ok = msg != nullptr && area->operations->write_msg(msg, 0, &header, "new\r", 4, 4, 0, nullptr) == 0;
            if (msg != nullptr) area->operations->close_msg(msg);
        }
        ok = ok && area->operations->close_area(area) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(13u, read_base(base).header.message_count);

    EXPECT_EQ(10u, mine->msg_count); // still what this process saw
    EXPECT_EQ(0, mine->operations->kill_msg(mine, 1));
    EXPECT_EQ(12u, mine->msg_count); // 13 on disk + (9 here - 10 before)
    EXPECT_EQ(0, mine->operations->kill_msg(mine, 1));
    EXPECT_EQ(0, mine->operations->close_area(mine));
    BaseView view = read_base(base);
    EXPECT_EQ(11u, view.header.message_count);
    EXPECT_EQ((std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), view.uids());
    EXPECT_EQ("", check_base(view));
}

