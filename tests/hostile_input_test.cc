// Hostile input: valid areas of both storage types are damaged at random
// (flipped bytes, cut or grown files, odd values in header, frame and index
// fields, links into other frames or back, repeated index entries, odd file
// names and kludge lines) and then opened, walked, read, purged, written to
// and closed. Nothing may crash, overrun a buffer, run without end, report
// more bytes than asked, leave an error code out of range or keep memory or
// files after close.
//
// The rounds are seeded and repeatable; a failure names its seed. For a
// longer run set TESSALY_HOSTILE_ROUNDS (rounds per storage type) and
// TESSALY_HOSTILE_SEED (the first seed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prog/vesprill/purge.h"
#include "support/alloc_hooks.h"
#include "support/base_fixture.h"
#include "support/base_soundness.h"
#include "support/descriptors.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.h"

using namespace testing_support;
using namespace testing_support::base_layout;

namespace {

constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
// Numbers walked at most: a damaged header may claim up to 0xFFFFFFFF
// messages, and each of those opens must then fail fast.
constexpr std::uint32_t kWalkCap = 400;
constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA5;

long env_number(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

long rounds() { return env_number("TESSALY_HOSTILE_ROUNDS", 300); }
std::uint32_t first_seed() { return static_cast<std::uint32_t>(env_number("TESSALY_HOSTILE_SEED", 1)); }

// splitmix64: the same sequence on every platform and library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(std::uint32_t one_in) { return below(one_in) == 0; }
    template <typename T> const T &pick(const std::vector<T> &v) { return v[below(static_cast<std::uint32_t>(v.size()))]; }

private:
    std::uint64_t state_;
};

// A value a field should not hold: limits, sizes of the records, the file's
// own size and the offsets of its frames, near misses of each, or noise.
std::uint32_t odd_value(Rng &rng, const std::vector<std::uint32_t> &offsets, std::size_t file_size) {
    const auto size = static_cast<std::uint32_t>(file_size);
    switch (rng.below(5)) {
    case 0: return rng.next();
    case 1: return rng.pick(offsets) + rng.below(9) - 4;
    case 2: return size + rng.below(9) - 4;
    default:
        return rng.pick(std::vector<std::uint32_t>{0, 1, 2, 28, 238, 255, 256, 266, 0x7FFF, 0xFFFF, 0x10000,
                                                   0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu});
    }
}

void flip(std::string &b, Rng &rng) {
    if (b.empty()) return;
    b[rng.below(static_cast<std::uint32_t>(b.size()))] ^= static_cast<char>(1u << rng.below(8));
}

void burst(std::string &b, Rng &rng) {
    if (b.empty()) return;
    std::size_t at = rng.below(static_cast<std::uint32_t>(b.size()));
    for (std::uint32_t n = 1 + rng.below(16); n > 0 && at < b.size(); --n, ++at)
        b[at] = static_cast<char>(rng.next());
}

void cut_or_grow(std::string &b, Rng &rng) {
    if (rng.chance(2) && !b.empty()) {
        b.resize(rng.below(static_cast<std::uint32_t>(b.size())));
    } else {
        const std::uint32_t most = rng.chance(20) ? 140000 : rng.chance(4) ? 3000 : 40;
        for (std::uint32_t n = 1 + rng.below(most); n > 0; --n)
            b += static_cast<char>(rng.chance(3) ? 0 : rng.next());
    }
}

// Files outside an area that no operation on it may change or delete, with
// their bytes; filled when the area is built, checked after it is closed.
std::vector<std::pair<std::string, std::string>> untouchable;

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ---- The operations run on every damaged area ----

// What the rounds reached, printed at the end so that a change of the
// fixtures that leaves every area unopenable does not go unnoticed.
struct Tally {
    long areas = 0, opened = 0, messages = 0, kills = 0, writes = 0;
} tally;

void expect_error_in_range(const char *after) {
    EXPECT_LE(lib_error, LIB_JOURNAL_SET_ASIDE) << "lib_error after " << after;
}

// A buffer of count bytes followed by guard bytes that no call may touch.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::uint32_t count) : count_(count), bytes_(count + kGuard, static_cast<char>(kGuardByte)) {}
    char *data() { return bytes_.data(); }
    bool guard_intact() const {
        for (std::size_t i = count_; i < bytes_.size(); ++i)
            if (static_cast<unsigned char>(bytes_[i]) != kGuardByte) return false;
        return true;
    }

private:
    std::uint32_t count_;
    std::string bytes_;
};

std::uint32_t odd_count(Rng &rng, std::uint32_t length) {
    return rng.pick(std::vector<std::uint32_t>{0, 1, 7, length, length + 1, length - 1, length / 2,
                                               rng.below(70000)}) %
           70001;
}

std::uint32_t odd_offset(Rng &rng, std::uint32_t length) {
    return rng.pick(std::vector<std::uint32_t>{0, 0, 1, length / 2, length - 1, length, length + 1, rng.next(),
                                               0xFFFFFFFFu});
}

// Reads of the open message with odd offsets, counts and control buffers.
void read_oddly(MessageHandle *msg, Rng &rng) {
    const AreaOperations *ops = msg->area->operations;
    const std::uint32_t text_length = ops->get_text_length(msg);
    expect_error_in_range("get_text_length");
    const std::uint32_t control_length = ops->get_control_length(msg);
    expect_error_in_range("get_control_length");
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t offset = i == 0 ? 0 : odd_offset(rng, text_length);
        const std::uint32_t count = i == 0 ? text_length % 70001 : odd_count(rng, text_length);
        const std::uint32_t control_count = rng.chance(3) ? 0 : odd_count(rng, control_length) % 2000;
        // A count of 0 asks an indexed base for the rest of the text.
        std::uint32_t room = count;
        if (count == 0 && (msg->area->type & AREA_INDEXED) != 0) {
            const std::uint32_t rest = offset < text_length ? text_length - offset : 0;
            room = rest < 0xFFFF ? rest : 0xFFFF;
        }
        GuardedBuffer text(room), control(control_count);
        MessageHeader header;
        const std::uint32_t got =
            ops->read_msg(msg, rng.chance(4) ? nullptr : &header, offset, count,
                          count == 0 && rng.chance(2) ? nullptr : text.data(), control_count,
                          control_count == 0 && rng.chance(2) ? nullptr : control.data());
        expect_error_in_range("read_msg");
        EXPECT_TRUE(got == kFailed || got <= room) << "read of " << count << " reported " << got;
        EXPECT_TRUE(text.guard_intact()) << "text read of " << count << " at " << offset << " wrote past it";
        EXPECT_TRUE(control.guard_intact()) << "control read of " << control_count << " wrote past it";
    }
    ops->set_position(msg, odd_offset(rng, text_length));
    expect_error_in_range("set_position");
    ops->get_position(msg);
    expect_error_in_range("get_position");
}

// Every number from 1, as the purge program walks them.
void walk_numbers(AreaHandle *area, Rng &rng) {
    const AreaOperations *ops = area->operations;
    for (std::uint32_t n = 1; n != 0 && n <= area->highest_msg && n <= kWalkCap; ++n) {
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        expect_error_in_range("open_msg");
        if (msg == nullptr) continue;
        ++tally.messages;
        read_oddly(msg, rng);
        EXPECT_EQ(0, ops->close_msg(msg));
        const std::uint32_t uid = ops->number_to_uid(area, n);
        expect_error_in_range("number_to_uid");
        ops->uid_to_number(area, uid, static_cast<std::uint16_t>(rng.below(3)));
        expect_error_in_range("uid_to_number");
    }
}

// The most messages the files in dir could hold: every message takes at
// least a 190-byte file or a frame header and a message header.
std::uint32_t most_messages(const std::string &dir) {
    std::uintmax_t bytes = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return static_cast<std::uint32_t>(bytes / 190 + 2);
}

// NUM_NEXT from where the walk above left the cursor, then NUM_PREVIOUS
// back: the current number moves in the walk's direction at every step, no
// walk forward opens more messages than the files could hold, and a walk
// back ends at number 1.
void walk_relative(AreaHandle *area, std::uint32_t direction, std::uint32_t most) {
    const AreaOperations *ops = area->operations;
    std::uint32_t last = area->current_msg;
    if (direction == NUM_PREVIOUS) most = last;
    for (std::uint32_t steps = 0;; ++steps) {
        ASSERT_LE(steps, most) << "relative walk does not end";
        MessageHandle *msg = ops->open_msg(area, MODE_READ, direction);
        expect_error_in_range("open_msg relative");
        if (msg == nullptr) return;
        const std::uint32_t now = area->current_msg;
        EXPECT_EQ(0, ops->close_msg(msg));
        if (direction == NUM_NEXT) {
            ASSERT_GT(now, last) << "NUM_NEXT did not move forward";
        } else {
            ASSERT_LT(now, last) << "NUM_PREVIOUS did not move back";
        }
        last = now;
    }
}

// The plain files of a directory area, by name.
std::map<std::string, std::string> plain_files(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[entry.path().filename().string()] = read_file(entry.path().string());
    return files;
}

// The number a directory store opens name under ("%u.msg" in any case); 0
// for other names.
std::uint32_t message_number(const std::string &name) {
    const unsigned long n = std::strtoul(name.c_str(), nullptr, 10);
    if (n == 0 || n > 65535 || std::to_string(n) + ".msg" != lower(name)) return 0;
    return static_cast<std::uint32_t>(n);
}

// The purge program's walk (prog/purge.cc), with a bound on its steps: a
// deletion repeats the number, so each message can hold the walk only once.
// It must also be sound: in a directory area a file is gone only when the
// walk killed its number after its text matched, and every other file is
// still there, byte for byte; in an indexed base the walk is judged from the
// files before and after (unlocked, where they show every change at once):
// only messages that could match are gone, every other is still reachable
// exactly once and unchanged.
void purge_walk(AreaHandle *area, const std::string &dir, const std::string &area_name) {
    const bool directory = (area->type & AREA_INDEXED) == 0;
    const bool judged = !directory && !area->locked;
    const auto before = directory ? plain_files(dir) : std::map<std::string, std::string>{};
    const BaseView base_before = judged ? read_base(area_name) : BaseView{};
    std::set<std::uint32_t> killed;
    char victim[] = "victim", kill_word[] = "kill", spam[] = "spam";
    KillPattern body{FIELD_BODY, kill_word, nullptr};
    KillPattern subject{FIELD_SUBJECT | FIELD_FROM, spam, &body};
    KillPattern to{FIELD_TO, victim, &subject};
    char spec[] = "area";
    const ConfigArea mixed{spec, &to, nullptr, false};
    // The judge knows the patterns of soundness_patterns().
    const ConfigArea &config = directory ? mixed : soundness_patterns();

    const AreaOperations *ops = area->operations;
    const std::uint32_t kills_allowed = (area->msg_count < kWalkCap ? area->msg_count : kWalkCap) + 64;
    std::uint32_t kills = 0;
    for (std::uint32_t n = 1; n != 0 && n <= area->highest_msg && n <= kWalkCap;) {
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        expect_error_in_range("open_msg in purge");
        if (msg == nullptr) {
            ++n;
            continue;
        }
        const auto length = static_cast<std::uint16_t>(ops->get_text_length(msg) & 0xFFFFu);
        std::vector<char> text(std::size_t{length} + 1, '\0');
        MessageHeader header{};
        const char *found = nullptr;
        if (ops->read_msg(msg, &header, 0, length, text.data(), 0, nullptr) != kFailed)
            found = match_message(&config, &header, text.data());
        EXPECT_EQ(0, ops->close_msg(msg));
        if (found != nullptr && ops->kill_msg(area, n) == 0) {
            ++tally.kills;
            killed.insert(n);
            ASSERT_LE(++kills, kills_allowed) << "the purge walk keeps deleting number " << n;
            continue;
        }
        expect_error_in_range("kill_msg");
        ++n;
    }
    if (judged) {
        EXPECT_EQ("", judge_change(base_before, read_base(area_name), false, 0)) << "the purge walk";
    }
    if (!directory) return;
    const auto after = plain_files(dir);
    for (const auto &[name, bytes] : before) {
        const auto left = after.find(name);
        if (left != after.end()) {
            EXPECT_EQ(bytes, left->second) << name << " changed by the purge";
            continue;
        }
        EXPECT_TRUE(killed.count(message_number(name)) != 0) << name << " vanished without a kill";
        const std::string text = lower(bytes);
        EXPECT_TRUE(text.find("victim") != std::string::npos || text.find("spam") != std::string::npos ||
                    text.find("kill") != std::string::npos)
            << name << " deleted without matching";
    }
}

// A new message, a replacement of an existing number, or text appended to
// a message opened for reading and writing.
void write_oddly(AreaHandle *area, Rng &rng) {
    const AreaOperations *ops = area->operations;
    const std::uint32_t kind = rng.below(3);
    const std::uint32_t number = kind == 0 ? 0 : 1 + rng.below(4);
    MessageHandle *msg = ops->open_msg(area, kind == 2 ? MODE_READ_WRITE : MODE_CREATE, number);
    expect_error_in_range("open_msg for writing");
    if (msg == nullptr) return;
    MessageHeader header{};
    std::strcpy(header.from, "Hostile Writer");
    std::strcpy(header.to, "Reader");
    std::strcpy(header.subject, "New");
    const std::string text = "A new message.\r" + std::string(rng.below(600), 'n');
    const char control[] = "\x01MSGID: 1:2/3 4\x01PID: x";
    const auto size = static_cast<std::uint32_t>(text.size());
    if (kind == 2) {
        ops->set_position(msg, odd_offset(rng, ops->get_text_length(msg)));
        expect_error_in_range("set_position before a write");
    }
    if (ops->write_msg(msg, kind == 2 ? 1 : 0, kind == 2 && rng.chance(2) ? nullptr : &header, text.data(), size,
                       kind == 2 ? 0 : size + rng.below(2) * rng.below(100), sizeof control, control) == 0)
        ++tally.writes;
    expect_error_in_range("write_msg");
    EXPECT_EQ(0, ops->close_msg(msg));
}

// Damages the area's files once more while the area is open, as another
// program might.
using Change = std::function<void(Rng &)>;

// Runs everything on the area at name, whose files are in dir; returns
// after close.
void exercise(const std::string &dir, const std::string &name, std::uint16_t type, const Change &change,
              Rng &rng) {
    lib_error = 0;
    validate_area(type, name.c_str());
    expect_error_in_range("validate_area");
    AreaHandle *area =
        open_area(name.c_str(), rng.chance(8) ? AREA_MODE_OPEN_OR_CREATE : AREA_MODE_EXISTING, type);
    expect_error_in_range("open_area");
    ++tally.areas;
    if (area == nullptr) return;
    ++tally.opened;
    const AreaOperations *ops = area->operations;
    const bool lock = rng.chance(2);
    if (lock) ops->lock_area(area);
    expect_error_in_range("lock_area");
    ops->get_high_water(area);
    expect_error_in_range("get_high_water");
    if (rng.chance(4)) change(rng);
    walk_numbers(area, rng);
    walk_relative(area, NUM_NEXT, most_messages(dir));
    walk_relative(area, NUM_PREVIOUS, 0);
    if (rng.chance(4)) change(rng);
    purge_walk(area, dir, name);
    // Limits that make the write purge old messages (ignored by directory areas).
    if (rng.chance(3))
        set_base_limits(area, rng.below(8), rng.chance(2) ? 0xFFFFFFFFu : rng.below(4),
                        rng.chance(2) ? 0xFFFFFFFFu : rng.below(3));
    write_oddly(area, rng);
    ops->kill_msg(area, rng.pick(std::vector<std::uint32_t>{0, 1, area->highest_msg, area->highest_msg + 1,
                                                            0xFFFFFFFFu, rng.next()}));
    expect_error_in_range("kill_msg");
    if (rng.chance(2)) ops->set_high_water(area, area->highest_msg);
    expect_error_in_range("set_high_water");
    if (lock) ops->unlock_area(area);
    expect_error_in_range("unlock_area");
    ops->close_area(area);
    expect_error_in_range("close_area");
}

// ---- Damaged areas ----

void damage_base(std::string &data, std::string &index, const std::vector<std::uint32_t> &frames, Rng &rng) {
    for (std::uint32_t k = 1 + rng.below(rng.chance(4) ? 16 : 4); k > 0; --k) {
        std::string &either = rng.chance(2) ? data : index;
        switch (rng.below(10)) {
        case 0: flip(either, rng); break;
        case 1: burst(either, rng); break;
        case 2: cut_or_grow(either, rng); break;
        case 3: { // a base header field
            static const std::vector<std::uint32_t> fields{0,   kMessageCount, kHighestNumber, kProtectedCount,
                                                           kHighWaterUid, kNextUid, kChainHead, kChainTail,
                                                           kFreeHead, kFreeTail, kDataEnd, kMessageLimit,
                                                           kAgeLimit, kFrameHeaderSize - 2};
            put_u32_at(data, rng.pick(fields), odd_value(rng, frames, data.size()));
            break;
        }
        case 4: { // a frame header field
            static const std::vector<std::uint32_t> fields{0, kFrameNext, kFramePrev, kFrameCapacity,
                                                           kFrameUsed, kFrameControl, kFrameKind};
            put_u32_at(data, rng.pick(frames) + rng.pick(fields), odd_value(rng, frames, data.size()));
            break;
        }
        case 5: { // links into other frames, into themselves or back
            const std::uint32_t frame = rng.pick(frames);
            const std::uint32_t target = rng.chance(3) ? frame : rng.pick(frames) + (rng.chance(3) ? 4 : 0);
            const bool forward = rng.chance(2);
            put_u32_at(data, frame + (forward ? kFrameNext : kFramePrev), target);
            // Often with the matching link back, so that a walk along the
            // pair finds the links agreeing and goes round a circle.
            if (rng.chance(2) && target + 28 <= data.size())
                put_u32_at(data, target + (forward ? kFramePrev : kFrameNext), frame);
            break;
        }
        case 6: { // an index entry's frame, uid or hash
            if (index.size() < 12) break;
            const std::uint32_t entry = rng.below(static_cast<std::uint32_t>(index.size() / 12));
            put_u32_at(index, entry * 12 + 4 * rng.below(3), odd_value(rng, frames, data.size()));
            break;
        }
        case 7: { // one index entry copied over another
            if (index.size() < 24) break;
            const auto places = static_cast<std::uint32_t>(index.size() / 12);
            const std::uint32_t from = rng.below(places), to = rng.below(places);
            index.replace(to * 12, 12, index.substr(from * 12, 12));
            break;
        }
        case 8: // the header's counts against the index
            put_u32_at(data, rng.chance(2) ? kMessageCount : kHighestNumber,
                       static_cast<std::uint32_t>(index.size() / 12) + rng.below(5) - 2);
            break;
        default: { // a frame's place taken by another's bytes
            const std::uint32_t a = rng.pick(frames), b = rng.pick(frames);
            if (a < data.size() && b < data.size()) data.replace(a, 28, data.substr(b, 28));
            break;
        }
        }
    }
}

Change write_damaged_base(const std::string &path, Rng &rng) {
    BaseFixture base("Hostile");
    std::vector<std::uint32_t> frames;
    FixtureMessage m;
    frames.push_back(base.add_message(m));
    m.to = "Victim";
    m.control = std::string("\x01MSGID: 1:2/3 12345678") + '\0';
    frames.push_back(base.add_message(m));
    frames.push_back(base.add_free(300 + rng.below(200)));
    m.to = "Reader";
    m.text = "Please kill this one.\r";
    m.spare = 40;
    frames.push_back(base.add_message(m));
    m.control = std::string("\x01INTL 2:3/4 5:6/7\x01" "FMPT 9") + '\0';
    m.text = std::string(2000 + rng.below(2000), 't');
    m.spare = 0;
    frames.push_back(base.add_message(m));
    frames.push_back(base.add_free(rng.below(64)));
    m.control.clear();
    m.text.clear();
    m.subject = "spam";
    frames.push_back(base.add_message(m));
    // Now and then a longer base, with free frames of every size between
    // its messages for a write to choose from.
    for (std::uint32_t k = rng.chance(3) ? rng.below(24) : 0; k > 0; --k) {
        m.subject = "More " + std::to_string(k);
        m.text = std::string(rng.below(900), 'm');
        frames.push_back(rng.chance(3) ? base.add_free(rng.below(1200)) : base.add_message(m));
    }
    base.zero_places = rng.below(3);
    base.next_uid = 20;
    base.high_water_uid = 3;

    auto files = std::make_shared<std::pair<std::string, std::string>>(base.data(), base.index());
    Change damage = [path, files, frames](Rng &r) {
        damage_base(files->first, files->second, frames, r);
        write_file(path + ".fbd", files->first);
        write_file(path + ".fbi", files->second);
    };
    damage(rng);
    if (rng.chance(30)) std::remove((path + ".fbi").c_str());
    return damage;
}

MsgFile dir_message(unsigned k) {
    MsgFile m;
    m.from = "Ada Quill";
    m.to = k == 2 ? "Victim" : "All";
    m.subject = "Message " + std::to_string(k);
    m.date_text = "05 Mar 91  14:07:30";
    m.written_date = m.arrived_date = dos_date(1991, 3, 5);
    m.written_time = m.arrived_time = dos_time(14, 7, 30);
    m.body = "AREA:HOSTILE\r\x01MSGID: 1:2/3 abc\r\x01INTL 1:2/3 4:5/6\r\x01" "FMPT 7\rText " +
             std::to_string(k) + (k == 3 ? " kill" : "") + "\r" + std::string(k * 97, 'b') + '\0';
    return m;
}

void damage_msg_file(std::string &bytes, Rng &rng) {
    static const std::vector<std::string> kludges{
        "\x01INTL 99999:99999/99999 70000:1/1\r", "\x01" "FMPT 70000\r", "\x01TOPT -1\r", "\x01", "\x01\x01\r",
        "AREA:", "\x01INTL \r", "\x01INTL 1:2/3\r", std::string(300, '\x01')};
    switch (rng.below(6)) {
    case 0: flip(bytes, rng); break;
    case 1: burst(bytes, rng); break;
    case 2: cut_or_grow(bytes, rng); break;
    case 3: { // a header word
        if (bytes.size() < 190) break;
        const std::size_t at = 164 + 2 * rng.below(13);
        const std::uint32_t v = odd_value(rng, {0}, bytes.size());
        bytes[at] = static_cast<char>(v);
        bytes[at + 1] = static_cast<char>(v >> 8);
        break;
    }
    case 4: { // kludge lines where the text starts or further in
        const std::size_t at = bytes.size() < 190 ? bytes.size() : 190 + rng.below(static_cast<std::uint32_t>(bytes.size() - 189));
        bytes.insert(at, rng.pick(kludges));
        break;
    }
    default: // no terminating zero anywhere in the text
        for (std::size_t i = 190; i < bytes.size(); ++i)
            if (bytes[i] == '\0') bytes[i] = 'z';
        break;
    }
}

Change write_damaged_directory(const TempDir &dir, Rng &rng) {
    auto files = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (unsigned k : {1u, 2u, 3u, 5u, 8u})
        files->emplace_back(std::to_string(k) + ".msg", msg_file_bytes(dir_message(k)));
    static const std::vector<std::string> odd_names{"0.msg", "65535.msg", "65536.msg", "4294967297.msg",
                                                    "-1.msg", "00004.msg", "6a.msg", ".msg",
                                                    "99999999999999999999.msg", "7.MSG"};
    const std::string path = dir.path();
    // A directory where a message file would be.
    if (rng.chance(10)) std::filesystem::create_directory(path + "/4.msg");
    // Links named like messages, to files outside the area that the purge
    // would match and delete, and that a rewrite of 1.msg would overwrite:
    // they are not messages, and nothing is read or written through them.
    if (rng.chance(4)) {
        const std::string outside = path + "/outside";
        std::filesystem::create_directory(outside);
        for (const char *name : {"6.msg", "1.MSG", "9.msg"}) {
            const std::string secret = outside + "/" + name;
            write_file(secret, msg_file_bytes(dir_message(2)) + "secret kill spam");
            std::filesystem::create_symlink(rng.chance(2) ? secret : "outside/" + std::string(name),
                                            path + "/" + name);
            untouchable.emplace_back(secret, read_file(secret));
        }
    }
    Change damage = [path, files](Rng &r) {
        for (std::uint32_t k = 1 + r.below(4); k > 0; --k) {
            auto &file = (*files)[r.below(static_cast<std::uint32_t>(files->size()))];
            if (r.chance(6)) {
                files->emplace_back(r.pick(odd_names), file.second);
            } else if (r.chance(8)) {
                std::remove((path + "/" + file.first).c_str());
                file.first = "gone";
            } else {
                damage_msg_file(file.second, r);
            }
        }
        for (const auto &[name, bytes] : *files)
            if (name != "gone") write_file(path + "/" + name, bytes);
    };
    damage(rng);
    return damage;
}

// Ends the process, naming the seed, when one round runs far too long.
class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }
    void round(std::uint32_t seed, const char *what) {
        seed_ = seed;
        what_ = what;
        started_ = now();
    }

private:
    static long now() {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
    }
    void watch() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (now() - started_ > 60) {
                std::fprintf(stderr, "hostile input: %s seed %u runs without end\n", what_.load(),
                             static_cast<unsigned>(seed_));
                std::abort();
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> seed_{0};
    std::atomic<const char *> what_{""};
    std::atomic<long> started_{now()};
    std::thread thread_;
};

// One damaged area of each round, and the checks that hold after it closed.
template <typename Build>
void run_rounds(const char *what, std::uint16_t type, Build build) {
    Watchdog watchdog;
    tally = Tally{};
    const std::uint32_t first = first_seed();
    for (long r = 0; r < rounds(); ++r) {
        const std::uint32_t seed = first + static_cast<std::uint32_t>(r);
        SCOPED_TRACE(std::string(what) + " seed " + std::to_string(seed) +
                     " (rerun with TESSALY_HOSTILE_SEED=" + std::to_string(seed) + " TESSALY_HOSTILE_ROUNDS=1)");
        watchdog.round(seed, what);
        Rng rng(seed * 0x100000001ull + type);
        const int descriptors = open_descriptors();
        start_counting_library();
        {
            TempDir dir;
            untouchable.clear();
            const auto [name, change] = build(dir, rng);
            const auto echo = static_cast<std::uint16_t>(rng.chance(2) ? AREA_ECHO : 0);
            exercise(dir.path(), name, static_cast<std::uint16_t>(type | echo), change, rng);
            for (const auto &[path, bytes] : untouchable) {
                ASSERT_TRUE(std::filesystem::exists(path)) << path << " deleted through a link";
                EXPECT_EQ(bytes, read_file(path)) << path << " changed through a link";
            }
        }
        EXPECT_EQ(0, alloc_stats().outstanding) << "blocks left after close_area";
        close_api();
        EXPECT_EQ(descriptors, open_descriptors()) << "files left open after close_area";
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("%s: %ld of %ld damaged areas opened, %ld messages opened, %ld deleted, %ld written\n", what,
                tally.opened, tally.areas, tally.messages, tally.kills, tally.writes);
}

// A symbolic link named like a message is not a message: whatever is done
// to the area, the file it points to is neither read (its bytes never
// reach a "Nuked" line), nor written, nor deleted, and the link stays.
TEST(HostileInput, LinksNamedLikeMessagesAreNeverFollowed) {
    struct Case {
        const char *what;
        const char *link;                             // made after the area is opened
        std::function<void(AreaHandle *)> operation; // on the open area
    };
    const auto open_fails = [](std::uint16_t mode, std::uint32_t number) {
        return [=](AreaHandle *area) {
            EXPECT_EQ(nullptr, area->operations->open_msg(area, mode, number));
        };
    };
    const Case cases[] = {
        {"read in place of a listed message", "3.msg", open_fails(MODE_READ, 3)},
        {"upper-case link read", "3.MSG", open_fails(MODE_READ_WRITE, 3)},
        {"rewritten", "3.msg", open_fails(MODE_CREATE, 3)},
        {"killed", "3.msg", [](AreaHandle *area) { EXPECT_EQ(-1, area->operations->kill_msg(area, 3)); }},
        {"next free number", "4.msg",
         [](AreaHandle *area) {
             MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
             ASSERT_NE(nullptr, msg);
             EXPECT_EQ(6u, area->current_msg); // 4 and 5 are links
             area->operations->close_msg(msg);
         }},
        {"high-water mark rewritten", "1.msg",
         [](AreaHandle *area) { EXPECT_EQ(0, area->operations->set_high_water(area, 9)); }},
        {"purged", "3.msg",
         [](AreaHandle *area) {
             char from[] = "secret";
             KillPattern pattern{FIELD_FROM | FIELD_BODY, from, nullptr};
             char spec[] = "area";
             ConfigArea config{spec, &pattern, nullptr, false};
             testing::internal::CaptureStdout();
             scan_messages(&config, area);
             EXPECT_EQ("", testing::internal::GetCapturedStdout());
         }},
    };
    start_counting_library();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir outside, dir;
        MsgFile secret = dir_message(2);
        secret.from = "Root secret";
        const std::string target = outside.file("secret");
        write_msg_file(target, secret);
        const std::string secret_bytes = read_file(target);
        for (unsigned k : {2u, 3u}) write_msg_file(dir.file(std::to_string(k) + ".msg"), dir_message(k));
        std::filesystem::create_symlink(target, dir.file("5.msg")); // there when the area opens

        AreaHandle *area = open_area(dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
        ASSERT_NE(nullptr, area);
        EXPECT_EQ(2u, area->msg_count) << "a link is listed as a message";
        EXPECT_EQ(3u, area->highest_msg);
        if (std::string(c.link) != "5.msg") {
            std::filesystem::remove(dir.file("3.msg"));
            std::filesystem::create_symlink(target, dir.file(c.link));
        }
        c.operation(area);
        EXPECT_EQ(0, area->operations->close_area(area));

        EXPECT_EQ(secret_bytes, read_file(target));
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file(c.link)));
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("5.msg")));
    }
    EXPECT_EQ(0, alloc_stats().outstanding);
    close_api();
}

TEST(HostileInput, DamagedIndexedBases) {
    run_rounds("indexed base", AREA_INDEXED, [](const TempDir &dir, Rng &rng) {
        const std::string path = dir.file("base");
        Change change = write_damaged_base(path, rng);
        return std::make_pair(path, change);
    });
}

TEST(HostileInput, DamagedDirectoryAreas) {
    run_rounds("directory area", AREA_DIRECTORY, [](const TempDir &dir, Rng &rng) {
        Change change = write_damaged_directory(dir, rng);
        return std::make_pair(dir.path(), change);
    });
}

} // namespace
