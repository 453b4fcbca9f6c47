// Faults the fuzz targets (tests/fuzz) found, each kept as a row: the bytes
// of the area, built from the fixtures and then damaged as the fuzzer
// damaged them, and the soundness that must hold after the purge or the
// write (the same judge the fuzz target applies).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prog/vesprill/purge.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_soundness.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.h"

using namespace testing_support;
using namespace testing_support::base_layout;

namespace {

// A base of three messages (the second one's To name matches the purge's
// patterns) and a free frame, as offsets into its data file.
struct Frames {
    std::uint32_t first, victim, third, free;
};

struct Damaged {
    std::string data, index;
    Frames frames;
};

Damaged three_messages() {
    BaseFixture base("Findings");
    FixtureMessage m;
    Frames f{};
    f.first = base.add_message(m);
    m.to = "Victim";
    f.victim = base.add_message(m);
    m.to = "Reader";
    f.third = base.add_message(m);
    f.free = base.add_free(300);
    return {base.data(), base.index(), f};
}

struct PurgeRow {
    const char *what;
    std::function<void(Damaged &)> damage;
};

class FuzzFindings : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }
    void TearDown() override { close_api(); }

    // Opens the base, runs the purge program's walk (locked or not) and
    // closes it; returns the files before and after.
    std::pair<BaseView, BaseView> purge(const Damaged &d, bool lock) {
        const std::string path = dir.file("base");
        write_file(path + ".fbd", d.data);
        write_file(path + ".fbi", d.index);
        const BaseView before = read_base(path);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        EXPECT_NE(nullptr, area);
        if (area != nullptr) {
            if (lock) area->operations->lock_area(area);
            testing::internal::CaptureStdout();
            scan_messages(&soundness_patterns(), area);
            testing::internal::GetCapturedStdout();
            area->operations->close_area(area);
        }
        return {before, read_base(path)};
    }

    TempDir dir;
};

// A kill that cannot finish must change nothing: found as messages cut off
// the message chain while their index entries still named them.
TEST_F(FuzzFindings, AKillThatCannotFinishChangesNothing) {
    const PurgeRow rows[] = {
        {"the killed message's next frame holds no frame",
         [](Damaged &d) { put_u32_at(d.data, d.frames.third, 0x74747474u); }},
        {"the free chain's tail lies past the end of the data file",
         [](Damaged &d) { put_u32_at(d.data, kFreeTail, static_cast<std::uint32_t>(d.data.size()) + 64); }},
        {"the free chain's tail names a message",
         [](Damaged &d) { put_u32_at(d.data, kFreeTail, d.frames.first); }},
    };
    for (const PurgeRow &row : rows) {
        for (bool lock : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (lock ? ", locked" : ", unlocked"));
            Damaged d = three_messages();
            row.damage(d);
            const auto [before, after] = purge(d, lock);
            EXPECT_EQ("", judge_change(before, after, false, 0));
        }
    }
}

} // namespace
