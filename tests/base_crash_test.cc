// Crashes of a process changing an indexed base, at every moment: a child
// runs a locked batch of writes, an unlocked writer, a locked purge or an
// unlocked purge and is ended before its k-th file change (the platform's
// crash fault), for every k the scenario makes; on a larger scenario it is
// killed with SIGKILL after a random delay. The parent then opens the base
// as the next user would, which mends it, and checks it: the invariant
// checker finds nothing, every message whose write returned 0 is there
// once with its text, every message whose kill returned 0 is gone, nothing
// else is gone and nothing unknown is there. The one change in flight may
// have happened or not.
//
// The sweeps run in CI. Longer random runs:
//   TESSALY_CRASH_RUNS=500 ./base_crash_test --gtest_filter='*Random*'
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/journal_bytes.h"
#include "support/temp_dir.h"
#include "tessaly/text.h"

using namespace testing_support;
namespace pf = tessaly::platform;

namespace {

// Message k's text: its name, so the audit knows it.
// "s" and the number, built without "..." + string, on which gcc 12's
// -Wrestrict misfires at -O3.
std::string subject_of(int k) {
    std::string s(1, 's');
    s += std::to_string(k);
    return s;
}
std::string text_of(int k) { return "message " + std::to_string(k) + (k % 2 == 0 ? " DOOMED" : "") + "\r"; }
// What a replacement writes over message k: longer, so that it moves.
std::string replaced_text_of(int k) { return "message " + std::to_string(k) + " replaced by a longer text\r"; }
bool doomed(const std::string &text) { return text.find("DOOMED") != std::string::npos; }

enum class Run { kLockedBatch, kUnlockedWrites, kLockedPurge, kUnlockedPurge, kLockedReplacements };

struct Scenario {
    const char *name;
    Run run;
    int existing; // messages in the base before the child starts
    int writes;   // messages the child writes
    bool durable = false;
};

// The child: reports every change that returned 0 on the pipe ("w k" for a
// write, "k k" for a kill, "r k" for a replacement), with the system's
// write, which no fault counts.
[[noreturn]] void child(const std::string &path, const Scenario &s, int report, long crash_at) {
    auto say = [report](const std::string &line) {
        const std::string l = line + "\n";
        if (::write(report, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
    };
    start_default_library();
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) _exit(2);
    const AreaOperations *ops = area->operations;
    if (s.durable && set_base_durability(area, 1) != 0) _exit(2);
    if (crash_at > 0) pf::inject_fault(pf::FaultKind::kCrash, crash_at, false);
    const bool locked = s.run != Run::kUnlockedWrites && s.run != Run::kUnlockedPurge;
    if (locked && ops->lock_area(area) != 0) _exit(2);
    if (s.run == Run::kLockedBatch || s.run == Run::kUnlockedWrites) {
        for (int k = s.existing + 1; k <= s.existing + s.writes; ++k) {
            NewMessage m;
            m.subject = subject_of(k);
            m.text = text_of(k);
            if (write_message(area, m) == 0) say("w " + std::to_string(k));
        }
    } else if (s.run == Run::kLockedReplacements) {
        for (int k = 1; k <= s.existing; ++k) {
            NewMessage m;
            m.subject = subject_of(k);
            m.text = replaced_text_of(k);
            if (write_message(area, m, static_cast<std::uint32_t>(k)) == 0) say("r " + std::to_string(k));
        }
    } else {
        for (std::uint32_t n = 1; n <= area->highest_msg;) {
            const ReadBack r = read_message(area, n);
            if (!r.ok || !doomed(r.text)) {
                ++n;
                continue;
            }
            if (ops->kill_msg(area, n) == 0) {
                say("k " + std::to_string(std::atoi(r.text.c_str() + 8)));
            } else {
                ++n;
            }
        }
    }
    if (locked && ops->unlock_area(area) != 0) _exit(2);
    if (ops->close_area(area) != 0) _exit(2);
    _exit(0);
}

struct Outcome {
    bool crashed = false;
    std::set<int> written, killed, replaced;
};

void read_reports(int fd, Outcome *o) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        (line[0] == 'w' ? o->written : line[0] == 'r' ? o->replaced : o->killed).insert(std::atoi(line.c_str() + 2));
    }
}

// Runs the child; crash_at 0: no crash fault, delay_us > 0: SIGKILL then.
Outcome run_child(const std::string &path, const Scenario &s, long crash_at, long delay_us) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(path, s, fds[1], crash_at);
    }
    ::close(fds[1]);
    if (delay_us > 0) {
        usleep(static_cast<useconds_t>(delay_us));
        kill(pid, SIGKILL);
    }
    Outcome o;
    read_reports(fds[0], &o);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.crashed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == pf::kCrashExitStatus);
    if (!o.crashed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) o.crashed = true, o.written.insert(-1);
    return o;
}

void make_base(const std::string &path, int existing) {
    BaseFixture fx(path);
    for (int k = 1; k <= existing; ++k) {
        FixtureMessage m;
        m.subject = subject_of(k);
        m.text = text_of(k);
        fx.add_message(m);
    }
    fx.write(path);
}

// "" when the base, opened afresh, holds what the outcome says it must.
std::string audit(const std::string &path, const Scenario &s, const Outcome &o) {
    if (o.written.count(-1)) return "the child failed without a crash";
    start_default_library();
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) return "the base does not open";
    area->operations->close_area(area);
    if (std::string c = check_base(path); !c.empty()) return "inconsistent: " + c;
    const BaseView v = read_base(path);
    std::map<int, int> present;
    int in_flight = 0; // changes that happened without being reported
    for (std::uint32_t n = 0; n < v.header.message_count; ++n) {
        const std::string text = v.text_of(v.entries[n].frame_offset);
        const int k = std::atoi(text.c_str() + 8);
        const bool replaced = text == replaced_text_of(k);
        if (text != text_of(k) && !replaced) return "message " + std::to_string(n + 1) + " has a foreign text";
        if (o.replaced.count(k) != 0 && !replaced) return "replaced message " + std::to_string(k) + " is back as it was";
        if (o.replaced.count(k) == 0 && replaced) ++in_flight; // a replacement in flight
        ++present[k];
    }
    const bool purge = s.run == Run::kLockedPurge || s.run == Run::kUnlockedPurge;
    for (int k = 1; k <= s.existing + s.writes; ++k) {
        const int times = present.count(k) ? present[k] : 0;
        if (times > 1) return "message " + std::to_string(k) + " is there twice";
        const bool should = k <= s.existing ? !o.killed.count(k) : o.written.count(k) != 0;
        if (should && times == 0) {
            if (!purge || !doomed(text_of(k))) return "lost message " + std::to_string(k);
            ++in_flight; // a kill in flight
        }
        if (!should && times == 1) {
            if (k <= s.existing) return "killed message " + std::to_string(k) + " is back";
            ++in_flight; // a write in flight
        }
    }
    for (const auto &[k, times] : present)
        if (k < 1 || k > s.existing + s.writes) return "unknown message " + std::to_string(k);
    if (in_flight > 1) return std::to_string(in_flight) + " changes in flight";
    if (!o.crashed && in_flight != 0) return "a change the child did not report";
    return {};
}

const Scenario kSweeps[] = {
    {"locked batch of writes", Run::kLockedBatch, 3, 8},
    {"unlocked writes", Run::kUnlockedWrites, 3, 6},
    {"locked purge", Run::kLockedPurge, 12, 0},
    {"unlocked purge", Run::kUnlockedPurge, 12, 0},
};

TEST(BaseCrash, EndedBeforeEveryFileChange) {
    TempDir dir;
    const std::string path = dir.file("base");
    for (const Scenario &s : kSweeps) {
        long k = 1;
        for (;; ++k) {
            SCOPED_TRACE(std::string(s.name) + ", ended before file change " + std::to_string(k));
            make_base(path, s.existing);
            const Outcome o = run_child(path, s, k, 0);
            ASSERT_EQ("", audit(path, s, o));
            if (!o.crashed) break;
        }
        std::printf("%s: %ld crash points, all recovered\n", s.name, k - 1);
        EXPECT_GT(k, 5) << s.name;
    }
}

// A crash while recovering is recovered from too: the sweep's crash points
// again, each followed by a recovery that is itself ended at every change.
TEST(BaseCrash, RecoveryEndedPartWay) {
    TempDir dir;
    const std::string path = dir.file("base");
    const Scenario &s = kSweeps[0];
    for (long k = 1; k < 40; k += 3) {
        make_base(path, s.existing);
        const Outcome o = run_child(path, s, k, 0);
        if (!o.crashed) break;
        for (long r = 1; r < 6; ++r) {
            const pid_t pid = fork();
            if (pid == 0) {
                start_default_library();
                pf::inject_fault(pf::FaultKind::kCrash, r, false);
                AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
                _exit(area != nullptr ? 0 : 2);
            }
            int status = 0;
            waitpid(pid, &status, 0);
        }
        SCOPED_TRACE("crash point " + std::to_string(k));
        ASSERT_EQ("", audit(path, s, o));
    }
}

// A kill followed by a restart of the system (the journal then from another
// boot, or from one whose id could not be read) loses nothing a kill alone
// would not: every step whose bytes are in the files is kept, whichever
// kind of change wrote them.
TEST(BaseCrash, ARestartAfterAKillLosesNothing) {
    TempDir dir;
    const std::string path = dir.file("base");
    const Scenario scenarios[] = {
        kSweeps[0], kSweeps[1], kSweeps[2], kSweeps[3],
        {"locked replacements", Run::kLockedReplacements, 6, 0},
        {"durable locked batch", Run::kLockedBatch, 6, 6, true},
        {"durable locked purge", Run::kLockedPurge, 12, 0, true},
    };
    for (const Scenario &s : scenarios) {
        long k = 1;
        for (;; ++k) {
            SCOPED_TRACE(std::string(s.name) + ", ended before file change " + std::to_string(k) + ", then restarted");
            make_base(path, s.existing);
            const Outcome o = run_child(path, s, k, 0);
            if (!o.crashed) break;
            std::string journal = read_file(path + ".fbj");
            if (k % 2 == 0)
                journal_from_another_boot(journal);
            else
                journal_without_boot(journal);
            write_file(path + ".fbj", journal);
            ASSERT_EQ("", audit(path, s, o));
        }
        std::printf("%s: %ld crash points, each restarted without a loss\n", s.name, k - 1);
    }
}

// A power loss in the middle of a durable locked batch that the disk kept
// none of the new frames of: recovery after the restart finds the first
// step's bytes missing and undoes the batch from there, leaving the base as
// it was before it, consistent.
TEST(BaseCrash, APowerLossThatLostTheNewFramesUndoesTheBatch) {
    TempDir dir;
    const std::string path = dir.file("base");
    const Scenario s{"durable locked batch", Run::kLockedBatch, 6, 6, true};
    long k = 1;
    for (;; ++k) {
        SCOPED_TRACE("power lost before file change " + std::to_string(k));
        make_base(path, s.existing);
        const std::string data = read_file(path + ".fbd");
        const Outcome o = run_child(path, s, k, 0);
        if (!o.crashed) break;
        std::string journal = read_file(path + ".fbj");
        journal_from_another_boot(journal);
        write_file(path + ".fbj", journal);
        const std::string now = read_file(path + ".fbd");
        write_file(path + ".fbd", now.substr(0, data.size()));
        Outcome none;
        none.crashed = true;
        ASSERT_EQ("", audit(path, s, none));
    }
    std::printf("%s: %ld power-loss points, each back to the base before the batch\n", s.name, k - 1);
}

TEST(BaseCrash, RandomKills) {
    TempDir dir;
    const std::string path = dir.file("base");
    const long runs = std::getenv("TESSALY_CRASH_RUNS") ? std::atol(std::getenv("TESSALY_CRASH_RUNS")) : 24;
    const Scenario big[] = {
        {"locked batch of 300 writes", Run::kLockedBatch, 50, 300},
        {"300 unlocked writes", Run::kUnlockedWrites, 50, 300},
        {"locked purge of 400", Run::kLockedPurge, 400, 0},
        {"unlocked purge of 400", Run::kUnlockedPurge, 400, 0},
    };
    std::mt19937 rng(7);
    long crashed = 0, after_changes = 0;
    for (long i = 0; i < runs; ++i) {
        const Scenario &s = big[i % 4];
        make_base(path, s.existing);
        const long delay = 200 + static_cast<long>(rng() % 20000);
        SCOPED_TRACE(std::string(s.name) + ", killed after " + std::to_string(delay) + " us");
        const Outcome o = run_child(path, s, 0, delay);
        crashed += o.crashed ? 1 : 0;
        // Killed once it had changed the base: the kill fell among its changes.
        after_changes += o.crashed && !(o.written.empty() && o.killed.empty()) ? 1 : 0;
        ASSERT_EQ("", audit(path, s, o));
    }
    std::printf("random kills: %ld runs, %ld killed before their end, %ld of them among their changes, all recovered\n",
                runs, crashed, after_changes);
    // About half the runs end that way; a sixth is far from chance, and fewer
    // means the kills no longer reach the changes they are meant to test.
    EXPECT_GE(after_changes, runs / 6) << "too few kills fell among the changes";
}

} // namespace
