// Repair and pack of JAM bases through the maintenance interface, on bases
// the fixture writes byte by byte: each damage check reports mended with
// every readable message kept byte for byte; a pack keeping every number,
// header, text and reply field; a pack killed before each of its file
// changes; the lock byte and hostile files in the place of the base's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/common/test_hooks.h"
#include "support/alloc_hooks.h"
#include "support/jam_fixture.h"
#include "support/message_io.h"
#include "support/temp_dir.h"
#include "tessaly/maintenance.h"
#include "tessaly/tessaly.h"

using namespace testing_support;
namespace fs = std::filesystem;
namespace pf = tessaly::platform;

namespace {

constexpr std::uint32_t kDeleted = 0x80000000u;

struct Outcome {
    int result = -1;
    std::vector<std::string> lines;
    std::vector<std::string> damage;
    bool said(const std::string &part) const {
        for (const std::string &l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    bool found(const std::string &part) const {
        for (const std::string &d : damage)
            if (d.find(part) != std::string::npos) return true;
        return false;
    }
};

MaintCallbacks gather(Outcome *o) {
    MaintCallbacks c{};
    c.context = o;
    c.line = [](void *context, const char *line) { static_cast<Outcome *>(context)->lines.emplace_back(line); };
    c.finding = [](void *context, const MaintFinding *f) {
        if (f->kind == MAINT_DAMAGE) static_cast<Outcome *>(context)->damage.emplace_back(f->text);
    };
    return c;
}

Outcome check(const std::string &name) {
    Outcome o;
    const MaintCallbacks c = gather(&o);
    o.result = maint_check_area(name.c_str(), AREA_JAM, &c);
    return o;
}

Outcome repair(const std::string &name, std::uint16_t flags = 0) {
    Outcome o;
    const MaintCallbacks c = gather(&o);
    o.result = maint_repair_area(name.c_str(), AREA_JAM, flags, &c);
    return o;
}

Outcome pack(const std::string &name) {
    Outcome o;
    const MaintCallbacks c = gather(&o);
    o.result = maint_pack_area(name.c_str(), AREA_JAM, &c);
    return o;
}

std::string lines_of(const Outcome &o) {
    std::string all;
    for (const std::string &l : o.lines) all += l + "\n";
    for (const std::string &d : o.damage) all += "damage: " + d + "\n";
    return all;
}

void patch32(const std::string &path, std::size_t at, std::uint32_t v) {
    std::string bytes = read_file(path);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    write_file(path, bytes);
}

// A header's bytes (fixed part and subfields) at index slot.
std::string header_bytes(const JamFileView &v, std::uint32_t slot) {
    const std::uint32_t at = v.header_at(slot);
    return v.jhr.substr(at, 76 + le32(v.jhr, at + 8));
}

// The same header with its text offset (which a pack changes) zeroed.
std::string header_without_offset(const JamFileView &v, std::uint32_t slot) {
    std::string h = header_bytes(v, slot);
    h.replace(60, 4, std::string(4, '\0'));
    return h;
}

// Every message the library reads from the base: number to text.
std::map<std::uint32_t, std::string> readable(const std::string &name) {
    std::map<std::uint32_t, std::string> out;
    start_default_library();
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    if (area == nullptr) {
        close_api();
        return out;
    }
    for (std::uint32_t n = 1; n <= area->highest_msg; ++n) {
        ReadBack m;
        if (read_back(area, n, &m)) out[n] = m.text;
    }
    EXPECT_EQ(area->operations->close_area(area), 0);
    close_api();
    return out;
}

// A new message written through the library: its number, or 0.
std::uint32_t write_next(const std::string &name, const std::string &text) {
    start_default_library();
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    std::uint32_t number = 0;
    if (area != nullptr) {
        MessageHeader h{};
        std::strcpy(h.to, "All");
        if (write_new_message(area, h, text, "") == 0) number = area->highest_msg;
        EXPECT_EQ(area->operations->close_area(area), 0);
    }
    close_api();
    return number;
}

// Five messages: #2 replies to #1, #3's subfields are 466 bytes long and
// #4's 210 (lengths whose low byte a signed-byte reader takes as
// negative), #4 is deleted.
JamFixtureBase repair_fixture() {
    JamFixtureBase base;
    base.mod_counter = 7;
    base.messages.push_back(jam_message("Alice", "Bob", "First", "Hello Bob\r", {{4, "2:200/100 0001"}}));
    base.messages.push_back(jam_message("Carol", "Dave", "Second", "Hi Dave\r", {{5, "2:200/100 0001"}}));
    base.messages.back().reply_to = 1;
    base.messages.push_back(jam_message("Gil", "All", "Long", "long one\r", {{2000, std::string(407, 'k')}}));
    JamFixtureMessage gone = jam_message("Eve", "All", "Gone", "deleted\r", {{2000, std::string(151, 'k')}});
    gone.attribute |= kDeleted;
    base.messages.push_back(gone);
    base.messages.push_back(jam_message("Frank", "Bob", "Fifth", "Bye\r"));
    return base;
}

struct Damage {
    const char *name;
    std::function<void(const std::string &name, const JamFileView &clean)> make;
    const char *finding;            // part of a damage check reports
    std::vector<std::string> lines; // parts of what repair says
    std::set<std::uint32_t> changed; // slots whose header or text repair changes
    std::string subject_of_2 = "Second"; // as repair leaves it
};

const Damage kDamages[] = {
    {"PartialIndexRecord",
     [](const std::string &n, const JamFileView &v) { write_file(n + ".jdx", v.jdx + "\x01\x02\x03"); },
     "the index ends in a part of a record", {"part of a record at the end of the index dropped"}, {}},
    {"RecordOutsideTheHeaderFile",
     [](const std::string &n, const JamFileView &) { patch32(n + ".jdx", 1 * 8 + 4, 0x00FFFFFF); },
     "points outside the header file", {"message 2: its index record rebuilt from its header at"}, {}},
    {"RecordAtNoSignature",
     [](const std::string &n, const JamFileView &v) { patch32(n + ".jdx", 1 * 8 + 4, v.header_at(1) + 4); },
     "without a header's signature", {"message 2: its index record rebuilt"}, {}},
    {"RecordsSwapped",
     [](const std::string &n, const JamFileView &v) {
         write_file(n + ".jdx", v.jdx.substr(8, 8) + v.jdx.substr(0, 8) + v.jdx.substr(16));
     },
     "the header names message 2", {"message 1: its index record rebuilt", "message 2: its index record rebuilt"}, {}},
    {"TwoRecordsOneHeader",
     [](const std::string &n, const JamFileView &v) { patch32(n + ".jdx", 4 * 8 + 4, v.header_at(0)); },
     "another index record points at this header", {"message 5: its index record rebuilt"}, {}},
    // crashmaint's MAINT: 210 (0xD2) read as 0xFFFFFFD2 and written back.
    {"SignedRewriteOfADeletedHeader",
     [](const std::string &n, const JamFileView &v) { patch32(n + ".jhr", v.header_at(3) + 8, 0xFFFFFFD2u); },
     "it was 210", {"message 4: subfield length put back to 210"}, {}},
    // 466 (0x1D2) read as 210: the subfields end inside the kludge.
    {"SignedRewriteOfALiveHeader",
     [](const std::string &n, const JamFileView &v) { patch32(n + ".jhr", v.header_at(2) + 8, 210); },
     "a subfield reaches past the header's subfields", {"message 3: subfield length put back to 466"}, {}},
    {"TextPastTheTextFile",
     [](const std::string &n, const JamFileView &v) { write_file(n + ".jdt", v.jdt.substr(0, v.jdt.size() - 2)); },
     "a text of 4 bytes reach past the text file",
     {"message 5: text cut to the 2 bytes the text file holds (the header said 4)"}, {4}},
    {"SubfieldsPastTheHeaderFile",
     [](const std::string &n, const JamFileView &v) { write_file(n + ".jhr", v.jhr.substr(0, v.jhr.size() - 3)); },
     "reach past the header file", {"message 5: subfields cut to the"}, {4}},
    {"ActiveCount", [](const std::string &n, const JamFileView &) { patch32(n + ".jhr", 12, 9); },
     "counts 9 active messages", {"the active count set to 4 (it said 9)"}, {}},
    // A rewrite appended a longer header for #2 and died before marking
    // the old one; then the index record was lost: the later one is kept.
    {"ReplacedHeaderAndLostRecord",
     [](const std::string &n, const JamFileView &v) {
         std::string newer = header_bytes(v, 1);
         newer.replace(newer.find("Second"), 6, "Secxnd");
         write_file(n + ".jhr", v.jhr + newer);
         patch32(n + ".jdx", 1 * 8 + 4, 0x00FFFFFF);
     },
     "points outside the header file", {"message 2: its index record rebuilt"}, {1}, "Secxnd"},
};

class JamRepair : public testing::TestWithParam<Damage> {};

} // namespace

// Each damage: check reports it, repair mends it and says what it did,
// check is clean afterwards, every message the damage left readable is
// there byte for byte (header with its subfields, text) under its number.
TEST_P(JamRepair, MendsTheDamageKeepingEveryReadableMessage) {
    const Damage &d = GetParam();
    TempDir dir;
    const std::string name = dir.file("echo");
    write_jam_base(name, repair_fixture());
    const JamFileView clean = view_jam_base(name);
    d.make(name, clean);
    const Outcome found = check(name);
    EXPECT_EQ(found.result, MAINT_DAMAGED);
    EXPECT_TRUE(found.found(d.finding)) << lines_of(found);

    const Outcome r = repair(name);
    ASSERT_EQ(r.result, MAINT_DONE) << lines_of(r);
    for (const std::string &part : d.lines) EXPECT_TRUE(r.said(part)) << part << "\n" << lines_of(r);
    const Outcome after = check(name);
    EXPECT_EQ(after.result, MAINT_DONE) << lines_of(after);
    EXPECT_TRUE(after.damage.empty()) << lines_of(after);

    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.index_count(), 5u);
    EXPECT_EQ(v.active(), 4u);
    EXPECT_GT(v.mod_counter(), clean.mod_counter());
    for (std::uint32_t slot = 0; slot < 5; ++slot) {
        if (d.changed.count(slot) != 0) continue;
        EXPECT_EQ(header_bytes(v, slot), header_bytes(clean, slot)) << "message " << slot + 1;
        EXPECT_EQ(v.text(slot), clean.text(slot)) << "message " << slot + 1;
    }
    const auto subfields = v.subfields(1);
    EXPECT_NE(std::find(subfields.begin(), subfields.end(), std::make_pair(std::uint16_t{6}, d.subject_of_2)),
              subfields.end());
    const auto read = readable(name);
    EXPECT_EQ(read.size(), 4u);
    EXPECT_EQ(read.count(4), 0u) << "the deleted message stays deleted";
    if (d.changed.count(4) == 0) {
        EXPECT_EQ(read.at(5), "Bye\r");
    }
    EXPECT_EQ(repair(name).lines, std::vector<std::string>{"the base is healthy; nothing changed"});
}

INSTANTIATE_TEST_SUITE_P(EachDamage, JamRepair, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

// What a cut leaves: the whole subfields and the text bytes still there.
TEST(JamRepairCuts, KeepWhatTheFilesHold) {
    TempDir dir;
    const std::string name = dir.file("echo");
    write_jam_base(name, repair_fixture());
    const JamFileView clean = view_jam_base(name);
    // #5's last subfield (the origin address) loses its last bytes.
    write_file(name + ".jhr", clean.jhr.substr(0, clean.jhr.size() - 3));
    write_file(name + ".jdt", clean.jdt.substr(0, clean.jdt.size() - 2));
    ASSERT_EQ(repair(name).result, MAINT_DONE);
    const JamFileView v = view_jam_base(name);
    std::vector<std::pair<std::uint16_t, std::string>> whole = clean.subfields(4);
    whole.pop_back();
    EXPECT_EQ(v.subfields(4), whole);
    EXPECT_EQ(v.text(4), "By");
    EXPECT_EQ(readable(name).at(5), "By");
}

// A header file whose base header lost its signature is written only with
// force, which puts the signature back and keeps the fields.
TEST(JamRepairBaseHeader, WrittenOnlyWithForce) {
    TempDir dir;
    const std::string name = dir.file("echo");
    write_jam_base(name, repair_fixture());
    patch32(name + ".jhr", 0, 0);
    const std::string before = read_file(name + ".jhr");
    Outcome r = repair(name);
    EXPECT_EQ(r.result, MAINT_FAILED);
    EXPECT_TRUE(r.said("does not start with a JAM base header; nothing written")) << lines_of(r);
    EXPECT_EQ(read_file(name + ".jhr"), before);
    r = repair(name, MAINT_FORCE);
    ASSERT_EQ(r.result, MAINT_DONE) << lines_of(r);
    EXPECT_EQ(check(name).result, MAINT_DONE);
    EXPECT_EQ(view_jam_base(name).active(), 4u);
    EXPECT_EQ(readable(name).size(), 4u);
}

namespace {

JamFixtureMessage with_text(const std::string &subject, std::size_t length, bool deleted = false) {
    JamFixtureMessage m = jam_message("Alice", "All", subject, std::string(length, subject[0]) + "\r");
    if (deleted) m.attribute |= kDeleted;
    return m;
}

// Deleted messages at the start (#1, and #2 already a hole), in the middle
// (#4) and at the end (#8); small ones before long ones, so that texts and
// headers move less far than they are long. #3's replies are #5 and #6.
JamFixtureBase pack_fixture() {
    JamFixtureBase base;
    base.mod_counter = 40;
    base.messages.push_back(with_text("x", 1, true));
    JamFixtureMessage hole;
    hole.hole = true;
    base.messages.push_back(hole);
    base.messages.push_back(with_text("Parent", 200));
    base.messages.back().reply_1st = 5;
    base.messages.push_back(with_text("deleted", 50, true));
    base.messages.push_back(with_text("Reply", 300));
    base.messages.back().reply_to = 3;
    base.messages.back().reply_next = 6;
    base.messages.push_back(with_text("Second reply", 3));
    base.messages.back().reply_to = 3;
    base.messages.push_back(with_text("Last", 120));
    base.messages.push_back(with_text("end", 10, true));
    return base;
}

const std::string kLastRead = std::string("\xa9\xb4\xe5\x84\x07\0\0\0\x05\0\0\0\x07\0\0\0", 16);

} // namespace

// Survivors keep their numbers, headers (but the text offset), texts and
// reply fields; the base number passes the deleted messages at the start,
// deleted ones further on leave holes; .jlr and crashmail's NAME.cmhw are
// not touched; the next message gets the next number.
TEST(JamPack, KeepsEveryNumberAndShrinksTheFiles) {
    TempDir dir;
    const std::string name = dir.file("echo");
    write_jam_base(name, pack_fixture());
    write_file(name + ".jlr", kLastRead);
    write_file(name + ".cmhw", std::string("\x08\0\0\0", 4));
    const JamFileView before = view_jam_base(name);
    const auto read_before = readable(name);
    ASSERT_EQ(read_before.size(), 4u);

    const Outcome r = pack(name);
    ASSERT_EQ(r.result, MAINT_DONE) << lines_of(r);
    EXPECT_TRUE(r.said("packed: 4 messages kept with their numbers, 3 deleted ones removed; base number 3 (was 1)"))
        << lines_of(r);
    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.base_msg_num(), 3u);
    ASSERT_EQ(v.index_count(), 6u); // 3 to 8
    for (std::uint32_t hole : {1u, 5u})
        EXPECT_EQ(v.jdx.substr(hole * 8, 8), std::string(8, '\xff')) << "message " << hole + 3;
    for (std::uint32_t number : {3u, 5u, 6u, 7u}) {
        EXPECT_EQ(header_without_offset(v, number - 3), header_without_offset(before, number - 1)) << number;
        EXPECT_EQ(v.text(number - 3), before.text(number - 1)) << number;
        EXPECT_EQ(v.to_crc(number - 3), before.to_crc(number - 1)) << number;
    }
    EXPECT_EQ(v.jdt.size(), 201u + 301u + 4u + 121u);
    EXPECT_LT(v.jhr.size(), before.jhr.size());
    EXPECT_EQ(v.active(), 4u);
    EXPECT_GT(v.mod_counter(), before.mod_counter());
    EXPECT_EQ(read_file(name + ".jlr"), kLastRead);
    EXPECT_EQ(read_file(name + ".cmhw"), std::string("\x08\0\0\0", 4));
    const Outcome after = check(name);
    EXPECT_EQ(after.result, MAINT_DONE) << lines_of(after);
    EXPECT_EQ(readable(name), read_before);
    EXPECT_TRUE(pack(name).said("already packed")) << lines_of(pack(name));

    EXPECT_EQ(write_next(name, "next\r"), 9u);
    EXPECT_EQ(readable(name).at(9), "next\r");
}

// Every message deleted: the base number goes past them all and the files
// are left empty but for the base header.
TEST(JamPack, EveryMessageDeleted) {
    TempDir dir;
    const std::string name = dir.file("echo");
    JamFixtureBase base;
    for (const char *s : {"a", "b", "c"}) base.messages.push_back(with_text(s, 5, true));
    write_jam_base(name, base);
    ASSERT_EQ(pack(name).result, MAINT_DONE);
    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.base_msg_num(), 4u);
    EXPECT_EQ(v.jhr.size(), 1024u);
    EXPECT_EQ(v.jdt.size(), 0u);
    EXPECT_EQ(v.jdx.size(), 0u);
    EXPECT_EQ(check(name).result, MAINT_DONE);
}

// Two headers naming one text (and a third naming its second half) keep
// naming the same bytes: overlapping texts move as one.
TEST(JamPack, TextsSharedByHeadersMoveAsOne) {
    TempDir dir;
    const std::string name = dir.file("echo");
    write_jam_base(name, pack_fixture());
    JamFileView v = view_jam_base(name);
    const std::uint32_t parent = v.header_at(2);
    patch32(name + ".jhr", v.header_at(5) + 60, le32(v.jhr, parent + 60));
    patch32(name + ".jhr", v.header_at(5) + 64, le32(v.jhr, parent + 64));
    patch32(name + ".jhr", v.header_at(6) + 60, le32(v.jhr, parent + 60) + 100);
    patch32(name + ".jhr", v.header_at(6) + 64, 101);
    const auto before = readable(name);
    ASSERT_EQ(before.at(6), before.at(3));
    ASSERT_EQ(before.at(7), before.at(3).substr(100));
    ASSERT_EQ(pack(name).result, MAINT_DONE);
    EXPECT_EQ(readable(name), before);
    EXPECT_EQ(view_jam_base(name).jdt.size(), 201u + 301u);
    EXPECT_EQ(check(name).result, MAINT_DONE);
}

// A damaged base is refused, and left as it was.
TEST(JamPack, RefusesADamagedBase) {
    TempDir dir;
    const std::string name = dir.file("echo");
    write_jam_base(name, pack_fixture());
    patch32(name + ".jhr", 12, 9);
    const JamFileView before = view_jam_base(name);
    const Outcome r = pack(name);
    EXPECT_EQ(r.result, MAINT_REFUSED);
    EXPECT_TRUE(r.said("the base is damaged; run repair first")) << lines_of(r);
    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.jhr, before.jhr);
    EXPECT_EQ(v.jdt, before.jdt);
    EXPECT_EQ(v.jdx, before.jdx);
}

// A pack killed before each of its file changes in turn (the platform's
// crash fault) leaves a base that check finds sound, where every survivor
// reads back with its text, no deleted message comes back, and the next
// message is written and read; at one moment only (between the shifted
// index and the raised base number) the index is one base number off,
// which check reports and repair mends with every message and number.
TEST(JamPackCrash, EveryMomentReadsBack) {
    const std::map<std::uint32_t, std::string> survivors = [] {
        TempDir dir;
        write_jam_base(dir.file("echo"), pack_fixture());
        return readable(dir.file("echo"));
    }();
    int mended = 0;
    bool finished = false;
    long k = 1;
    for (; !finished && k < 400; ++k) {
        SCOPED_TRACE("killed before file change " + std::to_string(k));
        TempDir dir;
        const std::string name = dir.file("echo");
        write_jam_base(name, pack_fixture());
        const pid_t pid = fork();
        if (pid == 0) {
            pf::inject_fault(pf::FaultKind::kCrash, k, false);
            _exit(maint_pack_area(name.c_str(), AREA_JAM, nullptr));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_TRUE(WEXITSTATUS(status) == MAINT_DONE || WEXITSTATUS(status) == pf::kCrashExitStatus)
            << WEXITSTATUS(status);
        finished = WEXITSTATUS(status) == MAINT_DONE;
        if (readable(name) != survivors) {
            ++mended;
            const Outcome off = check(name);
            EXPECT_EQ(off.result, MAINT_DAMAGED);
            EXPECT_TRUE(off.found("every header the index names is numbered 2 above its record")) << lines_of(off);
            const Outcome r = repair(name);
            ASSERT_EQ(r.result, MAINT_DONE) << lines_of(r);
        }
        ASSERT_EQ(readable(name), survivors);
        const Outcome sound = check(name);
        EXPECT_EQ(sound.result, MAINT_DONE) << lines_of(sound);

        const std::uint32_t added = write_next(name, "tossed after\r");
        ASSERT_NE(added, 0u);
        std::map<std::uint32_t, std::string> expected = survivors;
        expected[added] = "tossed after\r";
        EXPECT_EQ(readable(name), expected);
        EXPECT_EQ(check(name).result, MAINT_DONE);
    }
    EXPECT_TRUE(finished) << "the pack never ran to its end";
    EXPECT_GT(k, 15);
    EXPECT_EQ(mended, 1); // the fixture raises the base number
    RecordProperty("crash_points", static_cast<int>(k - 1));
}

namespace {

// A child holding the lock byte as crashmail does (a classic fcntl lock of
// .jhr's byte 0) until told to let go.
class ForeignLock {
public:
    explicit ForeignLock(const std::string &jhr) {
        int held[2];
        EXPECT_EQ(pipe(held), 0);
        EXPECT_EQ(pipe(go_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(jhr.c_str(), O_RDWR);
            struct flock l{};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_len = 1;
            char c = fd >= 0 && fcntl(fd, F_SETLK, &l) == 0 ? 'l' : 'x';
            if (::write(held[1], &c, 1) != 1 || ::read(go_[0], &c, 1) != 1) _exit(1);
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(::read(held[0], &c, 1), 1);
        EXPECT_EQ(c, 'l');
        close(held[0]);
        close(held[1]);
    }
    ~ForeignLock() {
        const char c = 'g';
        EXPECT_EQ(::write(go_[1], &c, 1), 1);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(go_[0]);
        close(go_[1]);
    }

private:
    pid_t pid_;
    int go_[2];
};

} // namespace

// While another program holds the lock byte, repair and pack change
// nothing and say so; once it is let go they run.
TEST(JamMaintLock, RefusedWhileAnotherProgramHoldsIt) {
    TempDir dir;
    const std::string name = dir.file("echo");
    write_jam_base(name, pack_fixture());
    patch32(name + ".jhr", 12, 9);
    const JamFileView before = view_jam_base(name);
    {
        ForeignLock lock(name + ".jhr");
        for (const Outcome &r : {repair(name), pack(name)}) {
            EXPECT_EQ(r.result, MAINT_REFUSED);
            EXPECT_TRUE(r.said("another process holds the base's lock")) << lines_of(r);
        }
        const JamFileView v = view_jam_base(name);
        EXPECT_EQ(v.jhr + v.jdt + v.jdx, before.jhr + before.jdt + before.jdx);
    }
    EXPECT_EQ(repair(name).result, MAINT_DONE);
    EXPECT_EQ(pack(name).result, MAINT_DONE);
}

namespace {

enum class Attack { kNone, kLink, kHardLink, kFifo };

constexpr uid_t kOtherUser = 65534;

// The operation in a child, bounded in time, as the other user when
// as_user: its result, or -1 when it did not exit by itself.
int run_as(bool as_user, const std::function<int()> &operation) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (as_user && (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)) _exit(99);
        alarm(30);
        _exit(operation());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// A link, a second name of another file, or a FIFO in the place of each
// of the three files: repair and pack refuse, without hanging, and the
// file outside the base is left as it was; as root and as another user
// who may write the directory and every file.
TEST(JamMaintHostileFiles, LinksAndFifosRefused) {
    for (const bool as_user : {false, true}) {
        if (as_user && geteuid() != 0) {
            std::cout << "acting as another user needs root; that half is skipped\n";
            continue;
        }
        for (const char *ext : {".jhr", ".jdt", ".jdx"}) {
            // kNone: the same run on the base's own files succeeds.
            for (const Attack attack : {Attack::kNone, Attack::kLink, Attack::kHardLink, Attack::kFifo}) {
                for (const bool packing : {false, true}) {
                    SCOPED_TRACE(std::string(ext) + " attack " + std::to_string(static_cast<int>(attack)) +
                                 (packing ? " pack" : " repair") + (as_user ? " as another user" : " as root"));
                    TempDir dir;
                    const std::string area = dir.file("area"), outside = dir.file("outside");
                    fs::create_directories(area);
                    fs::create_directories(outside);
                    const std::string name = area + "/echo";
                    write_jam_base(name, pack_fixture());
                    if (!packing) patch32(name + ".jhr", 12, 9);
                    const std::string victim = outside + "/other" + ext;
                    const std::string slot = name + ext;
                    fs::copy_file(slot, victim);
                    if (attack != Attack::kNone) fs::remove(slot);
                    switch (attack) {
                    case Attack::kNone: break;
                    case Attack::kLink: fs::create_symlink(victim, slot); break;
                    case Attack::kHardLink: fs::create_hard_link(victim, slot); break;
                    case Attack::kFifo: ASSERT_EQ(mkfifo(slot.c_str(), 0666), 0); break;
                    }
                    for (const std::string &p : {dir.path(), area, outside})
                        fs::permissions(p, fs::perms::all);
                    for (const auto &e : fs::directory_iterator(area))
                        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0666));
                    fs::permissions(victim, fs::perms(0666));
                    const std::string victim_bytes = read_file(victim);
                    const int result = run_as(as_user, [&] {
                        return packing ? maint_pack_area(name.c_str(), AREA_JAM, nullptr)
                                       : maint_repair_area(name.c_str(), AREA_JAM, 0, nullptr);
                    });
                    EXPECT_EQ(result, attack == Attack::kNone ? MAINT_DONE : MAINT_FAILED);
                    EXPECT_EQ(read_file(victim), victim_bytes);
                }
            }
        }
    }
}
