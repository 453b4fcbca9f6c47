// The rollback journal: segments written before the files change, undone by
// the next taker of the region lock when the writer died (journal.h).
#include "lib/base/journal.h"

#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include "lib/coding.h"

namespace tessaly::base {
namespace {

using coding::get_u16;
using coding::get_u32;
using coding::put_u16;
using coding::put_u32;
using platform::File;
using platform::kNoFile;

constexpr std::uint32_t kMagic = 0x4A424654u; // "TFBJ"
constexpr std::uint32_t kSegmentHeaderSize = 48;
constexpr std::uint32_t kRecordHeaderSize = 12;
constexpr std::uint16_t kStepSegment = 1;
constexpr std::uint16_t kCommitSegment = 2;
constexpr std::uint8_t kImageRecord = 1;
constexpr std::uint8_t kNoteRecord = 2;
// A journal longer than this is not one this library wrote.
constexpr std::uint32_t kLargestJournal = 0x40000000u;

std::uint32_t checksum(const std::uint8_t *bytes, std::size_t count, std::uint32_t h) {
    for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}
constexpr std::uint32_t kChecksumStart = 2166136261u;

// All of count bytes at offset, in positioned writes.
bool write_at(File f, std::uint32_t offset, const std::uint8_t *bytes, std::uint32_t count) {
    while (count > 0) {
        const std::int32_t done = platform::write_at(f, offset, bytes, count);
        if (done <= 0) return false;
        bytes += done;
        offset += static_cast<std::uint32_t>(done);
        count -= static_cast<std::uint32_t>(done);
    }
    return true;
}

// Reads count bytes at offset; fewer only at the end of the file. -1 on error.
std::int64_t read_at(File f, std::uint32_t offset, std::uint8_t *bytes, std::uint32_t count) {
    std::uint32_t done = 0;
    while (done < count) {
        const std::int32_t got = platform::read_at(f, offset + done, bytes + done, count - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::uint32_t>(got);
    }
    return done;
}

std::int64_t length_of(File f) { return platform::file_length(f); }

// A step's length of a file it never wrote: the file is not cut back.
constexpr std::uint32_t kNotMeasured = 0xFFFFFFFFu;

void append_record(std::vector<std::uint8_t> &to, std::uint8_t type, int file,
                   std::uint32_t offset, const void *bytes, std::uint32_t length) {
    const std::size_t at = to.size();
    to.resize(at + kRecordHeaderSize + length);
    std::uint8_t *p = to.data() + at;
    p[0] = type;
    p[1] = static_cast<std::uint8_t>(file);
    put_u16(p + 2, 0);
    put_u32(p + 4, offset);
    put_u32(p + 8, length);
    if (length != 0) std::memcpy(p + kRecordHeaderSize, bytes, length);
}

struct Record {
    std::uint8_t type;
    int file;
    std::uint32_t offset;
    std::uint32_t length;
    const std::uint8_t *bytes;
};

// The records of a payload; false when they do not fill it exactly.
bool parse_records(const std::uint8_t *p, std::uint32_t size, std::vector<Record> *out) {
    std::uint32_t at = 0;
    while (at < size) {
        if (size - at < kRecordHeaderSize) return false;
        Record r{p[at], static_cast<int>(p[at + 1]), get_u32(p + at + 4), get_u32(p + at + 8), nullptr};
        at += kRecordHeaderSize;
        if (r.length > size - at || r.file >= kJournalFiles ||
            (r.type != kImageRecord && r.type != kNoteRecord))
            return false;
        r.bytes = p + at;
        at += r.length;
        out->push_back(r);
    }
    return true;
}

struct Segment {
    std::uint16_t kind;
    std::uint32_t salt;
    std::uint32_t size; // header and payload
    std::uint32_t lengths[kJournalFiles];
    std::uint8_t boot[platform::kBootIdSize];
    std::vector<Record> records;
};

// The segments of one batch, from the start of the journal to the first
// that is cut short, damaged or of another batch.
std::vector<Segment> parse_journal(const std::vector<std::uint8_t> &j) {
    std::vector<Segment> segments;
    std::uint32_t at = 0, salt = 0;
    while (j.size() - at >= kSegmentHeaderSize) {
        const std::uint8_t *h = j.data() + at;
        const std::uint32_t payload = get_u32(h + 40);
        if (get_u32(h) != kMagic || payload > j.size() - at - kSegmentHeaderSize) break;
        std::uint32_t sum = checksum(h, 44, kChecksumStart);
        sum = checksum(h + kSegmentHeaderSize, payload, sum);
        if (sum != get_u32(h + 44)) break;
        if (segments.empty()) salt = get_u32(h + 4);
        if (get_u32(h + 4) != salt || get_u32(h + 8) != segments.size()) break;
        Segment s{};
        s.kind = get_u16(h + 12);
        s.salt = salt;
        s.size = kSegmentHeaderSize + payload;
        s.lengths[0] = get_u32(h + 16);
        s.lengths[1] = get_u32(h + 20);
        std::memcpy(s.boot, h + 24, platform::kBootIdSize);
        if ((s.kind != kStepSegment && s.kind != kCommitSegment) ||
            !parse_records(h + kSegmentHeaderSize, payload, &s.records))
            break;
        segments.push_back(std::move(s));
        at += kSegmentHeaderSize + payload;
    }
    return segments;
}

// The boot this process runs in, asked for once.
const std::uint8_t *this_boot() {
    static std::uint8_t id[platform::kBootIdSize];
    static bool known = false;
    if (!known) {
        platform::boot_id(id);
        known = true;
    }
    return id;
}

std::vector<std::uint8_t> encode_segment(std::uint32_t salt, std::uint32_t sequence,
                                         std::uint16_t kind, const std::uint32_t *lengths,
                                         const std::uint8_t *payload, std::uint32_t size) {
    std::vector<std::uint8_t> s(kSegmentHeaderSize + size);
    std::uint8_t *h = s.data();
    put_u32(h, kMagic);
    put_u32(h + 4, salt);
    put_u32(h + 8, sequence);
    put_u16(h + 12, kind);
    put_u16(h + 14, kJournalFiles);
    put_u32(h + 16, lengths[0]);
    put_u32(h + 20, lengths[1]);
    std::memcpy(h + 24, this_boot(), platform::kBootIdSize);
    put_u32(h + 40, size);
    if (size != 0) std::memcpy(h + kSegmentHeaderSize, payload, size);
    std::uint32_t sum = checksum(h, 44, kChecksumStart);
    sum = checksum(h + kSegmentHeaderSize, size, sum);
    put_u32(h + 44, sum);
    return s;
}

std::uint32_t new_salt() {
    static std::uint32_t counter = 0;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const auto self = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&counter));
    return (now * 2654435761u) ^ self ^ (++counter * 40503u);
}

} // namespace

Journal::~Journal() { detach(); }

void Journal::attach(const char *path, File file0, File file1) {
    std::strncpy(path_, path, sizeof path_ - 1);
    set_files(file0, file1);
}

void Journal::set_files(File file0, File file1) {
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
    for (auto &t : touched_) t.clear();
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
    images_.clear();
    notes_.clear();
    saved_.clear();
    images_written_ = 0;
    must_sync_ = false;
    in_step_ = true;
    return 0;
}

bool Journal::first_touch(int file, std::uint32_t from, std::uint32_t to) {
    const std::uint32_t limit = batch_lengths_[file];
    if (from >= limit) return false;
    if (to > limit) to = limit;
    auto &t = touched_[file];
    // The ranges are kept apart and sorted; find the one that could cover from.
    auto it = t.upper_bound(from);
    if (it != t.begin()) {
        auto before = std::prev(it);
        if (before->second >= to) return false; // covered already
    }
    std::uint32_t a = from, b = to;
    for (auto i = t.begin(); i != t.end();) {
        if (i->second >= a && i->first <= b) {
            a = a < i->first ? a : i->first;
            b = b > i->second ? b : i->second;
            i = t.erase(i);
        } else {
            ++i;
        }
    }
    t[a] = b;
    return true;
}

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
    // The undo must know the length to cut a growing file back to.
    if (!harmless_[file] && end > step_lengths_[file]) grows_ = true;
    if (end > known_[file] && end < kNotMeasured) known_[file] = static_cast<std::uint32_t>(end);
    return flush();
}

// How much of the range at offset still needs saving: 1 with *length cut to
// the file's length at the step's start, 0 when nothing does (past that
// length, or saved already in this step), -1 on a bad call.
int Journal::unsaved_part(int file, std::uint32_t offset, std::uint32_t *length) {
    if (!in_step_ || file < 0 || file >= kJournalFiles || measure(file) != 0) return -1;
    const std::uint32_t limit = step_lengths_[file];
    if (offset >= limit || *length == 0) return 0;
    if (*length > limit - offset) *length = limit - offset;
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
    if (durable_ && first_touch(file, offset, offset + length)) must_sync_ = true;
    return 0;
}

int Journal::save_bytes(int file, std::uint32_t offset, const void *bytes, std::uint32_t length) {
    const int unsaved = unsaved_part(file, offset, &length);
    return unsaved <= 0 ? unsaved : record_image(file, offset, bytes, length);
}

int Journal::save(int file, std::uint32_t offset, std::uint32_t length) {
    const int unsaved = unsaved_part(file, offset, &length);
    if (unsaved <= 0) return unsaved;
    try {
        std::vector<std::uint8_t> original(length);
        if (read_at(files_[file], offset, original.data(), length) != length) return -1;
        return record_image(file, offset, original.data(), length);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int Journal::note(const void *bytes, std::uint32_t length) {
    if (!in_step_) return -1;
    try {
        append_record(notes_, kNoteRecord, 0, 0, bytes, length);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int Journal::write_segment(std::uint16_t kind, const std::vector<std::uint8_t> &payload) {
    if (journal_ == kNoFile) {
        journal_ = platform::open_file(path_, platform::kReadWrite | platform::kCreate | platform::kSoleName);
        if (journal_ == kNoFile) return -1;
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    if (size > kLargestJournal - kSegmentHeaderSize - position_) return -1;
    try {
        const std::vector<std::uint8_t> s =
            encode_segment(salt_, sequence_, kind, step_lengths_, payload.data(), size);
        if (!write_at(journal_, position_, s.data(), static_cast<std::uint32_t>(s.size()))) return -1;
        position_ += static_cast<std::uint32_t>(s.size());
    } catch (const std::bad_alloc &) {
        return -1;
    }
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
    std::vector<std::uint8_t> fresh;
    try {
        fresh.assign(images_.begin() + images_written_, images_.end());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (write_segment(kStepSegment, fresh) != 0) return -1;
    images_written_ = static_cast<std::uint32_t>(images_.size());
    std::memcpy(lengths_written_, step_lengths_, sizeof step_lengths_);
    if (must_sync_) {
        if (platform::sync_file(journal_) != 0) return -1;
        must_sync_ = false;
    }
    return 0;
}

int Journal::commit_step() {
    if (!in_step_) return -1;
    if (images_written_ != images_.size() && flush() != 0) return -1;
    // A step that wrote nothing to the journal changed nothing it protects.
    if (images_written_ != 0 || lengths_written_[0] != kNotMeasured ||
        lengths_written_[1] != kNotMeasured || !notes_.empty()) {
        if (write_segment(kCommitSegment, notes_) != 0) return -1;
    }
    in_step_ = false;
    return 0;
}

int Journal::undo_step() {
    if (!in_step_) return 0;
    std::vector<Record> records;
    if (!parse_records(images_.data(), static_cast<std::uint32_t>(images_.size()), &records)) {
        broken_ = true;
        return -1;
    }
    bool ok = true;
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        ok = write_at(files_[r->file], r->offset, r->bytes, r->length) && ok;
    for (int i = 0; i < kJournalFiles; ++i) {
        if (step_lengths_[i] == kNotMeasured) continue;
        const std::int64_t n = length_of(files_[i]);
        if (n < 0 || (n > step_lengths_[i] && platform::set_file_length(files_[i], step_lengths_[i]) != 0))
            ok = false;
        const std::int64_t now = length_of(files_[i]);
        known_[i] = now < 0 || now >= kNotMeasured ? kNotMeasured : static_cast<std::uint32_t>(now);
    }
    notes_.clear();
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
    if (broken_ || !written_) return 0;
    if (durable_ && (platform::sync_file(files_[0]) != 0 || platform::sync_file(files_[1]) != 0))
        return -1;
    if (platform::set_file_length(journal_, 0) != 0) return 0;
    written_ = false;
    position_ = 0;
    return durable_ && platform::sync_file(journal_) != 0 ? -1 : 0;
}

int recover_journal(const char *path, File file0, File file1, JournalReplay *replay,
                    bool *recovered) {
    *recovered = false;
    File j = platform::open_file(path, platform::kReadWrite | platform::kSoleName);
    if (j == kNoFile) return 0;
    const File files[kJournalFiles] = {file0, file1};
    int result = -1;
    try {
        const std::int64_t size = length_of(j);
        if (size == 0) {
            platform::close_file(j);
            return 0;
        }
        if (size < 0 || size > kLargestJournal) throw std::bad_alloc();
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (read_at(j, 0, bytes.data(), static_cast<std::uint32_t>(size)) != size)
            throw std::bad_alloc();
        const std::vector<Segment> segments = parse_journal(bytes);
        *recovered = !segments.empty();
        bool ok = true;
        if (!segments.empty()) {
            // The process died: only the step it was in is undone. The
            // system restarted: the whole batch is.
            std::size_t first_undone = 0;
            if (platform::same_boot(this_boot(), segments.front().boot)) {
                for (std::size_t i = 0; i < segments.size(); ++i)
                    if (segments[i].kind == kCommitSegment) first_undone = i + 1;
            }
            for (std::size_t i = segments.size(); i-- > first_undone;) {
                const auto &rs = segments[i].records;
                for (auto r = rs.rbegin(); r != rs.rend(); ++r)
                    if (r->type == kImageRecord)
                        ok = write_at(files[r->file], r->offset, r->bytes, r->length) && ok;
            }
            if (first_undone < segments.size()) {
                for (int f = 0; f < kJournalFiles; ++f) {
                    // The first segment of a step that wrote the file knows its length.
                    std::uint32_t keep = kNotMeasured;
                    for (std::size_t i = first_undone; i < segments.size() && keep == kNotMeasured; ++i)
                        keep = segments[i].lengths[f];
                    if (keep == kNotMeasured) continue;
                    const std::int64_t n = length_of(files[f]);
                    if (n < 0 || (n > keep && platform::set_file_length(files[f], keep) != 0))
                        ok = false;
                }
            }
            if (ok && replay != nullptr && first_undone > 0) {
                for (std::size_t i = 0; i < first_undone && ok; ++i)
                    for (const Record &r : segments[i].records)
                        if (r.type == kNoteRecord && ok) ok = replay->note(r.bytes, r.length) == 0;
                std::vector<std::vector<std::uint8_t>> notes;
                ok = ok && replay->summary(&notes) == 0;
                if (ok) {
                    // The outcome as one more commit, after the valid segments.
                    std::vector<std::uint8_t> payload;
                    for (const auto &n : notes)
                        append_record(payload, kNoteRecord, 0, 0, n.data(),
                                      static_cast<std::uint32_t>(n.size()));
                    std::uint32_t end = 0;
                    for (std::size_t i = 0; i < segments.size(); ++i) end += segments[i].size;
                    const std::vector<std::uint8_t> s = encode_segment(
                        segments.front().salt, static_cast<std::uint32_t>(segments.size()),
                        kCommitSegment, segments.back().lengths, payload.data(),
                        static_cast<std::uint32_t>(payload.size()));
                    ok = write_at(j, end, s.data(), static_cast<std::uint32_t>(s.size())) &&
                         platform::sync_file(j) == 0 && replay->apply() == 0;
                }
            }
            ok = ok && platform::sync_file(file0) == 0 && platform::sync_file(file1) == 0;
        }
        if (ok && platform::set_file_length(j, 0) == 0 && platform::sync_file(j) == 0) result = 0;
    } catch (const std::bad_alloc &) {
        result = -1;
    }
    platform::close_file(j);
    return result;
}

} // namespace tessaly::base
