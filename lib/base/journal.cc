// The rollback journal's writer: segments written before the files change,
// undone by the next taker of the region lock when the writer died
// (journal.h; the reader is journal_recovery.cc).
#include "lib/base/journal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include "lib/base/journal_format.h"
#include "lib/coding.h"

namespace tessaly::base {

using namespace journal_format;
using coding::put_u32;
using platform::File;
using platform::kNoFile;

namespace {

// A journal longer than this is not one this library wrote.
constexpr std::uint32_t kLargestJournal = 0x40000000u;
// The most of a step's written bytes kept for its commit to sum; the rest is
// read back then.
constexpr std::size_t kCopyBudget = std::size_t{16} << 20;
// The most room for those bytes kept from one step to the next.
constexpr std::size_t kKeptCopyRoom = std::size_t{1} << 20;

std::int64_t length_of(File f) { return platform::file_length(f); }

std::uint32_t new_salt() {
    static std::uint32_t counter = 0;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const auto self = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&counter));
    // Batches begun by one process within the same second still get different salts, because the
    // counter rises with each call.
    return (now * 2654435761u) ^ self ^ (++counter * 40503u);
}

void put_u64(std::uint8_t *p, std::uint64_t v) {
    put_u32(p, static_cast<std::uint32_t>(v));
    put_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

} // namespace

// The ranges from the first on as one intent record; throws std::bad_alloc.
void Journal::append_spans(std::vector<std::uint8_t> &to, const std::vector<Range> &ranges, std::size_t first) {
    const auto size = static_cast<std::uint32_t>((ranges.size() - first) * kIntentSize);
    const std::size_t at = to.size();
    to.resize(at + kRecordHeaderSize + size);
    std::uint8_t *p = to.data() + at;
    put_record_header(p, kIntentRecord, 0, 0, size);
    p += kRecordHeaderSize;
    for (std::size_t i = first; i < ranges.size(); ++i, p += kIntentSize) {
        p[0] = static_cast<std::uint8_t>(ranges[i].file);
        put_u32(p + 1, ranges[i].from);
        put_u32(p + 5, ranges[i].to - ranges[i].from);
    }
}

std::string journal_path(const std::string &area_path) { return area_path + ".fbj"; }

Journal::~Journal() { detach(); }

void Journal::attach(const std::string &path, File file0, File file1) {
    path_ = path;
    set_files(file0, file1);
}

void Journal::set_files(File file0, File file1) {
    for (int i = 0; i < kJournalFiles; ++i) {
        if (files_[i] != (i == 0 ? file0 : file1)) identified_[i] = false;
    }
    files_[0] = file0;
    files_[1] = file1;
}

void Journal::detach() {
    if (journal_ != kNoFile) platform::close_file(journal_);
    journal_ = kNoFile;
}

void Journal::begin_batch() {
    salt_ = new_salt();
    sequence_ = 0;
    position_ = 0;
    written_ = false;
    broken_ = false;
    in_step_ = false;
    for (auto &w : batch_written_) w.clear();
    for (auto &n : longest_written_) n = 0;
    for (int i = 0; i < kJournalFiles; ++i) {
        const std::int64_t n = length_of(files_[i]);
        batch_lengths_[i] = n < 0 ? 0 : static_cast<std::uint32_t>(n);
        // Only this batch changes the files from now on: their lengths are
        // followed here instead of asked for at every step.
        known_[i] = n < 0 || n >= kNotMeasured ? kNotMeasured : static_cast<std::uint32_t>(n);
    }
}

int Journal::begin_step() {
    if (broken_) return -1;
    for (int i = 0; i < kJournalFiles; ++i) step_lengths_[i] = known_[i];
    for (std::uint32_t &n : lengths_written_) n = kNotMeasured;
    grows_ = false;
    outcome_follows_ = false;
    images_.clear();
    notes_.clear();
    saved_.clear();
    writes_.clear();
    after_commit_.clear();
    noted_.clear();
    writes_in_journal_ = 0;
    images_written_ = 0;
    drop_copies();
    must_sync_ = false;
    in_step_ = true;
    return 0;
}

// Must run before the step's first write to the file, or the length taken would already include
// the growth that an undo has to remove.
int Journal::measure(int file) {
    if (step_lengths_[file] != kNotMeasured) return 0;
    const std::int64_t n = length_of(files_[file]);
    if (n < 0 || n >= kNotMeasured) return -1;
    step_lengths_[file] = static_cast<std::uint32_t>(n);
    known_[file] = step_lengths_[file];
    return 0;
}

int Journal::will_write(int file, std::uint32_t offset, std::uint32_t length) {
    if (!in_step_ || file < 0 || file >= kJournalFiles || measure(file) != 0) return -1;
    const std::uint64_t end = std::uint64_t{offset} + length;
    if (end >= kNotMeasured) return -1;
    // Until the write hands its bytes over, what the range holds is not known.
    forget_copies(file, offset, static_cast<std::uint32_t>(end));
    // The undo must know the length to cut a growing file back to. Growth
    // of a file whose bytes past its end mean nothing needs no segment of
    // its own, but the batch's first growth still leaves one: without any
    // segment a death in that first write would leave its bytes behind,
    // with none to say they belong to no commit.
    if (end > step_lengths_[file] && (!harmless_[file] || !written_)) grows_ = true;
    if (end > known_[file]) known_[file] = static_cast<std::uint32_t>(end);
    try {
        // Writes one after another (a message's text in pieces) are one range.
        if (!writes_.empty() && writes_.back().file == file && writes_.back().to == offset &&
            writes_.size() > writes_in_journal_)
            writes_.back().to = static_cast<std::uint32_t>(end);
        else if (length != 0)
            writes_.push_back({file, offset, static_cast<std::uint32_t>(end)});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return flush();
}

void Journal::wrote(int file, std::uint32_t offset, const void *bytes, std::uint32_t length) {
    if (!in_step_ || file < 0 || file >= kJournalFiles || length == 0) return;
    const std::uint64_t end = std::uint64_t{offset} + length;
    if (end >= kNotMeasured) return;
    forget_copies(file, offset, static_cast<std::uint32_t>(end));
    if (length > kCopyBudget - copy_bytes_.size()) return;
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    auto &c = copies_[file];
    try {
        // A write that follows the one before (a message in pieces) extends
        // its copy, when that copy ends the step's bytes.
        const auto next = c.lower_bound(offset);
        if (next != c.begin()) {
            Copy &before = std::prev(next)->second;
            if (std::prev(next)->first + before.length == offset && before.at + before.length == copy_bytes_.size()) {
                copy_bytes_.insert(copy_bytes_.end(), p, p + length);
                before.length += length;
                return;
            }
        }
        const std::size_t at = copy_bytes_.size();
        copy_bytes_.insert(copy_bytes_.end(), p, p + length);
        c.emplace_hint(next, offset, Copy{at, length});
    } catch (const std::bad_alloc &) {
        // Not kept: the commit reads the range back.
    }
}

// The copies lose what lies in [from, to): a copy reaching into it keeps
// only its part before from.
void Journal::forget_copies(int file, std::uint32_t from, std::uint32_t to) {
    auto &c = copies_[file];
    auto it = c.upper_bound(from);
    if (it != c.begin() && std::prev(it)->first + std::prev(it)->second.length > from) --it;
    while (it != c.end() && it->first < to) {
        if (it->first < from) {
            it->second.length = from - it->first;
            ++it;
        } else {
            it = c.erase(it);
        }
    }
}

// The step's copies dropped (their bytes with them). The room for the bytes
// is kept for the next step, unless a large step grew it.
void Journal::drop_copies() {
    for (auto &c : copies_) c.clear();
    copy_bytes_.clear();
    if (copy_bytes_.capacity() > kKeptCopyRoom) std::vector<std::uint8_t>().swap(copy_bytes_);
}

// The range checksum of [from, to) from the copies; false when they do not
// hold all of it.
bool Journal::sum_from_copies(int file, std::uint32_t from, std::uint32_t to, std::uint32_t *sum) const {
    const auto &c = copies_[file];
    auto it = c.upper_bound(from);
    if (it == c.begin()) return false;
    --it;
    RangeSum h;
    for (std::uint32_t at = from; at < to; ++it) {
        if (it == c.end() || it->first > at || it->first + it->second.length <= at) return false;
        const auto upto = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->first + it->second.length, to));
        h.add(copy_bytes_.data() + it->second.at + (at - it->first), upto - at);
        at = upto;
    }
    *sum = h.finish();
    return true;
}

int Journal::add_range(std::vector<Range> &to, int file, std::uint32_t offset, std::uint32_t length) {
    if (!in_step_ || file < 0 || file >= kJournalFiles) return -1;
    try {
        to.push_back({file, offset, offset + length});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int Journal::will_write_after_commit(int file, std::uint32_t offset, std::uint32_t length) {
    if (add_range(after_commit_, file, offset, length) != 0) return -1;
    outcome_follows_ = true;
    return 0;
}

int Journal::will_cut(int file, std::uint32_t length) {
    if (!in_step_ || file < 0 || file >= kJournalFiles || measure(file) != 0) return -1;
    known_[file] = length;
    forget_copies(file, length, kNotMeasured);
    return 0;
}

int Journal::noted_range(int file, std::uint32_t offset, std::uint32_t length) {
    return add_range(noted_, file, offset, length);
}

// How much of the range at offset still needs saving: 1 with *length cut to
// the file's length at the step's start, 0 when nothing does (past that
// length, or saved already in this step), -1 on a bad call.
int Journal::unsaved_part(int file, std::uint32_t offset, std::uint32_t *length) {
    if (!in_step_ || file < 0 || file >= kJournalFiles || measure(file) != 0) return -1;
    const std::uint32_t limit = step_lengths_[file];
    if (offset >= limit || *length == 0) return 0;
    // In a file of 1000 bytes, a range of 200 at 900 is cut to 100; the rest did not exist and is
    // undone by shortening the file.
    if (*length > limit - offset) *length = limit - offset;
    // Only one earlier range covering the whole counts. A partial overlap is saved again, perhaps
    // with bytes this step has already changed; undo goes backwards, so the oldest image is
    // written last and wins.
    for (const Range &r : saved_)
        if (r.file == file && r.from <= offset && offset + *length <= r.to) return 0;
    return 1;
}

int Journal::record_image(int file, std::uint32_t offset, const void *bytes, std::uint32_t length) {
    try {
        append_record(images_, kImageRecord, file, offset, bytes, length);
        saved_.push_back({file, offset, offset + length});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    // The saved bytes must be on the disk before the file's are overwritten.
    if (durable_) must_sync_ = true;
    return 0;
}

// For a caller that already has the file's present bytes in memory; they must be the ones from
// before the change, as they are not compared with the file.
int Journal::save_bytes(int file, std::uint32_t offset, const void *bytes, std::uint32_t length) {
    const int unsaved = unsaved_part(file, offset, &length);
    return unsaved <= 0 ? unsaved : record_image(file, offset, bytes, length);
}

int Journal::save(int file, std::uint32_t offset, std::uint32_t length) {
    const int unsaved = unsaved_part(file, offset, &length);
    if (unsaved <= 0) return unsaved;
    // More than the journal may hold fails before it is read into memory.
    if (length > kLargestJournal - position_) return -1;
    try {
        std::vector<std::uint8_t> original(length);
        if (read_at(files_[file], offset, original.data(), length) != length) return -1;
        return record_image(file, offset, original.data(), length);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Notes wait in memory and reach the journal only inside the commit segment, so those of an
// unfinished step are never replayed. File and offset are zero because a note belongs to no place
// in a file.
int Journal::note(const void *bytes, std::uint32_t length) {
    if (!in_step_) return -1;
    try {
        append_record(notes_, kNoteRecord, 0, 0, bytes, length);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// The journal file: the one at the name when it can be written, else made
// anew with file 0's permissions and owner. A journal left empty by a
// process that may write it but not this one (another user's) is replaced:
// it holds nothing to recover.
int Journal::open_journal() {
    journal_ = platform::open_file(path_.c_str(), platform::kReadWrite | platform::kSoleName);
    if (journal_ != kNoFile) return 0;
    std::int64_t length = -1;
    const platform::EntryKind kind = platform::entry_kind(path_.c_str(), &length);
    if (kind == platform::EntryKind::kPlainFile && length == 0) {
        if (platform::delete_file(path_.c_str()) != 0) return -1;
    } else if (kind != platform::EntryKind::kMissing) {
        return -1;
    }
    journal_ = platform::create_file_like(path_.c_str(), files_[0]);
    if (journal_ == kNoFile) return -1;
    // A power loss must not lose the journal of a batch whose files it has
    // begun to change: its name reaches the disk first. The file itself
    // needs no sync of its own while empty: the batch's first segment is
    // synced before any file changes (write_segment).
    if (durable_ && platform::sync_entry(path_.c_str()) != 0) return -1;
    return 0;
}

// The batch's first segment, appended to out: which files it is for, and
// how they were.
int Journal::identity_segment(std::vector<std::uint8_t> &out) {
    std::uint8_t id[kIdentitySize] = {kIdentityNote};
    std::uint8_t *p = id + 1;
    for (int i = 0; i < kJournalFiles; ++i, p += 20) {
        // Asked once: an open file stays the file it is.
        if (!identified_[i] && platform::file_identity(files_[i], &identity_[i]) != 0) return -1;
        identified_[i] = true;
        put_u64(p, identity_[i].device);
        put_u64(p + 8, identity_[i].index);
        put_u32(p + 16, batch_lengths_[i]);
    }
    p[0] = static_cast<std::uint8_t>((harmless_[0] ? 1 : 0) | (harmless_[1] ? 2 : 0));
    std::uint8_t payload[kRecordHeaderSize + kIdentitySize];
    put_record_header(payload, kNoteRecord, 0, 0, kIdentitySize);
    std::memcpy(payload + kRecordHeaderSize, id, kIdentitySize);
    append_segment(out, salt_, 0, kCommitSegment, batch_lengths_, payload, sizeof payload, this_boot());
    return 0;
}

// Writes the payload as the step's next segment (after the identity, the
// batch's first), at the journal's end.
int Journal::write_segment(std::uint16_t kind, const std::vector<std::uint8_t> &payload) {
    // Between batches another program may have set the journal aside or
    // replaced an empty one: a batch writes to the file at its name.
    if (sequence_ == 0 && journal_ != kNoFile && !platform::names_file(path_.c_str(), journal_)) detach();
    if (journal_ == kNoFile && open_journal() != 0) return -1;
    const auto size = static_cast<std::uint32_t>(payload.size());
    const bool first = sequence_ == 0;
    try {
        // One buffer for the journal's writes, kept from step to step.
        segments_.clear();
        if (sequence_ == 0) {
            if (identity_segment(segments_) != 0) return -1;
            sequence_ = 1;
        }
        append_segment(segments_, salt_, sequence_, kind, step_lengths_, payload.data(), size, this_boot());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (segments_.size() > kLargestJournal - position_) return -1;
    if (!write_at(journal_, position_, segments_.data(), static_cast<std::uint32_t>(segments_.size()))) return -1;
    // Durable: a sync makes this segment and every one before it lasting.
    // It is needed where a power loss could otherwise leave the files in a
    // state no undo reaches: at the batch's first segment (its identity and
    // starting lengths, to which any growth can be cut back), and at a
    // segment holding saved bytes, before the file's bytes there are
    // overwritten (a kept commit may rest on them). Segments between syncs
    // may be lost in any order; their steps only grew the files, and a
    // recovery after a restart ends the journal at the first one missing
    // and cuts the files back to the lengths of the last commit before it
    // (journal.h).
    if (durable_ && (first || must_sync_)) {
        if (platform::sync_file(journal_) != 0) return -1;
        must_sync_ = false;
    }
    position_ += static_cast<std::uint32_t>(segments_.size());
    ++sequence_;
    written_ = true;
    return 0;
}

int Journal::flush() {
    if (!in_step_ || broken_) return -1;
    // A length measured since the last segment must reach the journal too:
    // the undo cuts the file back to it.
    if (images_written_ == images_.size() &&
        (!grows_ || std::memcmp(lengths_written_, step_lengths_, sizeof step_lengths_) == 0))
        return 0;
    try {
        // The ranges about to be written, then the saved bytes.
        payload_.clear();
        append_spans(payload_, writes_, writes_in_journal_);
        payload_.insert(payload_.end(), images_.begin() + images_written_, images_.end());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (write_segment(kStepSegment, payload_) != 0) return -1;
    images_written_ = static_cast<std::uint32_t>(images_.size());
    writes_in_journal_ = writes_.size();
    std::memcpy(lengths_written_, step_lengths_, sizeof step_lengths_);
    return 0;
}

namespace {

using Span = std::pair<std::uint32_t, std::uint32_t>; // [from, to)

// Merges ranges (of one file) in place, and puts in out their parts that no
// range of cut covers, in order.
void merge_less(std::vector<Span> &ranges, std::vector<Span> &cut, std::vector<Span> &out) {
    std::sort(ranges.begin(), ranges.end());
    std::sort(cut.begin(), cut.end());
    std::size_t merged = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (merged != 0 && ranges[i].first <= ranges[merged - 1].second)
            ranges[merged - 1].second = std::max(ranges[merged - 1].second, ranges[i].second);
        else
            ranges[merged++] = ranges[i];
    }
    ranges.resize(merged);
    out.clear();
    for (auto r : ranges) {
        for (const auto &c : cut) {
            if (c.second <= r.first || c.first >= r.second) continue;
            if (c.first > r.first) out.push_back({r.first, c.first});
            r.first = std::max(r.first, c.second);
            if (r.first >= r.second) break;
        }
        if (r.first < r.second) out.push_back(r);
    }
}

} // namespace

// The ranges of file f whose checksums the commit records: every range the
// step wrote (less what its notes hold), and anew each range of an earlier
// step of the batch that it wrote over; appended to sums.
void Journal::ranges_to_sum(int f, std::vector<Sum> &sums) {
    // Scratch kept from commit to commit: no allocation once grown.
    std::vector<Span> &ranges = scratch_[0], &cut = scratch_[1], &written = scratch_[2];
    ranges.clear();
    cut.clear();
    for (const Range &r : writes_)
        if (r.file == f) ranges.push_back({r.from, r.to});
    for (const Range &r : noted_)
        if (r.file == f) cut.push_back({r.from, r.to});
    merge_less(ranges, cut, written);
    auto &earlier = batch_written_[f];
    for (const auto &r : written) {
        // Earlier ranges that reach into r, recorded anew: those starting
        // before its end, no further back than the longest one reaches
        // (none when r lies past them all, as a batch's new frames do).
        if (earlier.empty() || std::uint64_t{earlier.rbegin()->first} + longest_written_[f] <= r.first) continue;
        for (auto it = earlier.lower_bound(r.second); it != earlier.begin();) {
            --it;
            if (std::uint64_t{it->first} + longest_written_[f] <= r.first) break;
            if (it->second > r.first && !(it->first == r.first && it->second == r.second))
                sums.push_back({f, it->first, it->second, 0});
        }
    }
    for (const auto &r : written) {
        sums.push_back({f, r.first, r.second, 0});
        const bool last = earlier.empty() || earlier.rbegin()->first < r.first;
        std::uint32_t &to = last ? earlier.emplace_hint(earlier.end(), r.first, 0)->second : earlier[r.first];
        to = std::max(to, r.second);
        longest_written_[f] = std::max(longest_written_[f], to - r.first);
    }
}

// Sums the ranges from the written bytes where the step kept them; the
// others are read back, those close together in one read. 0 or -1.
int Journal::sum_ranges(std::vector<Sum> &sums) {
    std::vector<std::size_t> unread;
    for (std::size_t i = 0; i < sums.size(); ++i)
        if (!sum_from_copies(sums[i].file, sums[i].from, sums[i].to, &sums[i].sum)) unread.push_back(i);
    constexpr std::uint32_t kOneRead = 1u << 18, kGap = 4096;
    std::vector<std::uint8_t> buffer;
    for (std::size_t u = 0; u < unread.size();) {
        const Sum &first = sums[unread[u]];
        const std::uint32_t start = first.from;
        std::uint32_t end = first.to;
        std::size_t v = u + 1;
        for (; v < unread.size(); ++v) {
            const Sum &x = sums[unread[v]];
            if (x.file != first.file || x.from > end + kGap || std::max(end, x.to) - start > kOneRead) break;
            end = std::max(end, x.to);
        }
        const bool one_read = end - start <= kOneRead;
        if (one_read) {
            buffer.resize(end - start);
            if (read_at(files_[first.file], start, buffer.data(), end - start) != end - start) return -1;
        }
        for (; u < v; ++u) {
            Sum &x = sums[unread[u]];
            if (one_read)
                x.sum = range_checksum(buffer.data() + (x.from - start), x.to - x.from);
            else if (!checksum_of_range(files_[x.file], x.from, x.to - x.from, &x.sum))
                return -1;
        }
    }
    return 0;
}

// The commit's facts, appended to payload: the files' lengths now, the
// flags, and each range to sum (ranges_to_sum) with the checksum of what
// the files hold there. 0 or -1; throws std::bad_alloc.
int Journal::facts(std::vector<std::uint8_t> &payload) {
    // The lengths as the batch's writes left them (every write of a step is
    // announced): asked of the system only where not followed.
    std::uint32_t lengths[kJournalFiles];
    for (int f = 0; f < kJournalFiles; ++f) {
        lengths[f] = known_[f];
        if (lengths[f] == kNotMeasured) {
            const std::int64_t n = length_of(files_[f]);
            if (n < 0) return -1;
            if (n < kNotMeasured) lengths[f] = static_cast<std::uint32_t>(n);
        }
    }
    std::vector<Sum> &sums = sums_;
    sums.clear();
    for (int f = 0; f < kJournalFiles; ++f) ranges_to_sum(f, sums);
    // What an undo in the process cut off was never written.
    for (Sum &x : sums) x.to = std::min(x.to, lengths[x.file]);
    std::erase_if(sums, [](const Sum &x) { return x.to <= x.from; });
    std::sort(sums.begin(), sums.end(),
              [](const Sum &a, const Sum &b) { return a.file != b.file ? a.file < b.file : a.from < b.from; });
    if (sum_ranges(sums) != 0) return -1;
    if (!after_commit_.empty()) append_spans(payload, after_commit_, 0);
    const auto size = static_cast<std::uint32_t>(8 + kWrittenSize * sums.size());
    const std::size_t at = payload.size();
    payload.resize(at + kRecordHeaderSize + size);
    std::uint8_t *p = payload.data() + at;
    put_record_header(p, kFactsRecord, 0, outcome_follows_ ? kOutcomeFollows : 0, size);
    p += kRecordHeaderSize;
    put_u32(p, lengths[0]);
    put_u32(p + 4, lengths[1]);
    p += 8;
    for (const Sum &x : sums) {
        p[0] = static_cast<std::uint8_t>(x.file);
        put_u32(p + 1, x.from);
        put_u32(p + 5, x.to - x.from);
        put_u32(p + 9, x.sum);
        p += kWrittenSize;
    }
    return 0;
}

int Journal::commit_step() {
    if (!in_step_) return -1;
    if (images_written_ != images_.size() && flush() != 0) return -1;
    // A step that wrote nothing to the journal changed nothing it protects.
    if (images_written_ != 0 || lengths_written_[0] != kNotMeasured ||
        lengths_written_[1] != kNotMeasured || !notes_.empty()) {
        try {
            payload_.assign(notes_.begin(), notes_.end());
            if (facts(payload_) != 0) return -1;
        } catch (const std::bad_alloc &) {
            return -1;
        }
        if (write_segment(kCommitSegment, payload_) != 0) return -1;
    }
    in_step_ = false;
    return 0;
}

int Journal::undo_step() {
    if (!in_step_) return 0;
    bool ok = true;
    // The saved images, last first.
    std::vector<const std::uint8_t *> records;
    for (std::size_t at = 0; at + kRecordHeaderSize <= images_.size();) {
        records.push_back(images_.data() + at);
        at += kRecordHeaderSize + coding::get_u32(images_.data() + at + 8);
    }
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        const std::uint8_t *p = *r;
        ok = write_at(files_[p[1]], coding::get_u32(p + 4), p + kRecordHeaderSize, coding::get_u32(p + 8)) && ok;
    }
    for (int i = 0; i < kJournalFiles; ++i) {
        if (step_lengths_[i] == kNotMeasured) continue;
        const std::int64_t n = length_of(files_[i]);
        if (n < 0 || (n > step_lengths_[i] && platform::set_file_length(files_[i], step_lengths_[i]) != 0))
            ok = false;
        const std::int64_t now = length_of(files_[i]);
        known_[i] = now < 0 || now >= kNotMeasured ? kNotMeasured : static_cast<std::uint32_t>(now);
    }
    notes_.clear();
    after_commit_.clear();
    outcome_follows_ = false;
    // What the ranges hold now is read back at the commit.
    drop_copies();
    if (!ok) {
        broken_ = true; // left for recover_journal
        in_step_ = false;
        return -1;
    }
    const int committed = commit_step();
    if (committed != 0) broken_ = true;
    return committed;
}

int Journal::end_batch() {
    in_step_ = false;
    // A broken batch's journal stays, to be recovered; so does one that
    // cannot be emptied: the next taker of the lock recovers it before
    // anything else, and finds every step of it committed.
    int result = 0;
    if (!broken_ && written_) {
        if (durable_ && (platform::sync_file(files_[0]) != 0 || platform::sync_file(files_[1]) != 0)) {
            result = -1;
        } else if (platform::set_file_length(journal_, 0) == 0) {
            written_ = false;
            position_ = 0;
            if (durable_ && platform::sync_file(journal_) != 0) result = -1;
        }
    }
    return result;
}

} // namespace tessaly::base
