// The contract of tessaly/maintenance.h beyond what the operations find and
// change: every callback may be absent, a kind without an operation says so,
// and the reason for a refusal is cut to the room given.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "maint_support.h"
#include "support/temp_dir.h"
#include "tessaly/maintenance.h"

using testing_support::TempDir;

TEST(MaintInterface, CallbacksMayBeAbsentAndKindsSayWhatTheyLack) {
    TempDir dir;
    maint_test::Sample s;
    const std::string base = dir.file("net");
    s.fixture.write(base);
    // Value-initialized, so every callback pointer in it is null. The loop tries this struct as
    // well as no struct at all, two separate ways of leaving callbacks out.
    const MaintCallbacks none{};
    for (const MaintCallbacks *callbacks : {static_cast<const MaintCallbacks *>(nullptr), &none}) {
        EXPECT_EQ(MAINT_DONE, maint_check_area(base.c_str(), AREA_INDEXED, callbacks));
        EXPECT_EQ(MAINT_DONE, maint_repair_area(base.c_str(), AREA_INDEXED, 0, callbacks));
        // The second round works on the base the first one has packed, so repair and pack must
        // also report MAINT_DONE where nothing is left to do.
        EXPECT_EQ(MAINT_DONE, maint_pack_area(base.c_str(), AREA_INDEXED, callbacks));
    }
    EXPECT_EQ(MAINT_DONE, maint_check_area(dir.path().c_str(), AREA_DIRECTORY, nullptr));
    // Even MAINT_FORCE does not turn a missing operation into a failure or a silent success.
    EXPECT_EQ(MAINT_UNSUPPORTED, maint_repair_area(dir.path().c_str(), AREA_DIRECTORY, MAINT_FORCE, nullptr));
    EXPECT_EQ(MAINT_UNSUPPORTED, maint_pack_area(dir.path().c_str(), AREA_DIRECTORY, nullptr));
    EXPECT_EQ(MAINT_FAILED, maint_check_area(nullptr, AREA_INDEXED, nullptr));
    EXPECT_EQ(MAINT_FAILED, maint_repair_area(nullptr, AREA_INDEXED, 0, nullptr));
    EXPECT_EQ(MAINT_FAILED, maint_pack_area(nullptr, AREA_INDEXED, nullptr));
    // The failure's reason reaches the line callback alone.
    std::vector<std::string> lines;
    MaintCallbacks told{};
    // A lambda without captures converts to the plain function pointer the struct needs, so the
    // vector has to arrive through context.
    told.line = [](void *context, const char *line) { static_cast<std::vector<std::string> *>(context)->push_back(line); };
    told.context = &lines;
    EXPECT_EQ(MAINT_FAILED, maint_check_area(dir.file("none").c_str(), AREA_INDEXED, &told));
    // Comparing whole vectors also proves that the callback was called exactly once.
    EXPECT_EQ(std::vector<std::string>{"cannot open " + dir.file("none") + ".fbd: No such file or directory"}, lines);
}

TEST(MaintInterface, TheReasonForARefusalIsCutToTheRoomGiven) {
    TempDir dir;
    const std::string missing = dir.file("none");
    const std::string whole = "cannot open " + missing + ".fbd: No such file or directory";
    char reason[512];
    // Filling the buffer with x exposes a missing terminator: the comparison would run on into the
    // filler.
    std::memset(reason, 'x', sizeof reason);
    ASSERT_EQ(1, maint_area_refusal(missing.c_str(), AREA_INDEXED, MAINT_READ, reason, sizeof reason));
    EXPECT_EQ(whole, reason);
    std::memset(reason, 'x', sizeof reason);
    // A size of 8 leaves room for seven characters and the terminating null, so the reason becomes
    // "cannot " with its trailing space.
    ASSERT_EQ(1, maint_area_refusal(missing.c_str(), AREA_INDEXED, MAINT_WRITE, reason, 8));
    EXPECT_EQ(whole.substr(0, 7), reason);
    // Without a buffer the answer itself must still be 1.
    EXPECT_EQ(1, maint_area_refusal(missing.c_str(), AREA_INDEXED, MAINT_READ, nullptr, 0));
    EXPECT_EQ(0, maint_area_refusal(dir.path().c_str(), AREA_DIRECTORY, MAINT_WRITE, reason, sizeof reason));
    // The buffer still holds the cut reason from before, so an empty string shows that the call
    // clears it when nothing is refused.
    EXPECT_STREQ("", reason);
}
