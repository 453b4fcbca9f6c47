/*
 * Exercises how the library starts and checks its handles: which memory hooks open_api accepts
 * from a LibrarySetup, what setup() then reports, and which handles are refused. Two counting
 * allocators stand in for the library's own, so a test learns from near_calls and far_calls
 * whether an allocation reached its hook. The chosen hooks outlast a test, so the fixture clears
 * the counters before each one and starts the library again after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/runtime.h"

namespace {

int near_calls = 0;
int far_calls = 0;

void *test_near_alloc(std::uint16_t size) {
    ++near_calls;
    return std::malloc(size);
}
void *test_far_alloc(std::uint16_t size) {
    ++far_calls;
    return std::malloc(size);
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { near_calls = far_calls = 0; }
    // Starting again without hooks puts the defaults back; otherwise the next test would still
    // allocate through this one's counting functions.
    void TearDown() override {
        LibrarySetup defaults{};
        open_api(&defaults);
    }

    // Allocates and frees one block of each kind through the library's hooks.
    static void use_both_hooks() {
        tessaly::near_free(tessaly::near_alloc(8));
        tessaly::far_free(tessaly::far_alloc(8));
    }
};

TEST_F(RuntimeTest, VersionZeroIgnoresTheHooks) {
    LibrarySetup s{};
    s.version = 0;
    s.near_alloc = test_near_alloc;
    s.far_alloc = test_far_alloc;
    EXPECT_EQ(0, open_api(&s));
    use_both_hooks();
    EXPECT_EQ(0, near_calls);
    EXPECT_EQ(0, far_calls);
}

// near_alloc stays null here, so the near block must come from the default while the far one still
// reaches its hook: the counts end at 0 and 1.
TEST_F(RuntimeTest, EachHookIsTakenOnItsOwn) {
    LibrarySetup s{};
    s.version = 1;
    s.far_alloc = test_far_alloc;
    open_api(&s);
    use_both_hooks();
    EXPECT_EQ(0, near_calls);
    EXPECT_EQ(1, far_calls);
}

// Blocks are allocated only after the second start, so a near count above 0 would mean that the
// first start's hook had survived.
TEST_F(RuntimeTest, SecondStartResetsToTheDefaults) {
    LibrarySetup with_hooks{};
    with_hooks.version = 1;
    with_hooks.near_alloc = test_near_alloc;
    open_api(&with_hooks);
    LibrarySetup without{};
    without.version = 1;
    open_api(&without);
    use_both_hooks();
    EXPECT_EQ(0, near_calls);
}

TEST_F(RuntimeTest, SetupKeepsTheCallersValuesButNotItsSharingFlag) {
    LibrarySetup s{};
    s.version = 1;
    s.default_zone = 2;
    // The reported flag is 0 or 1, so 0x1234 would show at once if the caller's value were kept.
    s.sharing_present = 0x1234;
    open_api(&s);
    EXPECT_EQ(2, tessaly::setup().default_zone);
    EXPECT_EQ(detect_sharing() != 0 ? 1 : 0, tessaly::setup().sharing_present);
}

TEST_F(RuntimeTest, HooksRefuseSizesAbove16Bits) {
    LibrarySetup s{};
    s.version = 1;
    s.near_alloc = test_near_alloc;
    s.far_alloc = test_far_alloc;
    open_api(&s);
    // A hook takes a 16-bit size, and 0x10000 would be cut to 0 on the way in. The refusal
    // therefore has to come before the call, which the zero counts confirm; 0xFFFF is the largest
    // size that still fits.
    EXPECT_EQ(nullptr, tessaly::near_alloc(0x10000));
    EXPECT_EQ(nullptr, tessaly::far_alloc(0x10000));
    EXPECT_EQ(nullptr, tessaly::near_realloc(nullptr, 0x10000));
    EXPECT_EQ(0, near_calls + far_calls);
    void *max = tessaly::far_alloc(0xFFFF);
    EXPECT_NE(nullptr, max);
    tessaly::far_free(max);
}

TEST_F(RuntimeTest, HandleChecks) {
    AreaHandle area{};
    MessageHandle msg{};
    lib_error = LIB_OK;
    EXPECT_EQ(-1, tessaly::check_area_handle(nullptr));
    EXPECT_EQ(LIB_BAD_HANDLE, lib_error);

    lib_error = LIB_OK;
    EXPECT_EQ(-1, tessaly::check_area_handle(&area)); // id not set
    EXPECT_EQ(LIB_BAD_HANDLE, lib_error);

    area.id = AREA_ID;
    // An error value is put in first, so that a check which cleared lib_error on success would be
    // noticed.
    lib_error = LIB_NOT_FOUND;
    EXPECT_EQ(0, tessaly::check_area_handle(&area));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error); // success leaves lib_error alone

    struct MsgCase {
        AreaHandle *area;
        std::uint32_t id;
        int expected;
    } cases[] = {
        {&area, MESSAGE_ID, 0},
        {&area, AREA_ID, -1},
        {nullptr, MESSAGE_ID, -1},
    };
    for (const MsgCase &c : cases) {
        msg.area = c.area;
        msg.id = c.id;
        lib_error = LIB_OK;
        EXPECT_EQ(c.expected, tessaly::check_msg_handle(&msg));
        EXPECT_EQ(c.expected ? LIB_BAD_HANDLE : LIB_OK, lib_error);
    }
    msg.area = &area;
    msg.id = MESSAGE_ID;
    // The message's own id is still right, so the check can fail only by following msg.area to the
    // area's id.
    area.id = 0; // the area was closed under the message
    EXPECT_EQ(-1, tessaly::check_msg_handle(&msg));
    EXPECT_EQ(-1, tessaly::check_msg_handle(nullptr));
}

TEST_F(RuntimeTest, CloseApiLeavesOpenAreasAlone) {
    AreaHandle area{};
    area.id = AREA_ID;
    EXPECT_EQ(0, close_api());
    EXPECT_EQ(0, tessaly::check_area_handle(&area));
}

} // namespace
