// An indexed base held in memory: after one byte of parameters, the input
// up to the separator "<<fbi>>" is the data file and the rest the index
// file. The base is opened, perhaps locked (or locked by another handle
// first, so that everything runs unlocked and the library's own region
// locks are refused), walked by number with odd reads and by NUM_NEXT and
// NUM_PREVIOUS, purged by the purge program's walk with a fixed pattern,
// written to (perhaps inside the purge's locked batch, perhaps after
// another area of the same base, as another process would, wrote a message
// of its own) and closed.
//
// Oracles besides the sanitizers: reads report no more than asked; relative
// walks move and end; the purge deletes only messages that could match and
// loses, changes, repeats or unlinks no other; a base that was consistent
// stays so and keeps no matching message; a message written reads back
// under the number it was given, which lies within the count; no memory or
// file is kept after close; and every message the toolkit's repair of the
// files would keep before a write is still kept by its repair afterwards (a
// write into a damaged base never costs an intact message), where the
// frames the library reaches through the index and the chains are frames of
// repair's walk.
#include <cstdint>
#include <cstring>
#include <memory>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/base/base_internal.h"
#include "platform/memory/memory_files.h"
#include "platform/platform.h"
#include "lib/maintenance/base_check.h"
#include "lib/maintenance/base_repair.h"
#include "lib/maintenance/finding.h"
#include "prog/vesprill/purge.h"
#include "support/base_checker.h"
#include "support/base_soundness.h"
#include "support/base_fixture.h"
#include "tessaly/tessaly.h"

namespace {

namespace memory = tessaly::platform::memory;
namespace platform = tessaly::platform;
using fuzzing::Input;
using testing_support::BaseView;

constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
const std::string kBase = "/mem/base";
constexpr std::size_t kSlack = 1 << 16;

enum Flags : std::uint8_t {
    kLock = 1,         // lock_area around the purge and around the write
    kForeignLock = 2,  // another handle holds the region lock through the purge
    kWriteNew = 4,     // a new message
    kReplaceFirst = 8, // message 1 replaced
    kEcho = 16,
    kOtherWriter = 32, // another area of the base writes a new message first
    kWriteInBatch = 64, // with kLock: the write joins the purge's locked batch
};

BaseView files_now() {
    std::string data, index;
    memory::file_bytes(kBase + ".fbd", &data);
    memory::file_bytes(kBase + ".fbi", &index);
    return testing_support::view_of(data, index);
}

// The most messages the files could hold: each takes a frame header and a
// message header in the data file, and an entry in the index.
std::uint32_t most_messages(const BaseView &v) {
    return static_cast<std::uint32_t>(v.data.size() / (28 + 238) + 2);
}

void read_oddly(MessageHandle *msg, std::uint8_t seed) {
    const AreaOperations *ops = msg->area->operations;
    const std::uint32_t length = ops->get_text_length(msg);
    const std::uint32_t control_length = ops->get_control_length(msg);
    const std::uint32_t counts[] = {length % 70000, 1, seed, length > seed ? length - seed : 0, 0};
    const std::uint32_t offsets[] = {0, seed, length, length - 1, 0xFFFFFFFFu};
    for (int i = 0; i < 2; ++i) {
        const std::uint32_t offset = offsets[(seed + i) % 5];
        const std::uint32_t count = counts[(seed / 5 + i) % 5] % 70000;
        // A count of 0 asks for the rest of the text, at most 65,535 bytes.
        const std::uint32_t rest = offset < length ? length - offset : 0;
        const std::uint32_t room = count != 0 ? count : (rest < 0xFFFF ? rest : 0xFFFF);
        const std::uint32_t control_count = (control_length + seed * i) % 3000;
        auto text = std::make_unique<char[]>(room + 1);
        auto control = std::make_unique<char[]>(control_count + 1);
        MessageHeader header;
        const std::uint32_t got = ops->read_msg(msg, &header, offset, count, text.get(), control_count,
                                                control_count != 0 ? control.get() : nullptr);
        FUZZ_CHECK(got == kFailed || got <= room, "read of %u at %u reported %u (room %u)", count, offset, got, room);
    }
}

void walk(AreaHandle *area, const BaseView &files, std::uint8_t seed) {
    const AreaOperations *ops = area->operations;
    const std::uint32_t most = most_messages(files);
    for (std::uint32_t n = 1; n <= area->highest_msg && n <= most; ++n) {
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        if (msg == nullptr) continue;
        read_oddly(msg, static_cast<std::uint8_t>(seed + n));
        FUZZ_CHECK(ops->close_msg(msg) == 0, "close_msg");
        ops->uid_to_number(area, ops->number_to_uid(area, n), static_cast<std::uint16_t>(n % 3));
    }
    // Back to the start, then forward and back again by relative numbers.
    fuzzing::check_relative_walk(area, most);
}

// True when some message of the open area still matches the purge's
// patterns, as the purge itself would test it.
bool matching_message_left(AreaHandle *area, std::uint32_t most) {
    const AreaOperations *ops = area->operations;
    for (std::uint32_t n = 1; n <= area->highest_msg && n <= most; ++n) {
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        if (msg == nullptr) continue;
        const auto length = static_cast<std::uint16_t>(ops->get_text_length(msg));
        std::string text(std::size_t{length} + 1, '\0');
        MessageHeader header{};
        const bool found = length != 0 && ops->read_msg(msg, &header, 0, length, text.data(), 0, nullptr) != kFailed &&
                           match_message(&testing_support::soundness_patterns(), &header, text.data()) != nullptr;
        ops->close_msg(msg);
        if (found) return true;
    }
    return false;
}

// The messages the toolkit's repair leaves in the files, each as its stored
// bytes (message header, control information and text) with its frame:
// those of a healthy base as they are, none when the repair would refuse.
std::multimap<std::string, std::uint32_t> kept_by_repair(const BaseView &files) {
    namespace maint = tessaly::maint;
    maint::BaseImage image{{files.data.begin(), files.data.end()}, {files.index.begin(), files.index.end()}};
    if (image.data.size() < tessaly::base::kBaseHeaderSize) return {};
    if (maint::has_damage(maint::check_base_image(image))) {
        const maint::RepairPlan plan = maint::plan_repair(image);
        if (!plan.possible) return {};
        maint::apply_to_image(plan.change, &image);
        if (maint::has_damage(maint::check_base_image(image))) return {};
    }
    const BaseView repaired = testing_support::view_of({image.data.begin(), image.data.end()},
                                                       {image.index.begin(), image.index.end()});
    std::multimap<std::string, std::uint32_t> kept;
    for (std::uint32_t n = 0; n < repaired.header.message_count && n < repaired.entries.size(); ++n) {
        const std::uint32_t frame = repaired.entries[n].frame_offset;
        kept.emplace(repaired.data.substr(frame + 28, repaired.frame(frame).used_length), frame);
    }
    return kept;
}

// The frames (as before) of the messages before that are missing from after.
std::vector<std::uint32_t> missing(const std::multimap<std::string, std::uint32_t> &before,
                                   std::multimap<std::string, std::uint32_t> after) {
    std::vector<std::uint32_t> gone;
    for (const auto &[message, frame] : before) {
        auto it = after.find(message);
        if (it == after.end()) gone.push_back(frame);
        else after.erase(it);
    }
    return gone;
}

// True when every frame header the library reaches (through an index
// entry, a chain end of the header, or a link of such a frame) is a frame of
// repair's walk over the file. Where one is not, two frames claim the same
// bytes: repair keeps the one earlier in the file, the library follows its
// own links, and it cannot tell without a walk of the whole data file.
bool library_and_repair_agree(const BaseView &files) {
    namespace maint = tessaly::maint;
    const maint::BaseImage image{{files.data.begin(), files.data.end()}, {files.index.begin(), files.index.end()}};
    if (image.data.size() < tessaly::base::kBaseHeaderSize) return true;
    std::set<std::uint32_t> walked;
    for (const maint::Region &r : maint::summarize(image, true).regions)
        if (r.framed) walked.insert(r.offset);
    std::vector<std::uint32_t> reached = {files.header.message_chain_head, files.header.message_chain_tail,
                                          files.header.free_chain_head, files.header.free_chain_tail};
    for (const auto &e : files.entries) reached.push_back(e.frame_offset);
    const std::size_t named = reached.size();
    for (std::size_t i = 0; i < named; ++i) {
        const auto f = files.frame(reached[i]);
        if (f.present) {
            reached.push_back(f.next_link);
            reached.push_back(f.prev_link);
        }
    }
    for (std::uint32_t at : reached) {
        const auto f = files.frame(at);
        if (at >= tessaly::base::kBaseHeaderSize && f.present && f.frame_id == tessaly::base::kFrameId &&
            walked.count(at) == 0)
            return false;
    }
    return true;
}

struct Written {
    bool done = false;
    std::uint32_t number = 0;
};

void check_read_back(AreaHandle *area, std::uint32_t number, const std::string &text);

const std::string kText = "A written message.\r";
const std::string kOtherText = "Another area's message.\r";

// Writes a message (number 0: a new one); the number is the one the
// library gave it, as its handle holds it: that message must read back.
Written write_message(AreaHandle *area, std::uint32_t number, const std::string &text) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_CREATE, number);
    if (msg == nullptr) return {};
    MessageHeader header{};
    std::strcpy(header.from, "Fuzz Writer");
    std::strcpy(header.to, "Reader");
    std::strcpy(header.subject, "Written");
    const char control[] = "\x01MSGID: 1:2/3 4";
    const bool ok = ops->write_msg(msg, 0, &header, text.data(), static_cast<std::uint32_t>(text.size()),
                                   static_cast<std::uint32_t>(text.size()), sizeof control, control) == 0;
    const std::uint32_t given = reinterpret_cast<tessaly::base::BaseMessageHandle *>(msg)->msg_number;
    const bool closed = ops->close_msg(msg) == 0;
    if (!ok || !closed) return {};
    return {true, given};
}

// Another process's new message: written through an area of its own, read
// back through it and the area closed. 1 when the message was written.
int write_from_other_area(bool echo) {
    AreaHandle *other = open_area(kBase.c_str(), AREA_MODE_EXISTING,
                                  static_cast<std::uint16_t>(AREA_INDEXED | (echo ? AREA_ECHO : 0)));
    if (other == nullptr) return 0;
    const Written w = write_message(other, 0, kOtherText);
    if (w.done) check_read_back(other, w.number, kOtherText);
    FUZZ_CHECK(other->operations->close_area(other) == 0, "close_area of the other area: lib_error %u", lib_error);
    return w.done ? 1 : 0;
}

// Read locked: only then does a numbered open that follows the cursor check
// the frame against the index (unlocked, links that agree with each other
// in a damaged base may lead to another message, by design).
void check_read_back(AreaHandle *area, std::uint32_t number, const std::string &expected) {
    const AreaOperations *ops = area->operations;
    const bool locked = ops->lock_area(area) == 0;
    // Walks go no further than the count: a message past it is out of sight.
    FUZZ_CHECK(number <= area->msg_count, "written message %u lies past the count %u", number, area->msg_count);
    MessageHandle *msg = ops->open_msg(area, MODE_READ, number);
    FUZZ_CHECK(msg != nullptr, "written message %u does not open: lib_error %u", number, lib_error);
    char text[64] = {}, control[64] = {};
    MessageHeader header{};
    const std::uint32_t got = ops->read_msg(msg, &header, 0, sizeof text - 1, text, sizeof control - 1, control);
    ops->close_msg(msg);
    if (locked) ops->unlock_area(area);
    FUZZ_CHECK(got != kFailed && expected == text, "text read back: '%s'", text);
    FUZZ_CHECK(std::strcmp(control, "\x01MSGID: 1:2/3 4") == 0, "control read back: '%s'", control);
    FUZZ_CHECK(std::strcmp(header.subject, "Written") == 0 && std::strcmp(header.to, "Reader") == 0,
               "header read back: '%s' to '%s'", header.subject, header.to);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    fuzzing::silence_stdout();
    Input in(bytes, size);
    const std::uint8_t flags = in.byte();
    const std::uint8_t seed = in.byte();
    const std::string data = in.until("<<fbi>>");
    const std::string index = in.rest();
    memory::reset();
    memory::put_directory("/mem");
    memory::put_file(kBase + ".fbd", data);
    memory::put_file(kBase + ".fbi", index);
    const BaseView before = testing_support::view_of(data, index);
    const bool was_sound = testing_support::check_base(before).empty();

    fuzzing::start_library();
    AreaHandle *area = open_area(kBase.c_str(), AREA_MODE_EXISTING,
                                 static_cast<std::uint16_t>(AREA_INDEXED | ((flags & kEcho) ? AREA_ECHO : 0)));
    if (area == nullptr) {
        FUZZ_CHECK(fuzzing::library_blocks() == 0 && memory::open_handles() == 0, "a failed open keeps memory");
        fuzzing::stop_library();
        return 0;
    }
    const AreaOperations *ops = area->operations;
    platform::File other = platform::kNoFile;
    if ((flags & kForeignLock) != 0) {
        other = platform::open_file((kBase + ".fbd").c_str(), platform::kReadWrite);
        (void)platform::lock_region(other, 0, 1); // held or not, the run's oracles are the same
    }
    const bool writes = (flags & (kWriteNew | kReplaceFirst)) != 0;
    const std::uint32_t write_number = (flags & kReplaceFirst) != 0 ? 1 : 0;
    const bool locked = (flags & kLock) != 0 && ops->lock_area(area) == 0;
    const bool in_batch = locked && writes && (flags & kWriteInBatch) != 0;
    walk(area, before, seed);
    scan_messages(&testing_support::soundness_patterns(), area);
    // In the batch the write follows the purge's kills before any of them
    // is stored.
    const Written batch_write = in_batch ? write_message(area, write_number, kText) : Written{};
    if (locked) ops->unlock_area(area);
    if (batch_write.done) check_read_back(area, batch_write.number, kText);

    // A message limit or a replacement may take any message with it.
    const bool any_may_go = before.header.message_limit != 0 || write_number != 0;
    const BaseView purged = files_now();
    const std::string purge_problem = testing_support::judge_change(before, purged, in_batch && any_may_go,
                                                                    batch_write.done ? 1 : 0);
    FUZZ_CHECK(purge_problem.empty(), "after the purge: %s", purge_problem.c_str());
    if (was_sound) {
        const std::string problem = testing_support::check_base(purged);
        FUZZ_CHECK(problem.empty(), "a sound base broken by the purge: %s", problem.c_str());
        if (other == platform::kNoFile)
            FUZZ_CHECK(!matching_message_left(area, most_messages(purged)), "the purge left a matching message");
    }

    // The foreign holder of the lock lets go after the purge, as a reader's
    // run ends: a close, or a write, waits seconds for a lock held
    // elsewhere before it gives up (-1), which no fuzzing run can afford.
    if (other != platform::kNoFile) {
        platform::close_file(other);
        other = platform::kNoFile;
    }

    if (writes && !in_batch) {
        const int others = (flags & kOtherWriter) != 0 ? write_from_other_area((flags & kEcho) != 0) : 0;
        const bool relock = (flags & kLock) != 0 && ops->lock_area(area) == 0;
        const Written w = write_message(area, write_number, kText);
        if (relock) ops->unlock_area(area);
        if (w.done) check_read_back(area, w.number, kText);
        const BaseView written = files_now();
        const bool limited = written.header.message_limit != 0;
        const std::string problem =
            testing_support::judge_change(purged, written, limited || any_may_go, (w.done ? 1 : 0) + others);
        FUZZ_CHECK(problem.empty(), "after the write: %s", problem.c_str());
        if (was_sound) {
            const std::string broken = testing_support::check_base(written);
            FUZZ_CHECK(broken.empty(), "a sound base broken by the write: %s", broken.c_str());
        }
        // A message limit may take any message; a replacement the one it
        // replaces.
        if (!limited && purged.header.message_limit == 0 && library_and_repair_agree(purged)) {
            const std::vector<std::uint32_t> gone = missing(kept_by_repair(purged), kept_by_repair(written));
            FUZZ_CHECK(gone.size() <= (write_number != 0 ? 1u : 0u),
                       "%zu messages that repair kept before the write are lost to it, the first in frame %u",
                       gone.size(), gone.empty() ? 0 : gone.front());
        }
    }

    FUZZ_CHECK(ops->close_area(area) == 0, "close_area: lib_error %u", lib_error);
    // The one message written needs a few hundred bytes: nothing is written
    // far past the end of either file, wherever its damaged fields point.
    FUZZ_CHECK(memory::furthest_write(kBase + ".fbd") <= data.size() + kSlack, "a write reaches %zu in a data file of %zu",
               memory::furthest_write(kBase + ".fbd"), data.size());
    FUZZ_CHECK(memory::furthest_write(kBase + ".fbi") <= index.size() + kSlack,
               "a write reaches %zu in an index file of %zu", memory::furthest_write(kBase + ".fbi"), index.size());
    if (was_sound) {
        const std::string broken = testing_support::check_base(files_now());
        FUZZ_CHECK(broken.empty(), "a sound base broken by close: %s", broken.c_str());
    }
    FUZZ_CHECK(fuzzing::library_blocks() == 0, "%ld blocks kept after close", fuzzing::library_blocks());
    FUZZ_CHECK(memory::open_handles() == 0, "%d files kept open after close", memory::open_handles());
    fuzzing::stop_library();
    return 0;
}
