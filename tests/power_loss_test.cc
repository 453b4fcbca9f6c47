// Power loss and kills of an indexed base, state by state, in memory: the
// library runs on the in-memory platform, which records every change of
// the files (writes, length changes, syncs of files and of directory
// entries, names made, renamed and removed). A batch of changes runs once
// under the record; every state a crash could have left of it
// (support/power_loss.h) is then put in place and recovered under another
// boot id, as the next program after a restart would, and checked: the
// base opens and passes the invariant checker, takes a further write, every
// message the library promised is there byte for byte, every message there
// is one that was written, whole, or one that was there before, and no
// journal was set aside.
//
// Promised: after a kill, every change that returned 0; after a power loss
// with durability on, every change outside a locked batch that returned 0
// and every change of a locked batch whose unlock_area returned 0, and in
// any state every change whose recorded file changes all reached the disk
// (the state is then that of a kill after it, plus some later bytes).
//
// The default run visits every state of the families in power_loss.h;
//   TESSALY_POWER_LOSS_RANDOM=50 ./power_loss_test
// adds that many random subsets of the pending changes at every cut;
// TESSALY_POWER_LOSS_VERBOSE=1 prints the record and every failed state,
// TESSALY_POWER_LOSS_SAME_BOOT=1 recovers in the boot that wrote the journal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory/memory_files.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/journal_bytes.h"
#include "support/power_loss.h"

using namespace testing_support;
namespace memory = tessaly::platform::memory;

namespace {

const std::string kBase = "/mem/area/base";
constexpr int kExisting = 3;

std::string subject_of(int k) { return "s" + std::to_string(k); }
// Message 5's text spans several sectors, so that its writes can tear.
std::string text_of(int k) {
    std::string text = "message " + std::to_string(k) + "\r";
    if (k == 5)
        for (int line = 0; line < 40; ++line) text += "a longer line of message five, number " + std::to_string(line) + "\r";
    return text;
}

struct Scenario {
    const char *name;
    bool locked;
    bool durable;
    bool new_journal = false; // the batch makes the journal (none left by the last)
    bool in_pieces = false;   // message 5 written in kPieces calls, each after the first with the append flag
    int killed = 2; // the message killed between the writes (5: the batch's last new one, the chain's tail)
};

constexpr int kPieces = 4;
// The first count pieces of message 5's text.
std::string pieces_of_5(int count) {
    const std::string text = text_of(5);
    return text.substr(0, text.size() * static_cast<std::size_t>(count) / kPieces);
}
// What a reader sees of it then: the text's whole length, zero past them.
std::string read_after_pieces(int count) {
    std::string seen = pieces_of_5(count);
    seen.resize(text_of(5).size(), '\0');
    return seen;
}

// What the run did, by the number of recorded changes made when each call
// returned.
struct Acknowledged {
    std::map<int, std::size_t> writes; // message k: written
    std::map<int, std::size_t> kills;  // message k: killed
    std::map<int, std::size_t> kills_begun; // message k: kill_msg called
    std::size_t unlocked = SIZE_MAX;   // unlock_area returned 0
    std::map<int, std::size_t> pieces; // piece j of message 5 written
};

AreaHandle *open_base() { return open_area(kBase.c_str(), AREA_MODE_EXISTING, AREA_INDEXED); }

// The base with kExisting messages, closed: the image the record starts from.
memory::Image make_base() {
    memory::reset();
    memory::put_directory("/mem");
    memory::put_directory("/mem/area");
    AreaHandle *area = open_area(kBase.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
    EXPECT_NE(area, nullptr);
    for (int k = 1; k <= kExisting; ++k) {
        NewMessage m;
        m.subject = subject_of(k);
        m.text = text_of(k);
        EXPECT_EQ(write_message(area, m), 0);
    }
    EXPECT_EQ(area->operations->close_area(area), 0);
    return memory::image();
}

// The batch: four new messages (5 the long one) and a message (2, or the
// scenario's) killed between them.
Acknowledged run(const Scenario &s) {
    Acknowledged ack;
    AreaHandle *area = open_base();
    EXPECT_NE(area, nullptr);
    if (area == nullptr) return ack;
    const AreaOperations *ops = area->operations;
    if (s.durable) {
        EXPECT_EQ(set_base_durability(area, 1), 0);
    }
    if (s.locked) {
        EXPECT_EQ(ops->lock_area(area), 0);
    }
    auto write = [&](int k) {
        NewMessage m;
        m.subject = subject_of(k);
        m.text = text_of(k);
        if (write_message(area, m) == 0) ack.writes[k] = memory::changes_recorded();
    };
    write(4);
    if (s.in_pieces) {
        MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
        EXPECT_NE(msg, nullptr);
        const MessageHeader h = make_header("Writer", "Reader", subject_of(5));
        const auto total = static_cast<std::uint32_t>(text_of(5).size());
        for (int j = 1; msg != nullptr && j <= kPieces; ++j) {
            const std::string piece = pieces_of_5(j).substr(pieces_of_5(j - 1).size());
            if (ops->write_msg(msg, j > 1, &h, piece.data(), static_cast<std::uint32_t>(piece.size()), total, 0,
                               nullptr) != 0)
                break;
            ack.pieces[j] = memory::changes_recorded();
        }
        if (msg != nullptr && ops->close_msg(msg) == 0 && ack.pieces.size() == kPieces)
            ack.writes[5] = memory::changes_recorded();
    } else {
        write(5);
    }
    ack.kills_begun[s.killed] = memory::changes_recorded();
    if (ops->kill_msg(area, static_cast<std::uint32_t>(s.killed)) == 0) ack.kills[s.killed] = memory::changes_recorded();
    write(6);
    write(7);
    if (s.locked && ops->unlock_area(area) == 0) ack.unlocked = memory::changes_recorded();
    EXPECT_EQ(ops->close_area(area), 0);
    return ack;
}

struct Findings {
    std::size_t states = 0, failed = 0;
    std::string first;
    void fail(const CrashState &state, const std::string &what) {
        if (failed++ == 0) first = state.how + ": " + what;
        if (std::getenv("TESSALY_POWER_LOSS_VERBOSE") != nullptr) std::printf("  %s: %s\n", state.how.c_str(), what.c_str());
    }
};

bool promised(std::size_t at, const Acknowledged &ack, const Scenario &s, const CrashState &state, Crash crash) {
    if (at <= state.whole_prefix) return true;
    if (crash == Crash::kKill || !s.durable) return false;
    return (s.locked ? ack.unlocked : at) <= state.cut;
}

// Recovers the state under another boot and checks it.
void judge(const CrashState &state, const Acknowledged &ack, const Scenario &s, Crash crash, Findings &f) {
    ++f.states;
    // The library asks for its boot once: the journal is made to look
    // written before a restart instead.
    memory::Image image = state.image;
    auto journal = image.names.find(kBase + ".fbj");
    if (journal != image.names.end() && std::getenv("TESSALY_POWER_LOSS_SAME_BOOT") == nullptr)
        journal_torn_in_another_boot(image.files[journal->second].bytes);
    memory::install(image);
    AreaHandle *area = open_base();
    if (area == nullptr) return f.fail(state, "open_area failed after the crash");
    std::map<std::string, std::string> present; // subject -> text
    std::string trouble;
    for (std::uint32_t n = 1; n <= area->highest_msg; ++n) {
        const ReadBack r = read_message(area, n);
        if (!r.ok) continue;
        if (!present.emplace(r.header.subject, r.text).second) trouble = std::string("twice: ") + r.header.subject;
    }
    NewMessage later;
    later.subject = "later";
    if (write_message(area, later) != 0) trouble = "a write after the recovery failed, lib_error " + std::to_string(lib_error);
    if (area->operations->close_area(area) != 0) trouble = "close_area failed";
    for (const auto &[path, inode] : memory::image().names)
        if (path.find(".fbj.") != std::string::npos) trouble += "; journal set aside: " + path;
    if (!trouble.empty()) return f.fail(state, trouble);
    present.erase("later");

    std::string data, index;
    memory::file_bytes(kBase + ".fbd", &data);
    memory::file_bytes(kBase + ".fbi", &index);
    const std::string broken = check_base(view_of(data, index));
    if (!broken.empty()) return f.fail(state, "damaged: " + broken);

    for (const auto &[subject, text] : present) {
        const int k = subject.size() > 1 ? std::atoi(subject.c_str() + 1) : 0;
        if (k < 1 || k > 7 || subject != subject_of(k)) return f.fail(state, "unknown message " + subject);
        if (text == text_of(k)) continue;
        // A message in pieces: as the calls before the one in flight left it,
        // and at least as far as the promised ones.
        int whole = 0;
        for (int j = 1; j <= kPieces; ++j)
            if (s.in_pieces && k == 5 && text == read_after_pieces(j)) whole = j;
        if (whole == 0) return f.fail(state, subject + " changed: " + text.substr(0, 40));
        for (const auto &[j, at] : ack.pieces)
            if (j > whole && promised(at, ack, s, state, crash)) return f.fail(state, "s5 lost a piece that returned 0");
    }
    for (int k = 1; k <= 7; ++k) {
        const bool there = present.count(subject_of(k)) != 0;
        const std::map<int, std::size_t> &calls = k == 5 && s.in_pieces ? ack.pieces : ack.writes;
        const int first = k == 5 && s.in_pieces ? 1 : k;
        const bool written =
            k <= kExisting || (calls.count(first) != 0 && promised(calls.at(first), ack, s, state, crash));
        const bool killed = ack.kills.count(k) != 0 && promised(ack.kills.at(k), ack, s, state, crash);
        const bool may_be_killed = ack.kills_begun.count(k) != 0 && ack.kills_begun.at(k) < state.cut;
        if (written && !may_be_killed && !there) return f.fail(state, subject_of(k) + " lost");
        if (killed && there) return f.fail(state, subject_of(k) + " back after its kill");
    }
}

Findings sweep(const Scenario &s, Crash crash) {
    start_default_library();
    memory::Image before = make_base();
    if (s.new_journal) {
        before.names.erase(kBase + ".fbj");
        memory::install(before);
    }
    memory::start_recording();
    const Acknowledged ack = run(s);
    const std::vector<memory::Change> changes = memory::stop_recording();
    EXPECT_EQ(ack.writes.size(), 4u);
    if (s.in_pieces) {
        EXPECT_EQ(ack.pieces.size(), static_cast<std::size_t>(kPieces));
    }
    EXPECT_EQ(ack.kills.size(), 1u);
    if (std::getenv("TESSALY_POWER_LOSS_VERBOSE") != nullptr)
        for (std::size_t i = 0; i < changes.size(); ++i)
            std::printf("  %zu: kind %d file %llu %s%s%s at %llu, %zu bytes\n", i, static_cast<int>(changes[i].kind),
                        static_cast<unsigned long long>(changes[i].inode), changes[i].path.c_str(),
                        changes[i].to.empty() ? "" : " -> ", changes[i].to.c_str(),
                        static_cast<unsigned long long>(changes[i].offset), changes[i].bytes.size());
    if (std::getenv("TESSALY_POWER_LOSS_VERBOSE") != nullptr) {
        for (const auto &[k, at] : ack.writes) std::printf("  write %d returned after %zu\n", k, at);
        for (const auto &[j, at] : ack.pieces) std::printf("  piece %d returned after %zu\n", j, at);
    }
    const char *random = std::getenv("TESSALY_POWER_LOSS_RANDOM");
    Findings f;
    const std::size_t visited = for_each_crash_state(
        before, changes, crash, random != nullptr ? std::atoi(random) : 0,
        [&](const CrashState &state) { judge(state, ack, s, crash, f); });
    EXPECT_EQ(visited, f.states);
    std::printf("%s, %s: %zu changes recorded, %zu states, %zu failed\n", s.name,
                crash == Crash::kKill ? "killed" : "power lost", changes.size(), f.states, f.failed);
    close_api();
    return f;
}

// The states themselves, on a record small enough to list: a file made,
// written, synced and written again over two sectors.
TEST(PowerLossTest, TheStatesOfASmallRecord) {
    using Kind = memory::Change::Kind;
    memory::Image before;
    before.names["/d"] = 1;
    before.files[1] = {true, {}};
    auto change = [](Kind kind, const std::string &path, std::uint64_t offset = 0, std::string bytes = {}) {
        memory::Change c;
        c.kind = kind;
        c.inode = 2;
        c.path = path;
        c.offset = offset;
        c.bytes = std::move(bytes);
        return c;
    };
    const std::vector<memory::Change> changes = {
        change(Kind::kCreate, "/d/f"),
        change(Kind::kWrite, "", 0, "aaaa"),
        change(Kind::kSyncFile, "/d/f"),
        change(Kind::kWrite, "", 0, std::string(600, 'b')),
    };
    // What each state holds at /d/f ("-": no such file).
    for (const Crash crash : {Crash::kKill, Crash::kPowerLoss}) {
        std::multiset<std::string> seen;
        for_each_crash_state(before, changes, crash, 0, [&](const CrashState &state) {
            auto name = state.image.names.find("/d/f");
            seen.insert(name == state.image.names.end() ? "-" : state.image.files.at(name->second).bytes);
        });
        const std::string torn = std::string(512, 'b');
        if (crash == Crash::kKill) {
            EXPECT_EQ(seen, (std::multiset<std::string>{"-", "", "aaaa", std::string(600, 'b')}));
        } else {
            // The name was never synced: every state may lack the file. The
            // synced "aaaa" is under every later state that has it; the
            // last write may be there, not yet, or torn after its first
            // sector.
            EXPECT_EQ(seen, (std::multiset<std::string>{"-", "", "aaaa", std::string(600, 'b'), torn}));
        }
    }
}

const Scenario kScenarios[] = {
    {"locked batch", true, false},
    {"locked durable batch", true, true},
    {"unlocked changes", false, false},
    {"unlocked durable changes", false, true},
    {"locked durable batch making its journal", true, true, true},
    {"unlocked durable changes, a text in pieces", false, true, false, true},
    {"locked batch, a text in pieces", true, false, false, true},
    {"locked durable batch, a text in pieces", true, true, false, true},
    // The tail a new frame's link was written ahead from, killed; the next
    // message takes its frame.
    {"locked batch, its last new message killed", true, false, false, false, 5},
    {"locked durable batch, its last new message killed", true, true, false, false, 5},
};

TEST(PowerLossTest, EveryKillPointKeepsEveryAcknowledgedChange) {
    for (const Scenario &s : kScenarios) {
        SCOPED_TRACE(s.name);
        const Findings f = sweep(s, Crash::kKill);
        EXPECT_GT(f.states, 10u);
        EXPECT_EQ(f.failed, 0u) << f.first;
    }
}

TEST(PowerLossTest, DurableChangesSurviveEveryPowerLossState) {
    for (const Scenario &s : kScenarios) {
        if (!s.durable) continue;
        SCOPED_TRACE(s.name);
        const Findings f = sweep(s, Crash::kPowerLoss);
        // The unlock joins neighbouring frame headers into one write: fewer
        // changes to cut between than when each went on its own.
        EXPECT_GT(f.states, 80u);
        EXPECT_EQ(f.failed, 0u) << f.first;
    }
}

} // namespace
