#include "prog/vesprill/purge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/read_ahead.h"
#include "prog/purge/console_report.h"
#include "prog/purge/walk.h"

namespace {

constexpr std::uint32_t READ_FAILED = 0xFFFFFFFFu;

// How long a purge waits for another program's lock on an area (a batch of
// writes, another purge) before it walks without it: at most kLockPatience
// for one area, and kRunPatience for all of a run's areas together, so that
// a reader holding the lock of every base (anyone who may read a base may
// lock it) costs a nightly run that long once, not kLockPatience per base.
// Once the run's patience is spent, each area is asked once and walked
// unlocked when its lock is not had at once.
constexpr std::chrono::seconds kLockPatience{5};
constexpr std::chrono::seconds kRunPatience{30};
constexpr std::chrono::milliseconds kLockRetry{20};

// What is left of the run's patience.
std::chrono::steady_clock::duration run_patience_left = kRunPatience;

// Locks the area, asking again while another process holds it; false when
// that process keeps it longer, or when the area's index cannot be held in
// memory at all (a base too large to lock), which asking again cannot mend.
// The program binds only open_api, open_area and close_api by ordinal, so it
// reads no lib_error: a look-up by unique id, which holds the index for a
// moment, tells the second case (it finds no message then).
bool lock_for_walk(AreaHandle *area) {
    const AreaOperations *ops = area->operations;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto give_up = start + std::min<Clock::duration>(kLockPatience, run_patience_left);
    bool locked = false;
    for (bool first = true;; first = false) {
        locked = ops->lock_area(area) == 0;
        if (locked || (first && ops->uid_to_number(area, 1, LOOKUP_NEXT) == 0)) break;
        const auto now = Clock::now();
        if (now >= give_up) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kLockRetry, give_up - now));
    }
    run_patience_left -= std::min<Clock::duration>(run_patience_left, Clock::now() - start);
    return locked;
}

// Reads the header and the first (length mod 65,536) bytes of the text and
// tests them. A message with no text, one whose buffer cannot be had and one
// that cannot be read count as not matching. The buffer is the caller's,
// kept from message to message.
const char *test_message(const ConfigArea *config, MessageHandle *msg, MessageHeader *header,
                         std::vector<char> &text) {
    const AreaOperations *ops = msg->area->operations;
    // One read moves at most 65,535 bytes, so the buffer size is 16-bit.
    auto length = static_cast<std::uint16_t>(ops->get_text_length(msg) & 0xFFFFu);
    if (length == 0) return nullptr;
    // One spare byte: the library puts no zero after the text, and the body
    // search runs to the first zero byte, which is put after what was read.
    try {
        if (text.size() < std::size_t{length} + 1) text.resize(std::size_t{length} + 1);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    const std::uint32_t got = ops->read_msg(msg, header, 0, length, text.data(), 0, nullptr);
    if (got == READ_FAILED) return nullptr;
    text[std::min<std::uint32_t>(got, length)] = '\0';
    return match_message(config, header, text.data());
}

// A header field as text: it ends at its last byte when it fills it.
std::string field_text(const char *field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// The purge program's test of one message: its bytes against the patterns.
class ByteTest final : public purge::MessageTest {
public:
    explicit ByteTest(const ConfigArea *config) : config_(config) {}

    purge::Tested test(AreaHandle *area, std::uint32_t n, purge::Finding &finding) override {
        const AreaOperations *ops = area->operations;
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        if (msg == nullptr) return purge::Tested::absent;
        MessageHeader header{};
        const char *found = test_message(config_, msg, &header, text_);
        ops->close_msg(msg);
        if (found == nullptr) return purge::Tested::kept;
        finding.from = field_text(header.from, sizeof header.from);
        finding.to = field_text(header.to, sizeof header.to);
        finding.subject = field_text(header.subject, sizeof header.subject);
        finding.text = found == header.to        ? finding.to
                       : found == header.from    ? finding.from
                       : found == header.subject ? finding.subject
                                                 : std::string(found);
        return purge::Tested::matches;
    }

private:
    const ConfigArea *config_;
    std::vector<char> text_;
};

// How many files the read-ahead may run past the walk: enough to keep the
// disk busy with many reads at once, few enough that what it brings in is
// still in memory when the walk comes to it.
constexpr std::size_t kReadAheadWindow = 512;

// The console lines, with a directory area's message files read ahead of
// the walk: in number order, as far as the walk has come through them.
class WalkAhead final : public purge::ConsoleReport {
public:
    // Asks the area for its messages (library calls, made by the walk's own
    // thread before the helper starts; the helper never calls the library).
    WalkAhead(const char *directory, AreaHandle *area) {
        const AreaOperations *ops = area->operations;
        std::vector<std::string> names;
        for (std::uint32_t uid = 1;;) {
            const std::uint32_t n = ops->uid_to_number(area, uid, LOOKUP_NEXT);
            if (n == 0 || n == READ_FAILED) break;
            numbers_.push_back(n);
            // A directory area's message files are named by their numbers.
            names.push_back(std::to_string(n) + ".msg");
            const std::uint32_t next = ops->number_to_uid(area, n);
            if (next == READ_FAILED || next < uid) break;
            uid = next + 1;
            if (uid == 0) break;
        }
        helper_ = tessaly::platform::start_read_ahead(directory, std::move(names), kReadAheadWindow);
    }
    ~WalkAhead() override { tessaly::platform::stop_read_ahead(helper_); }
    WalkAhead(const WalkAhead &) = delete;
    WalkAhead &operator=(const WalkAhead &) = delete;

    void reached(std::uint32_t n) override {
        if (helper_ == nullptr) return;
        while (at_ < numbers_.size() && numbers_[at_] < n) ++at_;
        tessaly::platform::read_ahead_reached(helper_, at_);
    }

private:
    std::vector<std::uint32_t> numbers_;
    std::size_t at_ = 0;
    tessaly::platform::ReadAhead *helper_ = nullptr;
};

// The walk, its counts unused: the program's exit status tells a run done,
// whatever it could delete (its "Can't delete" lines say what it could not).
void walk(AreaHandle *area, purge::MessageTest &test, purge::Report &report) {
    static_cast<void>(purge::walk_area(area, test, report));
}

} // namespace

int start_library() {
    LibrarySetup setup{};
    setup.version = 1;
    setup.default_zone = 1;
    return open_api(&setup) == 0 ? 0 : -1;
}

void stop_library() { close_api(); }

void scan_area(const ConfigArea *config) {
    const purge::AreaSpec spec = purge::parse_area_spec(*config);
    AreaHandle *area = open_area(spec.name, AREA_MODE_EXISTING, spec.type);
    if (area == nullptr) {
        purge::ConsoleReport().cannot_open(spec);
        return;
    }
    purge::ConsoleReport().area_start(spec, *area);
    // Unlocked, the walk only deletes what it tested: a kill refuses a
    // number that has come to name another message meanwhile.
    lock_for_walk(area);
    ByteTest test(config);
    if (spec.type == AREA_DIRECTORY) {
        // Many small files, read in number order: read ahead of the walk.
        WalkAhead ahead(spec.name, area);
        walk(area, test, ahead);
    } else {
        purge::ConsoleReport report;
        walk(area, test, report);
    }
    area->operations->close_area(area);
}

void scan_messages(const ConfigArea *config, AreaHandle *area) {
    ByteTest test(config);
    purge::ConsoleReport report;
    walk(area, test, report);
}

const char *match_message(const ConfigArea *config, const MessageHeader *header, const char *text) {
    for (const KillPattern *p = config->patterns; p != nullptr; p = p->next) {
        if ((p->fields & FIELD_TO) && text_search(header->to, p->text)) return header->to;
        if ((p->fields & FIELD_FROM) && text_search(header->from, p->text)) return header->from;
        if ((p->fields & FIELD_SUBJECT) && text_search(header->subject, p->text))
            return header->subject;
        if ((p->fields & FIELD_BODY) && text_search(text, p->text)) return p->text;
    }
    return nullptr;
}
