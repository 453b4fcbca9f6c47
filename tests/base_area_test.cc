// Opening, creating and closing indexed bases, the header in memory and the
// three-way merge with the header on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "lib/base/base_internal.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

using namespace testing_support;
using tessaly::base::data_of;
using tessaly::base::update_base_header;

namespace {

// Gives each test a directory of its own and a base path in it. A test must end with no
// outstanding allocation, so areas it opens have to be closed even where closing is not what it
// tests.
class BaseArea : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }
    void TearDown() override { EXPECT_EQ(0, alloc_stats().outstanding); }

    // The default mode opens what is there and creates nothing, so a test calling open() plain has
    // to write both files first.
    AreaHandle *open(std::uint16_t mode = AREA_MODE_EXISTING) {
        return open_area(base.c_str(), mode, AREA_INDEXED);
    }

    // Declared before base, whose initialiser uses it.
    TempDir dir;
    std::string base = dir.file("net");
};

} // namespace

TEST_F(BaseArea, OpenModes) {
    // Cleared first, because a successful call leaves lib_error alone and an old code could pass
    // for this failure.
    lib_error = 0;
    EXPECT_EQ(nullptr, open(AREA_MODE_EXISTING));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    EXPECT_FALSE(path_exists(base + ".fbd"));

    for (std::uint16_t mode : {AREA_MODE_CREATE, AREA_MODE_OPEN_OR_CREATE}) {
        // Both files go before each pass, so the second mode starts from nothing as well, not from
        // the base the first one made.
        std::remove((base + ".fbd").c_str());
        std::remove((base + ".fbi").c_str());
        AreaHandle *area = open(mode);
        ASSERT_NE(nullptr, area) << mode;
        EXPECT_EQ(AREA_INDEXED, area->type);
        EXPECT_EQ(MESSAGE_HEADER_SIZE, area->header_size);
        EXPECT_EQ(0u, area->msg_count);
        EXPECT_EQ(0, area->operations->close_area(area));
        // A new base is byte for byte what an empty fixture gives, with an index of no bytes.
        EXPECT_EQ(BaseFixture(base).data(), read_file(base + ".fbd")) << mode;
        EXPECT_EQ("", read_file(base + ".fbi"));
    }
}

TEST_F(BaseArea, CreateModeEmptiesAnExistingBase) {
    BaseFixture fixture(base);
    fixture.add_messages(3);
    fixture.write(base);
    AreaHandle *area = open(AREA_MODE_CREATE);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0u, area->msg_count);
    area->operations->close_area(area);
    // The whole file is compared, so the old messages' bytes must be gone too, unlike in the next
    // test, where they stay behind the new header.
    EXPECT_EQ(BaseFixture(base).data(), read_file(base + ".fbd"));
    EXPECT_EQ("", read_file(base + ".fbi"));
}

TEST_F(BaseArea, OpenOrCreateWithoutIndexMakesANewBaseInTheOldDataFile) {
    BaseFixture fixture(base);
    fixture.add_messages(3);
    fixture.write(base);
    // With the index gone and the data file left, the open finds half a base.
    std::remove((base + ".fbi").c_str());
    const std::string old = read_file(base + ".fbd");

    AreaHandle *area = open(AREA_MODE_OPEN_OR_CREATE);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0u, area->msg_count);
    area->operations->close_area(area);
    std::string now = read_file(base + ".fbd");
    ASSERT_EQ(old.size(), now.size());
    // The 256-byte header is written anew for an empty base; the bytes after it and the file's
    // length stay as they were, and check_base must accept such a remainder.
    EXPECT_EQ(BaseFixture(base).data(), now.substr(0, 256));
    EXPECT_EQ(old.substr(256), now.substr(256));
    EXPECT_EQ("", check_base(base));
}

TEST_F(BaseArea, ShortDataFileIsRefusedAndBothFilesClosed) {
    // 100 bytes cannot hold the 256-byte header. The index is there, so the refusal is for the
    // size and not for a missing file.
    write_file(base + ".fbd", std::string(100, '\0'));
    write_file(base + ".fbi", "");
    // Taken before the open: an equal count afterwards shows that the failed open left neither
    // file open.
    int before = open_descriptors();
    lib_error = 0;
    EXPECT_EQ(nullptr, open());
    EXPECT_EQ(LIB_FILE_ERROR, lib_error);
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(BaseArea, NamesLongerThan79CharactersAreRefusedNotCut) {
    std::string fits = dir.path() + "/";
    // Pads the full path, directory included, to exactly 79 characters, the longest that fits the
    // header's 80-byte name with its zero. The directory's path must be shorter than that, or the
    // unsigned subtraction wraps.
    fits.append(79 - fits.size(), 'n');
    AreaHandle *area = open_area(fits.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    area->operations->close_area(area);
    EXPECT_EQ(fits, read_base(fits).header.base_name);
    EXPECT_EQ(1, validate_area(AREA_INDEXED, fits.c_str()));

    std::string too_long = fits + "x";
    lib_error = 0;
    EXPECT_EQ(nullptr, open_area(too_long.c_str(), AREA_MODE_CREATE, AREA_INDEXED));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    EXPECT_FALSE(path_exists(too_long + ".fbd"));
    // Neither the full name nor a shortened one may appear on disk. The name cut to 79 characters
    // cannot be checked this way, since the first half of the test created it.
    EXPECT_FALSE(path_exists(fits.substr(0, 78) + ".fbd"));
    EXPECT_EQ(0, validate_area(AREA_INDEXED, too_long.c_str()));
}

// Goes through the four states in turn: no file, data alone, both, index alone.
TEST_F(BaseArea, ValidateNeedsBothFiles) {
    EXPECT_EQ(0, validate_area(AREA_INDEXED, base.c_str()));
    write_file(base + ".fbd", BaseFixture(base).data());
    EXPECT_EQ(0, validate_area(AREA_INDEXED, base.c_str()));
    write_file(base + ".fbi", "");
    EXPECT_EQ(1, validate_area(AREA_INDEXED, base.c_str()));
    std::remove((base + ".fbd").c_str());
    EXPECT_EQ(0, validate_area(AREA_INDEXED, base.c_str()));
}

TEST_F(BaseArea, CloseWithAMessageOpenUnlocksAndKeepsTheArea) {
    BaseFixture fixture(base);
    fixture.add_messages(2);
    fixture.write(base);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    // Locked so that the failing close has a lock to give up.
    ASSERT_EQ(0, area->operations->lock_area(area));
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg);
    // The close fails because of the open message, yet it has already dropped the lock and the
    // index held in memory with it.
    EXPECT_EQ(-1, area->operations->close_area(area));
    EXPECT_EQ(LIB_STILL_OPEN, lib_error);
    EXPECT_EQ(0, area->locked);
    EXPECT_EQ(nullptr, data_of(area)->index_buffer);
    // Still usable, and lockable again: the region lock was released.
    EXPECT_EQ(0, area->operations->lock_area(area));
    // The message has to be closed before the area; then the same close that failed above
    // succeeds.
    EXPECT_EQ(0, area->operations->close_msg(msg));
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(fixture.data(), read_file(base + ".fbd"));
}

TEST_F(BaseArea, LimitFieldsRuleAtOpen) {
    // A limit must leave at least two unprotected places, or both fields become 0: 10 - 9 = 1 is
    // dropped, 10 - 8 = 2 stays, and 1 - 0 = 1 is dropped. A limit of 0 is not tested against the
    // rule, so its protected count of 5 stays.
    struct Case {
        std::uint32_t limit, protected_count, want_limit, want_protected;
    } cases[] = {
        {10, 9, 0, 0}, {10, 10, 0, 0}, {10, 8, 10, 8}, {1, 0, 0, 0}, {2, 0, 2, 0}, {0, 5, 0, 5},
    };
    for (const Case &c : cases) {
        BaseFixture fixture(base);
        fixture.message_limit = c.limit;
        fixture.protected_count = c.protected_count;
        fixture.write(base);
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        EXPECT_EQ(c.want_limit, data_of(area)->header.message_limit) << c.limit << "/" << c.protected_count;
        EXPECT_EQ(c.want_protected, data_of(area)->header.protected_count) << c.limit << "/" << c.protected_count;
        area->operations->close_area(area);
        // The corrected limit reaches the file at the close, although the caller changed nothing.
        EXPECT_EQ(c.want_limit, read_base(base).header.message_limit);
        EXPECT_EQ("", check_base(base));
    }
}

TEST_F(BaseArea, SetBaseLimits) {
    write_file(base + ".fbd", BaseFixture(base).data());
    write_file(base + ".fbi", "");
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    // 0xFFFFFFFF leaves a field as it is, so this call changes nothing.
    set_base_limits(area, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(0u, data_of(area)->header.message_limit);
    // The age limit has 16 bits: 0x10007 loses its upper half and becomes 7. The next call sets
    // the protected count alone and must keep the 50 and the 7.
    set_base_limits(area, 50, 0xFFFFFFFFu, 0x10007u);
    set_base_limits(area, 0xFFFFFFFFu, 3, 0xFFFFFFFFu);
    EXPECT_EQ(50u, data_of(area)->header.message_limit);
    EXPECT_EQ(3u, data_of(area)->header.protected_count);
    EXPECT_EQ(7, data_of(area)->header.age_limit_days);
    set_base_limits(nullptr, 1, 1, 1); // refused quietly
    area->operations->close_area(area);
    ViewHeader h = read_base(base).header;
    EXPECT_EQ(50u, h.message_limit);
    EXPECT_EQ(3u, h.protected_count);
    EXPECT_EQ(7, h.age_limit_days);
    EXPECT_EQ("", check_base(base));
}

// The merge: B is the header as this process last saw it, T the file's
// header now, M this process's memory.
TEST_F(BaseArea, HeaderMergeCountsAsDifferencesOtherFieldsLastWriterWins) {
    using namespace base_layout;
    // Ties a field's place in the file to its place in memory, so that one loop can set B, T and M
    // for any of them.
    struct Field {
        const char *name;
        std::size_t offset;
        std::uint32_t *(*memory)(AreaHandle *);
    };
    const Field count{"message_count", kMessageCount, [](AreaHandle *a) { return &a->msg_count; }};
    const Field highest{"highest_number", kHighestNumber, [](AreaHandle *a) { return &a->highest_msg; }};
    const Field data_end{"data_end", kDataEnd, [](AreaHandle *a) { return &data_of(a)->header.data_end; }};
    const Field free_head{"free_chain_head", kFreeHead, [](AreaHandle *a) { return &data_of(a)->header.free_chain_head; }};
    const Field next_uid{"next_uid", kNextUid, [](AreaHandle *a) { return &data_of(a)->header.next_uid; }};
    const Field high_water{"high_water_uid", kHighWaterUid, [](AreaHandle *a) { return &a->high_water; }};
    // Counts merge as T + (M - B): 13 + (8 - 10) = 11, and 1 + (0 - 2) wraps to 0xFFFFFFFF. The
    // other fields take M where it differs from B, else T.
    struct Case {
        Field field;
        std::uint32_t base, file, memory, merged;
    } cases[] = {
        {count, 10, 13, 8, 11},   // another process added 3, this one killed 2
        {highest, 10, 13, 8, 11},
        {count, 2, 1, 0, 0xFFFFFFFFu}, // wrapping 32-bit differences
        {count, 5, 5, 7, 7},
        {data_end, 256, 256, 900, 900},  // changed here only
        {free_head, 0, 700, 0, 700},     // changed there only
        {next_uid, 5, 8, 6, 6},          // changed on both sides: this process wins
        {high_water, 4, 9, 4, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.name);
        // Files long enough to hold 20 messages: counts beyond what they
        // can hold show as that bound.
        std::string header = BaseFixture(base).data() + std::string(20 * 266, '\0');
        // The order makes the three copies: B is in the file when the area is opened, T replaces
        // it behind the open handle as another process would, and M is then set in memory.
        put_u32_at(header, c.field.offset, c.base);
        write_file(base + ".fbd", header);
        write_file(base + ".fbi", std::string(20 * 12, '\0'));
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        put_u32_at(header, c.field.offset, c.file);
        write_file(base + ".fbd", header);
        *c.field.memory(area) = c.memory;

        EXPECT_EQ(0, update_base_header(area, 0));
        EXPECT_EQ(c.merged, u32_at(read_file(base + ".fbd"), c.field.offset));
        const bool is_count = c.field.offset == kMessageCount || c.field.offset == kHighestNumber;
        // The file gets the merged count as it is, while memory shows at most the 20 messages the
        // files have room for.
        EXPECT_EQ(is_count ? std::min(c.merged, 20u) : c.merged, *c.field.memory(area));
        // The result is the new base: merging again changes nothing.
        EXPECT_EQ(0, update_base_header(area, 0));
        // The capped count must be the new B as well as M. With B left at 0xFFFFFFFF and M at 20,
        // this merge would add the difference and write 20.
        EXPECT_EQ(c.merged, u32_at(read_file(base + ".fbd"), c.field.offset));
        area->operations->close_area(area);
    }
}

TEST_F(BaseArea, HeaderMergeOfTheBaseNameIgnoresTheCaseOfLetters) {
    struct Case {
        const char *stored, *opened_as, *file_now, *merged;
    } cases[] = {
        {"x/NET", "x/net", "x/other", "x/other"}, // same name here apart from case: the file's
        {"x/net", "x/mail", "x/other", "x/mail"}, // a different name here wins
    };
    for (const Case &c : cases) {
        std::string header = BaseFixture(c.stored).data();
        write_file(base + ".fbd", header);
        write_file(base + ".fbi", "");
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        // Set after the open, so that whatever name the open itself put in memory plays no part in
        // the case.
        std::snprintf(data_of(area)->header.base_name, 80, "%s", c.opened_as);
        write_file(base + ".fbd", BaseFixture(c.file_now).data());
        EXPECT_EQ(0, update_base_header(area, 0));
        // Compared with case, which tells the file's name from a mere respelling of the one in
        // memory.
        EXPECT_EQ(c.merged, read_base(base).header.base_name) << c.opened_as;
        area->operations->close_area(area);
    }
}

TEST_F(BaseArea, HeaderMergeAppliesTheLimitRuleAndDefersWhileLocked) {
    write_file(base + ".fbd", BaseFixture(base).data());
    write_file(base + ".fbi", "");
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    // From here the file changes under the lock, standing for a header that the merge at unlock
    // has to take in.
    std::string header = read_file(base + ".fbd");
    put_u32_at(header, base_layout::kMessageLimit, 10);
    put_u32_at(header, base_layout::kProtectedCount, 9);
    write_file(base + ".fbd", header);
    area->msg_count = 4;
    // Success here means just that the merge is put off; the next check shows that nothing was
    // written yet.
    EXPECT_EQ(0, update_base_header(area, 0)); // deferred
    EXPECT_EQ(header, read_file(base + ".fbd"));
    // Unlocking does the merge. The count becomes 0 + (4 - 0) = 4. The limits are unchanged in
    // memory, so the file's 10 and 9 are taken, and the rule then drops both, as they leave one
    // unprotected place.
    EXPECT_EQ(0, area->operations->unlock_area(area));
    ViewHeader h = read_base(base).header;
    EXPECT_EQ(4u, h.message_count);
    EXPECT_EQ(0u, h.message_limit);
    EXPECT_EQ(0u, h.protected_count);
    area->operations->close_area(area);
}

// The indexed base sets lib_error only on failure: every operation that
// succeeds, locked and not, leaves an earlier failure's code in place.
TEST_F(BaseArea, SuccessfulOperationsLeaveLibErrorAsItWas) {
    BaseFixture fixture(base);
    fixture.add_messages(5);
    fixture.write(base);
    constexpr std::uint16_t kEarlier = LIB_STILL_OPEN;
    // Planted before the open, so that the open is held to the rule too.
    lib_error = kEarlier;
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    const AreaOperations *ops = area->operations;
    // The operation runs while the arguments are evaluated, so lib_error already shows its effect
    // in the body. Restoring the code afterwards keeps one offender from failing the steps after
    // it.
    auto step = [&](const char *name, bool ok) {
        EXPECT_TRUE(ok) << name;
        EXPECT_EQ(kEarlier, lib_error) << name;
        lib_error = kEarlier;
    };
    NewMessage m;
    // Both passes use the same area. Each adds one message and kills two, so five become four,
    // number 4 still exists for the locked pass, and three remain at the end.
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "not locked");
        if (locked) step("lock_area", ops->lock_area(area) == 0);
        const std::uint32_t uid = ops->number_to_uid(area, 2);
        step("number_to_uid", uid != 0);
        // The id belongs to an existing message, so all three kinds of look-up must give its own
        // number.
        for (std::uint16_t kind : {LOOKUP_EXACT, LOOKUP_NEXT, LOOKUP_PREVIOUS})
            step("uid_to_number", ops->uid_to_number(area, uid, kind) == 2);
        step("set_high_water", ops->set_high_water(area, 2) == 0);
        step("get_high_water", ops->get_high_water(area) == 2);
        // The relative numbers depend on the area's current message, so a plain number is opened
        // first.
        for (std::uint32_t number : {2u, NUM_NEXT, NUM_CURRENT, NUM_PREVIOUS, 4u}) {
            MessageHandle *msg = ops->open_msg(area, MODE_READ, number);
            step("open_msg", msg != nullptr);
            // The failure is already recorded; going on would hand a null message to the calls
            // below.
            if (msg == nullptr) continue;
            MessageHeader header;
            char text[100], control[10];
            // A text length of 0 asks for the header and control data alone. A return of 0 is a
            // success here, as 0xFFFFFFFF marks failure.
            step("read_msg", ops->read_msg(msg, &header, 0, 0, text, sizeof control, control) != 0xFFFFFFFFu);
            step("set_position", ops->set_position(msg, 3) == 0);
            step("get_position", ops->get_position(msg) == 3);
            step("close_msg", ops->close_msg(msg) == 0);
        }
        step("write_msg new", write_message(area, m) == 0);
        step("write_msg replacing", write_message(area, m, 2) == 0);
        MessageHandle *msg = ops->open_msg(area, MODE_WRITE, 3);
        const MessageHeader header = make_header("In", "Place", "Rewritten");
        // The null test comes first, so a failed open is reported as a failed step and not passed
        // to write_msg.
        step("write_msg in place", msg != nullptr && ops->write_msg(msg, 0, &header, "abc", 3, 0, 0, nullptr) == 0);
        if (msg != nullptr) step("close_msg", ops->close_msg(msg) == 0);
        step("kill_msg current", ops->kill_msg(area, area->current_msg) == 0);
        step("kill_msg first", ops->kill_msg(area, 1) == 0);
        if (locked) step("unlock_area", ops->unlock_area(area) == 0);
    }
    step("close_area", ops->close_area(area) == 0);
    EXPECT_EQ("", check_base(base));
}

// A reader whose header differs from the file's only by what the open made
// of it (its name, a limit that does not apply dropped) closes at once while
// another process holds the lock, writing nothing; a change of the caller's
// still waits for the lock, and is reported when it is not had.
TEST_F(BaseArea, CloseUnderAForeignLockWaitsOnlyForTheCallersChanges) {
    struct Case {
        const char *what;
        bool caller_changes;
        int closed;
    } cases[] = {{"only what the open normalised", false, 0}, {"a limit the caller set", true, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The stored name differs from the path opened, and 3 - 2 leaves one unprotected place.
        // Memory therefore differs from the file after the open in both cases, before the caller
        // does anything.
        BaseFixture fixture("another name");
        fixture.add_messages(2);
        fixture.message_limit = 3; // leaves fewer than two unprotected places: dropped
        fixture.protected_count = 2;
        fixture.write(base);
        const std::string stored = read_file(base + ".fbd");
        // One pipe for each direction: the child reports whether it has the lock, and the parent
        // tells it when to let go.
        int to_parent[2], to_child[2];
        ASSERT_EQ(0, pipe(to_parent));
        ASSERT_EQ(0, pipe(to_child));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The region lock alone, as a writer holds it, without a change.
            const int fd = ::open((base + ".fbd").c_str(), O_RDWR);
            // Zeroed, so the lock starts at offset 0 and, with a length of 1, covers the first
            // byte. An open file description lock also requires l_pid to be 0.
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            // F_OFD_SETLK does not wait: a lock that cannot be had is reported as 'n' at once.
            char b = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
            // The read blocks while the lock is held. _exit then ends the child without running
            // the test framework's code a second time, and the lock goes with its descriptor.
            if (write(to_parent[1], &b, 1) != 1 || read(to_child[0], &b, 1) != 1) _exit(2);
            _exit(0);
        }
        char b = 0;
        // Waits for the child's answer, so the area is not opened before the lock is in place.
        ASSERT_EQ(1, read(to_parent[0], &b, 1));
        ASSERT_EQ('y', b);
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        EXPECT_EQ(0u, data_of(area)->header.message_limit);
        if (c.caller_changes) data_of(area)->header.age_limit_days = 9;
        // The area is not closed again after -1: the count in TearDown requires this close to have
        // freed it, unlike a close refused for an open message.
        EXPECT_EQ(c.closed, area->operations->close_area(area));
        // Compared while the child still holds the lock, so neither case may have written past it.
        EXPECT_EQ(stored, read_file(base + ".fbd"));
        ASSERT_EQ(1, write(to_child[1], "x", 1));
        int status = 0;
        // The child has to be gone before the next case, which writes a new base under the same
        // name.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
    }
}
