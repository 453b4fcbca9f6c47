// Kills of a locked batch and of a change that moves every message (each
// rewritten with a longer text, as a pack moves them) on a base whose name
// is the longest open_area accepts (79 characters): a child is ended before
// each of its file changes (the platform's crash fault), and the next
// opener, in the same boot or after a restart, finds the journal under its
// full name, every time, and mends the base. Every message whose change
// returned 0 is as that change left it, every other as it was or as the one
// change in flight left it, and no file but the base's three (no journal
// under a cut name) is in the directory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/common/test_hooks.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/crash_child.h"
#include "support/journal_bytes.h"
#include "support/temp_dir.h"

using namespace testing_support;
namespace pf = tessaly::platform;

namespace {

constexpr std::size_t kLongestName = 79;
constexpr int kExisting = 4;

std::string text_of(int k) { return "message " + std::to_string(k) + "\r"; }
std::string moved_text_of(int k) { return "message " + std::to_string(k) + " rewritten longer, so that it moves\r"; }

enum class Change { kBatch, kMoveAll };

// The child: reports each change that returned 0 ("w k" written, "k k"
// killed, "m k" moved).
[[noreturn]] void child(const std::string &path, Change change, int report, long crash_at) {
    auto say = [report](char what, int k) { report_line(report, std::string(1, what) + " " + std::to_string(k)); };
    start_default_library();
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr || area->operations->lock_area(area) != 0) _exit(2);
    pf::inject_fault(pf::FaultKind::kCrash, crash_at, false);
    const AreaOperations *ops = area->operations;
    for (int k = 1; k <= kExisting; ++k) {
        NewMessage m;
        m.subject = "s" + std::to_string(k);
        if (change == Change::kMoveAll) {
            m.text = moved_text_of(k);
            if (write_message(area, m, static_cast<std::uint32_t>(k)) == 0) say('m', k);
        } else {
            m.text = text_of(kExisting + k);
            if (write_message(area, m) == 0) say('w', kExisting + k);
            if (k == 2 && ops->kill_msg(area, 1) == 0) say('k', 1);
        }
    }
    if (ops->unlock_area(area) != 0 || ops->close_area(area) != 0) _exit(2);
    _exit(0);
}

struct Outcome {
    bool crashed = false, failed = false;
    std::set<int> written, killed, moved;
};

Outcome run_child(const std::string &path, Change change, long crash_at) {
    const ChildEnd end = run_reporting_child([&](int report) { child(path, change, report, crash_at); });
    Outcome o{end.crashed, end.failed, {}, {}, {}};
    for (const std::string &line : end.lines) {
        const int k = std::atoi(line.c_str() + 2);
        (line[0] == 'w' ? o.written : line[0] == 'k' ? o.killed : o.moved).insert(k);
    }
    return o;
}

// "" when the base, opened afresh, holds what the outcome says it must.
std::string audit(const std::string &path, const Outcome &o) {
    start_default_library();
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) return "the base does not open";
    std::map<int, std::string> present; // k -> text
    for (std::uint32_t n = 1; n <= area->highest_msg; ++n) {
        const ReadBack r = read_message(area, n);
        if (r.ok && !present.emplace(std::atoi(r.text.c_str() + 8), r.text).second) return "a message twice";
    }
    if (area->operations->close_area(area) != 0) return "close_area failed";
    if (std::string c = check_base(path); !c.empty()) return "inconsistent: " + c;
    int in_flight = 0;
    for (int k = 1; k <= 2 * kExisting; ++k) {
        const auto it = present.find(k);
        const bool should = k <= kExisting ? o.killed.count(k) == 0 : o.written.count(k) != 0;
        if (it == present.end()) {
            if (should) return "lost message " + std::to_string(k);
            continue;
        }
        if (!should) ++in_flight;
        if (it->second == moved_text_of(k)) {
            if (o.moved.count(k) == 0) ++in_flight;
        } else if (it->second != text_of(k) || o.moved.count(k) != 0) {
            return "message " + std::to_string(k) + " is neither as it was nor as its change left it";
        }
    }
    if (present.size() > 2 * kExisting || present.count(0) != 0) return "an unknown message";
    return in_flight > (o.crashed ? 1 : 0) ? std::to_string(in_flight) + " changes in flight" : "";
}

// A directory in the temporary one, named so that dir/base is 79 characters.
std::string longest_name(const TempDir &dir) {
    const std::string start = dir.path() + "/";
    const std::size_t room = kLongestName - start.size() - std::string("/base").size();
    const std::string sub = start + std::string(room, 'd');
    std::filesystem::create_directory(sub);
    return sub + "/base";
}

TEST(PowerLossLongName, EveryKillPointOfTheLongestNameIsRecovered) {
    TempDir dir;
    const std::string path = longest_name(dir);
    ASSERT_EQ(path.size(), kLongestName);
    const std::string directory = path.substr(0, path.rfind('/'));
    const struct {
        const char *name;
        Change change;
    } kChanges[] = {{"locked batch", Change::kBatch}, {"every message moved", Change::kMoveAll}};
    for (const auto &c : kChanges) {
        long k = 1;
        int journals_found = 0;
        for (;; ++k) {
            SCOPED_TRACE(std::string(c.name) + ", ended before file change " + std::to_string(k));
            std::filesystem::remove(path + ".fbj");
            BaseFixture fx(path);
            for (int m = 1; m <= kExisting; ++m) {
                FixtureMessage message;
                message.subject = "s" + std::to_string(m);
                message.text = text_of(m);
                fx.add_message(message);
            }
            fx.write(path);
            const Outcome o = run_child(path, c.change, k);
            ASSERT_FALSE(o.failed);
            for (const auto &entry : std::filesystem::directory_iterator(directory)) {
                const std::string name = entry.path().filename().string();
                ASSERT_TRUE(name == "base.fbd" || name == "base.fbi" || name == "base.fbj") << name;
            }
            const bool journal = path_exists(path + ".fbj") && std::filesystem::file_size(path + ".fbj") != 0;
            if (o.crashed && journal) {
                ++journals_found;
                // Every other point: the opener comes after a restart.
                if (k % 2 == 0) {
                    std::string bytes = read_file(path + ".fbj");
                    journal_from_another_boot(bytes);
                    write_file(path + ".fbj", bytes);
                }
            }
            ASSERT_EQ("", audit(path, o));
            if (!o.crashed) break;
        }
        std::printf("%s: %ld kill points on a %zu-character name, %d with a journal to recover\n", c.name, k - 1,
                    path.size(), journals_found);
        // Every kill after the first file change leaves the journal to find.
        EXPECT_GE(journals_found, k - 2) << c.name;
        EXPECT_GT(k, 5) << c.name;
    }
}

// One character more is refused, never cut: nothing is made under either name.
TEST(PowerLossLongName, ANameOfEightyCharactersIsRefused) {
    TempDir dir;
    const std::string path = longest_name(dir) + "x";
    start_default_library();
    EXPECT_EQ(open_area(path.c_str(), AREA_MODE_CREATE, AREA_INDEXED), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(path.substr(0, path.rfind('/'))));
}

} // namespace
