// The rollback journal's reader: a journal a dead writer left is checked
// whole, then rolled back and replayed, or set aside (journal.h).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

#include "lib/base/journal.h"
#include "lib/base/journal_format.h"
#include "lib/coding.h"
#include "lib/set_aside.h"

namespace tessaly::base {

using namespace journal_format;
using coding::get_u16;
using coding::get_u32;
using platform::File;
using platform::kNoFile;

namespace {

// A journal longer than this is not one this library wrote, whatever the
// files' lengths.
constexpr std::uint64_t kLargestJournal = 0x40000000u;
// Room for the notes and facts of the steps of a batch beyond its images.
constexpr std::uint64_t kJournalMargin = 1u << 20;

std::uint64_t get_u64(const std::uint8_t *p) { return get_u32(p) | std::uint64_t{get_u32(p + 4)} << 32; }

struct Span {
    int file;
    std::uint32_t offset, length;
};
struct Written {
    Span span;
    std::uint32_t sum;
};

struct Segment {
    std::uint16_t kind;
    std::uint32_t size; // header and payload
    std::uint32_t lengths[kJournalFiles];
    std::uint8_t boot[platform::kBootIdSize];
    std::vector<Span> intents;
    std::vector<std::pair<Span, const std::uint8_t *>> images;
    std::vector<std::pair<const std::uint8_t *, std::uint32_t>> notes;
    bool has_facts = false;
    std::uint32_t flags = 0;
    std::uint32_t after[kJournalFiles] = {kNotMeasured, kNotMeasured};
    std::vector<Written> written;
};

struct Identity {
    platform::FileIdentity files[kJournalFiles];
    std::uint32_t lengths[kJournalFiles];
    bool harmless[kJournalFiles];
};

struct Parsed {
    std::uint16_t format = 0;
    std::uint32_t salt = 0;
    std::vector<Segment> segments;
    Identity identity{};
    std::uint32_t whole = 0; // bytes of the whole segments
    bool damaged = false;
    bool gap = false; // damaged as a whole segment follows a bad one
    std::string why;
};

// Reads the records of a payload into s, as the format allows them.
bool parse_records(const std::uint8_t *p, std::uint32_t size, std::uint16_t format, std::size_t index,
                   Segment *s) {
    std::uint32_t at = 0;
    bool first = true;
    while (at < size) {
        if (size - at < kRecordHeaderSize) return false;
        const std::uint8_t type = p[at];
        const int file = p[at + 1];
        const std::uint32_t offset = get_u32(p + at + 4), length = get_u32(p + at + 8);
        at += kRecordHeaderSize;
        if (length > size - at || file >= kJournalFiles) return false;
        const std::uint8_t *bytes = p + at;
        at += length;
        const bool step = s->kind == kStepSegment;
        if (s->has_facts) return false; // the facts end a commit
        if (type == kImageRecord && step) {
            if (std::uint64_t{offset} + length > kNotMeasured) return false;
            s->images.push_back({{file, offset, length}, bytes});
        } else if (type == kNoteRecord && !step) {
            s->notes.push_back({bytes, length});
        } else if (has_facts(format) && type == kIntentRecord && (step ? first : s->intents.empty())) {
            // A step's ranges about to be written; a commit's, written after it.
            if (length % kIntentSize != 0) return false;
            for (std::uint32_t i = 0; i < length; i += kIntentSize) {
                if (bytes[i] >= kJournalFiles) return false;
                s->intents.push_back({bytes[i], get_u32(bytes + i + 1), get_u32(bytes + i + 5)});
            }
        } else if (has_facts(format) && type == kFactsRecord && !step && index != 0) {
            if (length < 8 || (length - 8) % kWrittenSize != 0) return false;
            s->has_facts = true;
            s->flags = offset;
            s->after[0] = get_u32(bytes);
            s->after[1] = get_u32(bytes + 4);
            for (std::uint32_t i = 8; i < length; i += kWrittenSize) {
                if (bytes[i] >= kJournalFiles) return false;
                s->written.push_back({{bytes[i], get_u32(bytes + i + 1), get_u32(bytes + i + 5)},
                                      get_u32(bytes + i + 9)});
            }
        } else {
            return false;
        }
        first = false;
    }
    if (!has_facts(format)) return true;
    // This format: a step begins with its intents, a commit ends with its
    // facts, and the batch begins with the identity.
    if (index == 0) return s->kind == kCommitSegment && s->notes.size() == 1 && s->notes[0].second == kIdentitySize &&
                           s->notes[0].first[0] == kIdentityNote;
    return s->kind == kStepSegment ? !first : s->has_facts;
}

// A whole segment of the batch at offset: its payload size, or -1.
std::int64_t whole_segment(const std::vector<std::uint8_t> &j, std::size_t at) {
    if (j.size() - at < kSegmentHeaderSize) return -1;
    const std::uint8_t *h = j.data() + at;
    const std::uint32_t payload = get_u32(h + 40);
    if (get_u32(h) != kMagic || payload > j.size() - at - kSegmentHeaderSize) return -1;
    const std::uint32_t sum = segment_checksum(h, h + kSegmentHeaderSize, payload, get_u16(h + 14));
    return sum == get_u32(h + 44) ? std::int64_t{payload} : std::int64_t{-1};
}

void read_identity(const std::uint8_t *p, Identity *id) {
    p += 1;
    for (int i = 0; i < kJournalFiles; ++i, p += 20) {
        id->files[i] = {get_u64(p), get_u64(p + 8)};
        id->lengths[i] = get_u32(p + 16);
    }
    id->harmless[0] = (p[0] & 1) != 0;
    id->harmless[1] = (p[0] & 2) != 0;
}

// The segments of the journal. Only the last may be cut short or fail its
// checks: a whole segment of the batch after a fault makes it damaged.
Parsed parse_journal(const std::vector<std::uint8_t> &j) {
    Parsed out;
    std::size_t at = 0;
    while (at < j.size()) {
        const std::int64_t payload = whole_segment(j, at);
        if (payload < 0) break;
        const std::uint8_t *h = j.data() + at;
        const std::uint16_t format = get_u16(h + 14);
        if (out.segments.empty()) {
            if (!known_format(format)) {
                out.format = format;
                return out; // a later format: not read further
            }
            out.format = format;
            out.salt = get_u32(h + 4);
        }
        if (format != out.format || get_u32(h + 4) != out.salt || get_u32(h + 8) != out.segments.size()) break;
        Segment s;
        s.kind = get_u16(h + 12);
        s.size = kSegmentHeaderSize + static_cast<std::uint32_t>(payload);
        s.lengths[0] = get_u32(h + 16);
        s.lengths[1] = get_u32(h + 20);
        std::memcpy(s.boot, h + 24, platform::kBootIdSize);
        if ((s.kind != kStepSegment && s.kind != kCommitSegment) ||
            !parse_records(h + kSegmentHeaderSize, static_cast<std::uint32_t>(payload), out.format,
                           out.segments.size(), &s))
            break;
        if (has_facts(out.format) && out.segments.empty()) read_identity(s.notes[0].first, &out.identity);
        out.segments.push_back(std::move(s));
        at += kSegmentHeaderSize + static_cast<std::size_t>(payload);
    }
    out.whole = static_cast<std::uint32_t>(at);
    if (at == j.size()) return out;
    if (out.format == kEarlierFormat) {
        out.damaged = true;
        out.why = "a segment is cut short or fails its checksum";
        return out;
    }
    if (out.segments.empty()) {
        out.damaged = true;
        out.why = "its first segment is cut short or fails its checks";
        return out;
    }
    for (std::size_t p = at + 1; p + kSegmentHeaderSize <= j.size(); ++p)
        if (get_u32(j.data() + p) == kMagic && get_u32(j.data() + p + 4) == out.salt &&
            get_u32(j.data() + p + 8) >= out.segments.size() && whole_segment(j, p) >= 0) {
            out.damaged = true;
            out.gap = true;
            out.why = "a segment before the last is damaged";
            return out;
        }
    return out; // the last segment was cut short: the journal ends before it
}

// Ranges of the files, merged, for "is any of this range in it".
class SpanSet {
public:
    void add(const Span &s) {
        if (s.length == 0) return;
        std::uint64_t a = s.offset, b = std::uint64_t{s.offset} + s.length;
        auto &m = spans_[s.file];
        auto it = m.upper_bound(a);
        if (it != m.begin() && std::prev(it)->second >= a) --it;
        while (it != m.end() && it->first <= b) {
            a = std::min(a, it->first);
            b = std::max(b, it->second);
            it = m.erase(it);
        }
        m[a] = b;
    }
    bool overlaps(const Span &s) const {
        const auto &m = spans_[s.file];
        const std::uint64_t a = s.offset, b = std::uint64_t{s.offset} + s.length;
        auto it = m.upper_bound(a);
        if (it != m.begin() && std::prev(it)->second > a) return true;
        return it != m.end() && it->first < b;
    }

private:
    std::map<std::uint64_t, std::uint64_t> spans_[kJournalFiles];
};

void add_segment(SpanSet *set, const Segment &s) {
    for (const Span &i : s.intents) set->add(i);
    for (const auto &i : s.images) set->add(i.first);
    for (const Written &w : s.written) set->add(w.span);
}

bool matches(const File files[], const Written &w) {
    std::uint32_t sum = 0;
    return checksum_of_range(files[w.span.file], w.span.offset, w.span.length, &sum) && sum == w.sum;
}

// matches, for the files as the undo of the tail (the segments from tail
// on: the step a process died in, and the steps a restart found unwritten)
// will leave them: where the tail saved bytes before writing over them,
// those count, not what the files hold now. A later step that wrote over a
// committed step's range (the next piece of a text over the zero byte that
// ended the frame) must not make that commit look lost after a restart.
bool matches_after_tail(const Parsed &p, std::size_t tail, const File files[], const Written &w) {
    const std::uint64_t from = w.span.offset, to = from + w.span.length;
    std::vector<const std::pair<Span, const std::uint8_t *> *> over;
    for (std::size_t i = tail; i < p.segments.size(); ++i)
        for (const auto &image : p.segments[i].images)
            if (image.first.file == w.span.file && image.first.offset < to &&
                from < std::uint64_t{image.first.offset} + image.first.length)
                over.push_back(&image);
    if (over.empty()) return matches(files, w);
    std::vector<std::uint8_t> bytes(w.span.length);
    if (read_at(files[w.span.file], w.span.offset, bytes.data(), w.span.length) != w.span.length) return false;
    // Latest first, so that the earliest saved bytes, which the undo leaves, win.
    for (auto it = over.rbegin(); it != over.rend(); ++it) {
        const Span &s = (*it)->first;
        const std::uint64_t a = std::max<std::uint64_t>(from, s.offset);
        const std::uint64_t b = std::min<std::uint64_t>(to, std::uint64_t{s.offset} + s.length);
        std::memcpy(bytes.data() + (a - from), (*it)->second + (a - s.offset), static_cast<std::size_t>(b - a));
    }
    return range_checksum(bytes.data(), bytes.size()) == w.sum;
}

bool known_boot(const std::uint8_t *id) {
    for (int i = 0; i < platform::kBootIdSize; ++i)
        if (id[i] != 0) return true;
    return false;
}

// Whether the journal was begun in this boot of the system (a process died,
// the kernel kept its writes) rather than before a restart.
bool written_this_boot(const Parsed &p) {
    return !p.segments.empty() && known_boot(this_boot()) && known_boot(p.segments.front().boot) &&
           platform::same_boot(this_boot(), p.segments.front().boot);
}

// Where the unsettled part begins: the last recovery summary, which stands
// for every step before it (its notes are replayed, nothing before it is
// undone again), or the segment after the identity.
std::size_t settled_end(const Parsed &p) {
    std::size_t end = 1; // the identity
    for (std::size_t i = 0; i < p.segments.size(); ++i)
        if (p.segments[i].has_facts && (p.segments[i].flags & kRecoverySummary) != 0) end = i;
    return end;
}

// For each committed step after the settled part, whether the bytes it wrote
// (restricted to those below the batch's lengths when below_batch) are in
// the files; a range a later segment covers is not asked about.
std::vector<bool> verify_commits(const Parsed &p, const File files[], bool below_batch) {
    std::vector<bool> good(p.segments.size(), true);
    SpanSet later;
    const std::size_t from = settled_end(p);
    for (std::size_t i = p.segments.size(); i-- > from;) {
        const Segment &s = p.segments[i];
        for (const Written &w : s.written) {
            if (below_batch && std::uint64_t{w.span.offset} + w.span.length > p.identity.lengths[w.span.file]) continue;
            // File 0's head (the base header) may be merged again outside a
            // batch, by a process closing the base after its batch failed.
            if (below_batch && w.span.file == 0 && w.span.offset < kHeadBytes) continue;
            if (!later.overlaps(w.span) && !matches(files, w)) good[i] = false;
        }
        add_segment(&later, s);
    }
    return good;
}

std::int64_t length_of(File f) { return platform::file_length(f); }

// In the boot that wrote it: the files are as the journal's last commit left
// them, changed since only where a later segment says. "" when they are.
std::string state_mismatch(const Parsed &p, const File files[]) {
    const std::vector<bool> good = verify_commits(p, files, true);
    if (std::find(good.begin(), good.end(), false) != good.end())
        return "bytes a committed step wrote are not in the files";
    std::size_t last = 0;
    bool rewritten = false; // file 1's length
    for (std::size_t i = 0; i < p.segments.size(); ++i)
        if (p.segments[i].kind == kCommitSegment) {
            last = i;
            if ((p.segments[i].flags & (kOutcomeFollows | kRecoverySummary)) != 0) rewritten = true;
        }
    if (last + 1 == p.segments.size()) {
        const std::uint32_t *expected = last == 0 ? p.identity.lengths : p.segments[last].after;
        for (int f = 0; f < kJournalFiles; ++f) {
            if (expected[f] == kNotMeasured || (f == 1 && rewritten)) continue;
            const std::int64_t n = length_of(files[f]);
            if (n < 0 || (p.identity.harmless[f] ? n < expected[f] : n != expected[f]))
                return "the files' lengths are not those the journal left";
        }
    }
    return {};
}

// The earlier format: recovered only when its recorded lengths are the files'.
std::string earlier_mismatch(const Parsed &p, const File files[]) {
    for (int f = 0; f < kJournalFiles; ++f) {
        std::uint32_t recorded = kNotMeasured;
        for (const Segment &s : p.segments)
            if (s.lengths[f] != kNotMeasured) recorded = s.lengths[f];
        if (recorded == kNotMeasured) continue;
        if (length_of(files[f]) != recorded) return "the files' lengths are not those it recorded";
    }
    return {};
}

// What the journal is, for these files; the files' state is compared only
// when compare_state (the caller holds the lock).
JournalVerdict judge(const Parsed &p, const File files[], bool compare_state, std::string *why) {
    const bool same_boot = written_this_boot(p);
    // After a restart a segment may be missing before a later one: the
    // writer syncs at the batch's first segment and before it overwrites
    // bytes it saved, and the disk may keep the segments between in any
    // order. Their steps only grew the files: the journal ends at the first
    // missing one. In the boot that wrote it, that is damage.
    if (p.damaged && !(p.gap && !same_boot)) {
        *why = p.why;
        return JournalVerdict::kDamaged;
    }
    if (!known_format(p.format)) {
        *why = "it is of a later format (" + std::to_string(p.format) + ")";
        return JournalVerdict::kUnknownFormat;
    }
    if (p.segments.empty()) return JournalVerdict::kNone;
    if (p.format == kEarlierFormat) {
        *why = compare_state ? earlier_mismatch(p, files) : std::string();
        return why->empty() ? JournalVerdict::kPending : JournalVerdict::kForeign;
    }
    for (int f = 0; f < kJournalFiles; ++f) {
        if (files[f] == kNoFile) continue; // a check of a base without its index
        platform::FileIdentity id;
        if (platform::file_identity(files[f], &id) != 0) {
            *why = "the base's files cannot be asked which they are";
            return JournalVerdict::kDamaged;
        }
        // Device numbers may change with a restart; inode numbers do not.
        if (id.index != p.identity.files[f].index || (same_boot && id.device != p.identity.files[f].device)) {
            *why = "it was written for other files";
            return JournalVerdict::kForeign;
        }
    }
    if (compare_state && same_boot) *why = state_mismatch(p, files);
    return why->empty() ? JournalVerdict::kPending : JournalVerdict::kForeign;
}

// The journal's bytes when its size is within what its batch can need.
int read_journal(File j, const File files[], std::vector<std::uint8_t> *bytes, std::string *why) {
    const std::int64_t size = length_of(j);
    if (size < 0) {
        *why = "it cannot be read";
        return -1;
    }
    if (size == 0) return 0; // emptied by the last batch: the usual case
    std::uint64_t limit = kJournalMargin;
    // The batch's lengths from its identity (a pack shrinks the files).
    std::uint8_t first[kSegmentHeaderSize + kRecordHeaderSize + kIdentitySize];
    const std::int64_t got = read_at(j, 0, first, sizeof first);
    if (got < 0) {
        *why = "it cannot be read";
        return -1;
    }
    const bool identity = got == static_cast<std::int64_t>(sizeof first) && has_facts(get_u16(first + 14));
    for (int f = 0; f < kJournalFiles; ++f) {
        const std::int64_t n = length_of(files[f]);
        std::uint64_t most = n < 0 ? 0 : static_cast<std::uint64_t>(n);
        const std::uint8_t *recorded = first + kSegmentHeaderSize + kRecordHeaderSize + 1 + 20 * f + 16;
        if (identity) most = std::max<std::uint64_t>(most, get_u32(recorded));
        else if (got >= 24) most = std::max<std::uint64_t>(most, get_u32(first + 16 + 4 * f) == kNotMeasured ? 0 : get_u32(first + 16 + 4 * f));
        // Each step saves at most what it overwrites; the notes of a batch
        // are a few times the size of what it adds.
        limit += 4 * most;
    }
    limit = std::min(limit, kLargestJournal);
    if (static_cast<std::uint64_t>(size) > limit) {
        *why = "it is " + std::to_string(size) + " bytes, more than a batch of this base can need";
        return -1;
    }
    try {
        bytes->resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc &) {
        *why = "there is no memory to read it";
        return -1;
    }
    if (read_at(j, 0, bytes->data(), static_cast<std::uint32_t>(size)) != size) {
        *why = "it cannot be read";
        return -1;
    }
    return 0;
}

// Opens the journal: kNoFile with *verdict kNone when there is none to
// recover, kDamaged when one is there that cannot be used.
File open_journal(const std::string &path, unsigned access, JournalVerdict *verdict, std::string *why) {
    *verdict = JournalVerdict::kNone;
    const File j = platform::open_file(path.c_str(), access | platform::kSoleName);
    if (j != kNoFile) return j;
    std::int64_t length = 0;
    const platform::EntryKind kind = platform::entry_kind(path.c_str(), &length);
    if (kind == platform::EntryKind::kMissing || (kind == platform::EntryKind::kPlainFile && length == 0))
        return kNoFile;
    *verdict = JournalVerdict::kDamaged;
    *why = kind == platform::EntryKind::kPlainFile ? "it cannot be opened" : "it is not a plain file";
    return kNoFile;
}

// The length an undo from segment first cuts file f back to: the first
// segment of a step that wrote the file knows it.
std::uint32_t undo_length(const Parsed &p, std::size_t first, int f) {
    for (std::size_t i = first; i < p.segments.size(); ++i)
        if (p.segments[i].lengths[f] != kNotMeasured) return p.segments[i].lengths[f];
    return kNotMeasured;
}

// The length of file f that the commits before first_undone leave: the last
// one's, or the batch's at its start; kNotMeasured when the replay makes it
// (file 1 after a step whose outcome follows it) or it is not known.
std::uint32_t kept_length(const Parsed &p, std::size_t first_undone, int f) {
    for (std::size_t i = first_undone; i-- > 1;) {
        const Segment &s = p.segments[i];
        if (!s.has_facts) continue;
        if (f == 1 && (s.flags & (kOutcomeFollows | kRecoverySummary)) != 0) return kNotMeasured;
        if (s.after[f] != kNotMeasured) return s.after[f];
    }
    return p.identity.lengths[f];
}

// Undoes the segments from first_undone on, replays the notes of the commits
// before (from the last summary on), then empties the journal. 0 or -1.
int roll_back(const Parsed &p, std::size_t first_undone, File j, const File files[], JournalReplay *replay) {
    const bool same_boot = written_this_boot(p);
    bool ok = true;
    for (std::size_t i = p.segments.size(); i-- > first_undone;)
        for (auto r = p.segments[i].images.rbegin(); r != p.segments[i].images.rend(); ++r)
            ok = write_at(files[r->first.file], r->first.offset, r->second, r->first.length) && ok;
    if (first_undone < p.segments.size()) {
        for (int f = 0; f < kJournalFiles; ++f) {
            const std::uint32_t keep = undo_length(p, first_undone, f);
            if (keep == kNotMeasured) continue;
            const std::int64_t n = length_of(files[f]);
            if (n < 0 || (n > keep && platform::set_file_length(files[f], keep) != 0)) ok = false;
        }
    }
    // A file may still hold bytes past the length the last kept commit
    // found: those of a step that never committed. For a file whose growth
    // needed no undo of its own, in any boot; after a restart, for both,
    // since the segment announcing a growth may be lost when the growth was
    // not. They are cut, so that the base does not go on beyond its end
    // with what may look like frames.
    if (has_facts(p.format)) {
        for (int f = 0; f < kJournalFiles; ++f) {
            if (!p.identity.harmless[f] && same_boot) continue;
            const std::uint32_t keep = kept_length(p, first_undone, f);
            if (keep == kNotMeasured) continue;
            const std::int64_t n = length_of(files[f]);
            if (n < 0 || (n > keep && platform::set_file_length(files[f], keep) != 0)) ok = false;
        }
    }
    const std::size_t notes_from = has_facts(p.format) ? settled_end(p) : 0;
    const bool replays = has_facts(p.format) ? first_undone > notes_from : first_undone > 0;
    if (ok && replay != nullptr && replays) {
        for (std::size_t i = notes_from; i < first_undone && ok; ++i)
            for (const auto &n : p.segments[i].notes)
                if (ok) ok = replay->note(n.first, n.second) == 0;
        std::vector<std::vector<std::uint8_t>> notes;
        ok = ok && replay->summary(&notes) == 0;
        if (ok) {
            // The outcome as one more commit, after the whole segments: it
            // stands for every step before it.
            std::vector<std::uint8_t> payload;
            for (const auto &n : notes)
                append_record(payload, kNoteRecord, 0, 0, n.data(), static_cast<std::uint32_t>(n.size()));
            std::uint32_t lengths[kJournalFiles];
            for (int f = 0; f < kJournalFiles; ++f) {
                const std::int64_t n = length_of(files[f]);
                lengths[f] = n < 0 || n >= kNotMeasured ? kNotMeasured : static_cast<std::uint32_t>(n);
            }
            if (has_facts(p.format)) {
                std::uint8_t facts[8];
                coding::put_u32(facts, lengths[0]);
                coding::put_u32(facts + 4, lengths[1]);
                append_record(payload, kFactsRecord, 0, kRecoverySummary, facts, sizeof facts);
            }
            std::vector<std::uint8_t> s;
            append_segment(s, p.salt, static_cast<std::uint32_t>(p.segments.size()), kCommitSegment,
                           has_facts(p.format) ? lengths : p.segments.back().lengths, payload.data(),
                           static_cast<std::uint32_t>(payload.size()), this_boot(), p.format);
            // Cut first: what lay past the whole segments (a torn one, or
            // those after a missing one) must not follow the summary.
            ok = platform::set_file_length(j, p.whole) == 0 &&
                 write_at(j, p.whole, s.data(), static_cast<std::uint32_t>(s.size())) && platform::sync_file(j) == 0 &&
                 replay->apply() == 0;
        }
    }
    ok = ok && platform::sync_file(files[0]) == 0 && platform::sync_file(files[1]) == 0;
    return ok && platform::set_file_length(j, 0) == 0 && platform::sync_file(j) == 0 ? 0 : -1;
}

// After a restart: where the kept steps end. A step is kept when every
// range it wrote holds the bytes it recorded, or a kept later step recorded
// the range anew (it wrote over it); and the last kept step's lengths are
// the files'. From the first step that fails, every step is undone.
std::size_t restart_cut(const Parsed &p, const File files[], std::size_t after_commit) {
    const std::size_t from = settled_end(p);
    // For each range, the first later commit that recorded it anew (the same
    // start, as long or longer).
    struct Entry {
        std::size_t commit;
        const Written *w;
        std::size_t anew = SIZE_MAX;
        int matched = -1; // not asked yet
        std::size_t asked_at = 0; // the cut it was asked for
    };
    std::vector<Entry> entries;
    for (std::size_t i = from; i < after_commit; ++i)
        for (const Written &w : p.segments[i].written) entries.push_back({i, &w});
    std::map<std::pair<int, std::uint32_t>, std::vector<std::pair<std::uint32_t, std::size_t>>> later;
    for (std::size_t e = entries.size(); e-- > 0;) {
        Entry &x = entries[e];
        auto &seen = later[{x.w->span.file, x.w->span.offset}];
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->first >= x.w->span.length && it->second > x.commit) {
                x.anew = it->second;
                break;
            }
        seen.push_back({x.w->span.length, x.commit});
    }
    std::vector<std::size_t> step_start(p.segments.size(), from);
    for (std::size_t i = from, start = from; i < after_commit; ++i) {
        step_start[i] = start;
        if (p.segments[i].kind == kCommitSegment) start = i + 1;
    }
    std::size_t cut = after_commit;
    for (bool again = true; again;) {
        again = false;
        for (Entry &x : entries) {
            if (x.commit >= cut || x.anew < cut) continue;
            // Asked again once the cut moved: more of the tail is then undone.
            if (x.matched < 0 || x.asked_at != cut) {
                x.matched = matches_after_tail(p, cut, files, *x.w) ? 1 : 0;
                x.asked_at = cut;
            }
            if (x.matched == 0) {
                cut = step_start[x.commit];
                again = true;
                break;
            }
        }
        if (again || cut <= from) continue;
        // The last kept commit's lengths: a file it cut or grew must be so now.
        std::size_t last = cut - 1;
        while (last > from && p.segments[last].kind != kCommitSegment) --last;
        const Segment &s = p.segments[last];
        if (s.kind != kCommitSegment || !s.has_facts || (s.flags & kRecoverySummary) != 0) continue;
        for (int f = 0; f < kJournalFiles && !again; ++f) {
            if (s.after[f] == kNotMeasured || (f == 1 && (s.flags & kOutcomeFollows) != 0)) continue;
            std::int64_t n = length_of(files[f]);
            // As the undo of the later steps leaves it.
            const std::uint32_t keep = undo_length(p, cut, f);
            if (keep != kNotMeasured && n > keep) n = keep;
            // Longer is a growth no kept segment announced: cut back.
            if (n < 0 || n < s.after[f]) {
                cut = step_start[last];
                again = true;
            }
        }
    }
    return cut;
}

// Where the undo begins: after the last commit, in the boot that wrote the
// journal; after a restart where restart_cut says (the earlier format: at
// the start of the batch).
std::size_t first_undone(const Parsed &p, const File files[]) {
    const bool same_boot = written_this_boot(p);
    std::size_t after_commit = 0;
    for (std::size_t i = 0; i < p.segments.size(); ++i)
        if (p.segments[i].kind == kCommitSegment) after_commit = i + 1;
    if (p.format == kEarlierFormat) return same_boot ? after_commit : 0;
    return same_boot ? after_commit : restart_cut(p, files, after_commit);
}

} // namespace

JournalVerdict examine_journal(const std::string &path, File file0, File file1, std::string *why) {
    const File files[kJournalFiles] = {file0, file1};
    JournalVerdict verdict;
    const File j = open_journal(path, platform::kRead, &verdict, why);
    if (j == kNoFile) return verdict;
    std::vector<std::uint8_t> bytes;
    if (read_journal(j, files, &bytes, why) != 0) verdict = JournalVerdict::kDamaged;
    platform::close_file(j);
    if (verdict == JournalVerdict::kDamaged || bytes.empty()) return verdict;
    try {
        return judge(parse_journal(bytes), files, false, why);
    } catch (const std::bad_alloc &) {
        *why = "there is no memory to read it";
        return JournalVerdict::kDamaged;
    }
}

int recover_journal(const std::string &path, File file0, File file1, JournalReplay *replay,
                    RecoveryReport *report) {
    *report = RecoveryReport{};
    const File files[kJournalFiles] = {file0, file1};
    JournalVerdict verdict;
    File j = open_journal(path, platform::kReadWrite, &verdict, &report->why);
    int result = 0;
    try {
        std::vector<std::uint8_t> bytes;
        if (j != kNoFile && read_journal(j, files, &bytes, &report->why) != 0) verdict = JournalVerdict::kDamaged;
        Parsed parsed;
        if (j != kNoFile && verdict == JournalVerdict::kNone && !bytes.empty()) {
            parsed = parse_journal(bytes);
            verdict = judge(parsed, files, true, &report->why);
        }
        report->verdict = verdict;
        if (verdict == JournalVerdict::kPending) {
            const std::size_t from = first_undone(parsed, files);
            report->recovered = true;
            result = roll_back(parsed, from, j, files, replay);
        } else if (verdict == JournalVerdict::kForeign || verdict == JournalVerdict::kDamaged) {
            if (j != kNoFile) platform::close_file(j);
            j = kNoFile;
            result = set_aside(path, verdict == JournalVerdict::kForeign ? kForeignReason : kDamagedReason,
                               &report->set_aside_as);
        } else if (verdict == JournalVerdict::kUnknownFormat) {
            result = -1;
        }
    } catch (const std::bad_alloc &) {
        result = -1;
    }
    if (j != kNoFile) platform::close_file(j);
    return result;
}

} // namespace tessaly::base
