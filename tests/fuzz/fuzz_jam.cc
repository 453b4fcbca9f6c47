// A JAM base held in memory: after one byte of flags, the input up to the
// separator "<<jdt>>" is the header file, up to "<<jdx>>" the text file,
// and the rest the index file. The base is read whole, then changed as the
// flags say (a new message, a kill of the first message, the first
// message's header rewritten to a longer subject, each perhaps inside
// lock_area), then read whole again.
//
// Oracles besides the sanitizers: reads report no more than asked and
// relative walks move and end; every message that read before the changes
// reads the same afterwards (header, control information, text), except
// the one killed (gone) and the one rewritten (its new subject, the rest
// the same), and a text or subfields that ran past the end of their file,
// which may run on into what was appended since (such a message must
// still read); a message written reads back under the number it was given;
// no memory or file handle is kept after close.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/memory/memory_files.h"
#include "tessaly/tessaly.h"

namespace {

namespace memory = tessaly::platform::memory;
using fuzzing::Input;

constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
const std::string kBase = "/mem/base";
const char kNewText[] = "A new message.\r";
const char kNewSubject[] = "a subject longer than most subjects are";

enum Flags : std::uint8_t {
    kLock = 1,
    kWriteNew = 2,
    kKillFirst = 4,
    kRewriteFirst = 8,
    kEcho = 16,
};

struct Message {
    MessageHeader header;
    std::string control, text;
    bool operator==(const Message &o) const {
        return std::memcmp(&header, &o.header, sizeof header) == 0 && control == o.control && text == o.text;
    }
};

bool read_one(AreaHandle *area, std::uint32_t number, Message *out) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_READ, number);
    if (msg == nullptr) return false;
    const std::uint32_t length = ops->get_text_length(msg);
    const std::uint32_t control_length = ops->get_control_length(msg);
    std::string text(length, '\0'), control(control_length, '\0');
    std::memset(&out->header, 0, sizeof out->header);
    const std::uint32_t got =
        ops->read_msg(msg, &out->header, 0, length, text.data(), control_length, control.data());
    FUZZ_CHECK(got == kFailed || got <= length, "read_msg placed %u of %u bytes", got, length);
    FUZZ_CHECK(ops->close_msg(msg) == 0, "close_msg of a read message failed");
    if (got == kFailed) return false;
    out->text = text.substr(0, got);
    out->control = control;
    return true;
}

// Every message that reads, by number.
std::map<std::uint32_t, Message> read_all(std::uint32_t index_records) {
    std::map<std::uint32_t, Message> all;
    AreaHandle *area = open_area(kBase.c_str(), AREA_MODE_READ_ONLY, AREA_JAM);
    if (area == nullptr) return all;
    const std::uint32_t highest = area->highest_msg;
    const std::uint32_t count = index_records < highest ? index_records : highest;
    for (std::uint32_t n = highest - count + 1; count != 0 && n <= highest && n != 0; ++n) {
        Message m;
        if (read_one(area, n, &m)) all[n] = m;
    }
    fuzzing::check_relative_walk(area, count + 1);
    FUZZ_CHECK(area->operations->close_area(area) == 0, "close_area failed");
    return all;
}

std::uint32_t write_new(AreaHandle *area) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
    if (msg == nullptr) return 0;
    MessageHeader h{};
    std::strcpy(h.to, "All");
    std::strcpy(h.subject, "new");
    const std::string control = "\x01MSGID: 1:2/3 4";
    const int r = ops->write_msg(msg, 0, &h, kNewText, sizeof kNewText - 1, sizeof kNewText - 1,
                                 static_cast<std::uint32_t>(control.size() + 1), control.c_str());
    const std::uint32_t before = area->highest_msg;
    FUZZ_CHECK(ops->close_msg(msg) == 0 || r != 0, "close_msg of a written message failed");
    return r == 0 ? before : 0;
}

bool rewrite(AreaHandle *area, std::uint32_t number) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_READ_WRITE, number);
    if (msg == nullptr) return false;
    MessageHeader h{};
    bool done = ops->read_msg(msg, &h, 0, 0, nullptr, 0, nullptr) == 0;
    std::strcpy(h.subject, kNewSubject);
    done = done && ops->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr) == 0;
    return ops->close_msg(msg) == 0 && done;
}

std::uint32_t le32(const std::string &b, std::uint64_t at) {
    if (b.size() < 4 || at > b.size() - 4) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// True when the stored text of message number ends past the end of the
// text file: what reads of it is cut by the file's end, and grows when a
// later text is appended there. Read from the input's bytes.
bool text_runs_past_end(const std::string &jhr, const std::string &jdt, const std::string &jdx, std::uint32_t number) {
    const std::uint64_t slot = std::uint64_t{number} - le32(jhr, 20);
    const std::uint32_t header = le32(jdx, slot * 8 + 4);
    return std::uint64_t{le32(jhr, std::uint64_t{header} + 60)} + le32(jhr, std::uint64_t{header} + 64) > jdt.size();
}

// The same for the header's subfields and the end of the header file:
// such a header reads on into a header appended since.
bool subfields_run_past_end(const std::string &jhr, const std::string &jdx, std::uint32_t number) {
    const std::uint64_t slot = std::uint64_t{number} - le32(jhr, 20);
    const std::uint32_t header = le32(jdx, slot * 8 + 4);
    return std::uint64_t{header} + 76 + le32(jhr, std::uint64_t{header} + 8) > jhr.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t flags = in.byte();
    const std::string jhr = in.until("<<jdt>>");
    const std::string jdt = in.until("<<jdx>>");
    const std::string jdx = in.rest();
    memory::reset();
    memory::put_directory("/mem");
    memory::put_file(kBase + ".jhr", jhr);
    memory::put_file(kBase + ".jdt", jdt);
    memory::put_file(kBase + ".jdx", jdx);
    memory::put_file(kBase + ".jlr", "");
    fuzzing::start_library();
    const auto records = static_cast<std::uint32_t>(jdx.size() / 8 + 1);
    const std::map<std::uint32_t, Message> before = read_all(records);

    std::uint32_t killed = 0, rewritten = 0, written = 0;
    AreaHandle *area = open_area(kBase.c_str(), AREA_MODE_EXISTING, AREA_JAM | ((flags & kEcho) != 0 ? AREA_ECHO : 0));
    if (area != nullptr) {
        const bool locked = (flags & kLock) != 0 && area->operations->lock_area(area) == 0;
        const std::uint32_t first = before.empty() ? 0 : before.begin()->first;
        if ((flags & kRewriteFirst) != 0 && first != 0 && rewrite(area, first)) rewritten = first;
        if ((flags & kKillFirst) != 0 && first != 0 && area->operations->kill_msg(area, first) == 0) killed = first;
        if ((flags & kWriteNew) != 0) written = write_new(area);
        if (locked) FUZZ_CHECK(area->operations->unlock_area(area) == 0, "unlock_area failed");
        FUZZ_CHECK(area->operations->close_area(area) == 0, "close_area failed");
    }
    const std::map<std::uint32_t, Message> after = read_all(records + 2);
    for (const auto &[number, message] : before) {
        if (number == killed) {
            FUZZ_CHECK(after.count(number) == 0, "killed message %u still reads", number);
            continue;
        }
        FUZZ_CHECK(after.count(number) == 1, "message %u was lost", number);
        if (subfields_run_past_end(jhr, jdx, number)) continue;
        Message expected = message;
        if (number == rewritten) {
            std::memset(expected.header.subject, 0, sizeof expected.header.subject);
            std::strcpy(expected.header.subject, kNewSubject);
        }
        // A text cut by the end of the text file may run on into a text
        // appended since.
        if (text_runs_past_end(jhr, jdt, jdx, number)) expected.text = after.at(number).text;
        FUZZ_CHECK(after.at(number) == expected, "message %u changed", number);
    }
    if (written != 0) {
        FUZZ_CHECK(after.count(written) == 1 && after.at(written).text == kNewText, "new message %u does not read back",
                   written);
    }
    FUZZ_CHECK(fuzzing::library_blocks() == 0 && memory::open_handles() == 0, "memory or a handle kept");
    fuzzing::stop_library();
    return 0;
}
