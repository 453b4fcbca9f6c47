// How the indexed base changes safely: the region lock (taken once per area
// however many callers nest in it), the rollback of what a dead holder left
// in the journal (NAME.fbj) and the change steps that every write, kill,
// change in place and header merge makes under the lock.
//
// While the area is locked the index is held in memory and the header is
// written at unlock_area; each step's commit carries notes of the index
// entries it set or removed and the header as it now is, so that a holder
// killed in the middle of a batch loses only the step it was in: the replay
// below applies the notes of the committed steps to the index file as it was
// when the batch began and writes that header.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/base_internal.h"
#include "lib/base/recovery.h"
#include "lib/coding.h"
#include "lib/runtime.h"
#include "platform/common/exact_io.h"

namespace tessaly::base {
namespace {

using coding::get_u32;
using coding::put_u32;

enum NoteKind : std::uint8_t {
    kFrameWrite = 'W',   // offset, 28 frame header bytes
    kEntrySet = 'S',     // place, 12 entry bytes
    kEntryRemoved = 'K', // place
    kHeaderImage = 'H',  // 256 header bytes
    kHeaderChange = 'D', // runs of the header changed since the batch's last H or D note:
                         // each a 2-byte offset, a 1-byte length and the bytes
    kIndexImage = 'I',   // logical length, then the index file's bytes
};

bool write_all(platform::File f, std::uint32_t at, const std::uint8_t *bytes, std::size_t count) {
    return count <= platform::kLargestTransfer &&
           platform::write_exact(f, at, bytes, static_cast<std::uint32_t>(count)) == 0;
}

// The index and header a dead holder of a locked batch had made.
class BaseReplay : public JournalReplay {
public:
    BaseReplay(platform::File data, platform::File index) : data_(data), index_(index) {}

    int note(const std::uint8_t *bytes, std::uint32_t length) override {
        if (length == 0) return 0;
        const std::uint8_t kind = bytes[0];
        if (kind == kHeaderImage && length == 1 + kBaseHeaderSize) {
            header_.assign(bytes + 1, bytes + length);
            return 0;
        }
        if (kind == kHeaderChange) {
            // Only on top of a whole header noted before in the batch.
            if (header_.empty() || !apply_header_change(bytes + 1, length - 1)) sound_ = false;
            return 0;
        }
        if (kind == kFrameWrite && length == 5 + kFrameHeaderSize) {
            DeferredHeaders::Bytes b;
            std::memcpy(b.data(), bytes + 5, kFrameHeaderSize);
            frames_[get_u32(bytes + 1)] = b;
            return 0;
        }
        if (kind == kIndexImage && length >= 5) {
            index_bytes_.assign(bytes + 5, bytes + length);
            logical_ = get_u32(bytes + 1);
            loaded_ = true;
            sound_ = logical_ <= index_bytes_.size();
            return 0;
        }
        if (!loaded_ && load() != 0) return -1;
        if (kind == kEntrySet && length == 5 + kIndexEntrySize) {
            const std::uint64_t at = std::uint64_t{get_u32(bytes + 1)} * kIndexEntrySize;
            if (at > logical_) {
                sound_ = false;
                return 0;
            }
            if (at + kIndexEntrySize > index_bytes_.size()) index_bytes_.resize(at + kIndexEntrySize, 0);
            std::memcpy(index_bytes_.data() + at, bytes + 5, kIndexEntrySize);
            if (at + kIndexEntrySize > logical_) logical_ = static_cast<std::uint32_t>(at + kIndexEntrySize);
            return 0;
        }
        if (kind == kEntryRemoved && length == 5) {
            const std::uint64_t at = std::uint64_t{get_u32(bytes + 1)} * kIndexEntrySize;
            if (at + kIndexEntrySize > logical_) {
                sound_ = false;
                return 0;
            }
            remove_index_entry(index_bytes_.data(), logical_, get_u32(bytes + 1));
            logical_ -= kIndexEntrySize;
            return 0;
        }
        sound_ = false; // a note of another kind is not this library's
        return 0;
    }

    int summary(std::vector<std::vector<std::uint8_t>> *notes) override {
        if (!sound_) return -1;
        for (const auto &[offset, b] : frames_) {
            std::vector<std::uint8_t> n(5 + kFrameHeaderSize);
            n[0] = kFrameWrite;
            put_u32(n.data() + 1, offset);
            std::memcpy(n.data() + 5, b.data(), kFrameHeaderSize);
            notes->push_back(std::move(n));
        }
        if (loaded_) {
            std::vector<std::uint8_t> n(5 + index_bytes_.size());
            n[0] = kIndexImage;
            put_u32(n.data() + 1, logical_);
            if (!index_bytes_.empty()) std::memcpy(n.data() + 5, index_bytes_.data(), index_bytes_.size());
            notes->push_back(std::move(n));
        }
        if (!header_.empty()) {
            std::vector<std::uint8_t> n(1 + kBaseHeaderSize);
            n[0] = kHeaderImage;
            std::memcpy(n.data() + 1, header_.data(), kBaseHeaderSize);
            notes->push_back(std::move(n));
        }
        return 0;
    }

    int apply() override {
        for (const auto &[offset, b] : frames_)
            if (!write_all(data_, offset, b.data(), kFrameHeaderSize)) return -1;
        if (loaded_ && !write_all(index_, 0, index_bytes_.data(), index_bytes_.size())) return -1;
        if (!header_.empty() && !write_all(data_, 0, header_.data(), kBaseHeaderSize)) return -1;
        return 0;
    }

private:
    bool apply_header_change(const std::uint8_t *p, std::uint32_t length) {
        std::uint32_t at = 0;
        while (at < length) {
            if (length - at < 3) return false;
            const std::uint32_t offset = coding::get_u16(p + at);
            const std::uint32_t count = p[at + 2];
            at += 3;
            if (count == 0 || count > length - at || offset + count > kBaseHeaderSize) return false;
            std::memcpy(header_.data() + offset, p + at, count);
            at += count;
        }
        return true;
    }

    int load() {
        const std::int64_t end = platform::file_length(index_);
        if (end < 0 || end > static_cast<std::int64_t>(platform::kLargestTransfer)) return -1;
        index_bytes_.assign(static_cast<std::size_t>(end), 0);
        if (platform::read_exact(index_, 0, index_bytes_.data(), static_cast<std::uint32_t>(end)) != 0) return -1;
        logical_ = static_cast<std::uint32_t>(end);
        loaded_ = true;
        return 0;
    }

    platform::File data_, index_;
    std::vector<std::uint8_t> index_bytes_;
    std::vector<std::uint8_t> header_;
    std::map<std::uint32_t, DeferredHeaders::Bytes> frames_; // the last write of each
    std::uint32_t logical_ = 0;
    bool loaded_ = false;
    bool sound_ = true;
};

int recover_files(const std::string &journal, platform::File data, platform::File index, RecoveryReport *report) {
    try {
        BaseReplay replay(data, index);
        return recover_journal(journal, data, index, &replay, report);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Rolls back what the journal holds; the caller holds the region lock. A
// journal set aside leaves the base as it is, and says so in lib_error.
int recover(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    RecoveryReport report;
    int result = -1;
    try {
        result = recover_files(journal_path(d->area_path), d->data_file, d->index_file, &report);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (result == 0 && !report.set_aside_as.empty()) set_error(LIB_JOURNAL_SET_ASIDE);
    if (report.recovered) {
        forget_read_window(area);
        d->data_size_seen = 0;
        // What this process had not published is gone or in the files now.
        std::uint8_t image[kBaseHeaderSize];
        if (result == 0 && read_base_header(area, image) == 0) {
            header_to_memory(image, area);
            std::memcpy(d->header_as_stored, image, kBaseHeaderSize);
        }
    }
    return result;
}

void put_note(Journal *j, NoteKind kind, std::uint32_t place, const std::uint8_t *bytes,
              std::uint32_t length, bool *ok) {
    std::uint8_t note[5 + kBaseHeaderSize];
    note[0] = kind;
    std::uint32_t size = 1;
    if (kind != kHeaderImage) {
        put_u32(note + 1, place);
        size = 5;
    }
    // A note without bytes passes none: memcpy's source may not be null
    // even for a length of 0.
    if (length != 0) std::memcpy(note + size, bytes, length);
    if (j->note(note, size + length) != 0) *ok = false;
}

// The header as a step's note: whole the first time in a batch, then only
// the runs of bytes that changed since the last note (most steps change a
// few counts and links of its 256 bytes).
void note_header(BaseAreaData *d, const std::uint8_t image[kBaseHeaderSize], bool *ok) {
    const DeferredHeaders *p = d->deferred;
    if (!p->header_noted) {
        put_note(d->journal, kHeaderImage, 0, image, kBaseHeaderSize, ok);
        return;
    }
    std::uint8_t note[1 + kBaseHeaderSize * 2];
    note[0] = kHeaderChange;
    std::uint32_t size = 1;
    const std::uint8_t *before = p->noted_header.data();
    for (std::uint32_t i = 0; i < kBaseHeaderSize;) {
        // Eight unchanged bytes at a time, most of the header.
        if (i % 8 == 0 && std::memcmp(image + i, before + i, 8) == 0) {
            i += 8;
            continue;
        }
        if (image[i] == before[i]) {
            ++i;
            continue;
        }
        // A run ends where four bytes in a row are unchanged.
        std::uint32_t end = i + 1, same = 0;
        while (end < kBaseHeaderSize && same < 4 && end - i < 0xFF) {
            same = image[end] == before[end] ? same + 1 : 0;
            ++end;
        }
        end -= same;
        coding::put_u16(note + size, static_cast<std::uint16_t>(i));
        note[size + 2] = static_cast<std::uint8_t>(end - i);
        std::memcpy(note + size + 3, image + i, end - i);
        size += 3 + (end - i);
        i = end;
    }
    if (size > 1 && d->journal->note(note, size) != 0) *ok = false;
}

} // namespace

int recover_base_journal(const std::string &area_path, platform::File data, platform::File index,
                         RecoveryReport *report) {
    try {
        return recover_files(journal_path(area_path), data, index, report);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int attach_journal(AreaHandle *area, bool fresh_base) {
    BaseAreaData *d = data_of(area);
    try {
        const std::string name = journal_path(d->area_path);
        // A new base starts without the journal of whatever had its name before.
        if (fresh_base) (void)platform::delete_file(name.c_str()); // usually none; one left is checked as any journal
        d->journal = new (std::nothrow) Journal;
        d->deferred = new (std::nothrow) DeferredHeaders;
        if (d->journal != nullptr) d->journal->attach(name, d->data_file, d->index_file);
    } catch (const std::bad_alloc &) {
    }
    if (d->journal == nullptr || d->deferred == nullptr) {
        detach_journal(d);
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    // Bytes past data_end are no part of the base: a data file that a
    // crash left longer needs no cutting back.
    d->journal->set_growth_harmless(kDataFile);
    return 0;
}

void detach_journal(BaseAreaData *d) {
    delete d->journal;
    delete d->deferred;
    d->journal = nullptr;
    d->deferred = nullptr;
}

namespace {

void log_deferred(DeferredHeaders *p, std::uint32_t offset) {
    auto it = p->headers.find(offset);
    DeferredHeaders::Undo u{offset, it != p->headers.end(), {}};
    if (u.existed) u.old = it->second;
    p->step_log.push_back(u);
}

void note_frame_write(AreaHandle *area, std::uint32_t offset, const DeferredHeaders::Bytes &b) {
    bool ok = true;
    put_note(data_of(area)->journal, kFrameWrite, offset, b.data(), kFrameHeaderSize, &ok);
    // The replay writes the header from the note, whatever the file holds.
    if (ok && data_of(area)->journal->noted_range(kDataFile, offset, kFrameHeaderSize) != 0) ok = false;
    if (!ok) data_of(area)->journal->abandon(); // the step cannot commit now
}

// Writes the waiting headers; they stay waiting when one cannot be written.
int write_deferred(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    for (const auto &[offset, h] : d->deferred->headers)
        if (!h.on_disk && platform::write_at(d->data_file, offset, h.bytes.data(), kFrameHeaderSize) !=
                              kFrameHeaderSize)
            return -1;
    d->deferred->headers.clear();
    forget_read_window(area);
    return 0;
}

bool batch_header(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    return area->locked && d->deferred != nullptr && d->journal->in_step();
}

// Keeps the header in the batch's record: for reading, for the step's undo
// and, as a note, for a crash.
bool keep_header(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize],
                 bool on_disk) {
    DeferredHeaders *p = data_of(area)->deferred;
    try {
        log_deferred(p, offset);
        DeferredHeaders::Header &h = p->headers[offset];
        std::memcpy(h.bytes.data(), bytes, kFrameHeaderSize);
        h.on_disk = on_disk;
        note_frame_write(area, offset, h.bytes);
        return true;
    } catch (const std::bad_alloc &) {
        data_of(area)->journal->abandon();
        return false;
    }
}

} // namespace

bool defer_frame_header(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize],
                        int *failed) {
    *failed = 0;
    if (!batch_header(area)) return false;
    BaseAreaData *d = data_of(area);
    if (offset < d->journal->batch_length(kDataFile)) return keep_header(area, offset, bytes, false);
    // A frame made in this batch: written now, without an original (the
    // notes of the steps before hold it).
    if (d->journal->will_write(kDataFile, offset, kFrameHeaderSize) != 0 ||
        platform::write_at(d->data_file, offset, bytes, kFrameHeaderSize) != kFrameHeaderSize) {
        *failed = -1;
        return true;
    }
    d->journal->wrote(kDataFile, offset, bytes, kFrameHeaderSize);
    forget_read_window(area);
    keep_header(area, offset, bytes, true);
    return true;
}

void note_written_header(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize]) {
    if (batch_header(area)) keep_header(area, offset, bytes, true);
}

void overlay_deferred(AreaHandle *area, std::uint64_t position, std::uint8_t *out, std::uint32_t count) {
    DeferredHeaders *p = data_of(area)->deferred;
    if (p == nullptr || p->headers.empty()) return;
    const std::uint64_t end = position + count;
    auto it = p->headers.lower_bound(position >= kFrameHeaderSize ? static_cast<std::uint32_t>(position - kFrameHeaderSize + 1) : 0);
    for (; it != p->headers.end() && it->first < end; ++it) {
        const std::uint64_t a = it->first > position ? it->first : position;
        const std::uint64_t b = std::uint64_t{it->first} + kFrameHeaderSize < end ? it->first + kFrameHeaderSize : end;
        if (a < b) std::memcpy(out + (a - position), it->second.bytes.data() + (a - it->first), b - a);
    }
}

bool read_deferred(AreaHandle *area, std::uint64_t position, std::uint8_t *out, std::uint32_t count) {
    DeferredHeaders *p = data_of(area)->deferred;
    if (p == nullptr || p->headers.empty() || position > 0xFFFFFFFFu) return false;
    auto it = p->headers.upper_bound(static_cast<std::uint32_t>(position));
    if (it == p->headers.begin()) return false;
    --it;
    if (position + count > std::uint64_t{it->first} + kFrameHeaderSize) return false;
    std::memcpy(out, it->second.bytes.data() + (position - it->first), count);
    return true;
}

void follow_write(AreaHandle *area, std::uint64_t position, const std::uint8_t *data, std::uint32_t count) {
    BaseAreaData *d = data_of(area);
    DeferredHeaders *p = d->deferred;
    if (p == nullptr) return;
    // A write into the batch's last frame leaves its copy behind.
    if (!p->last_frame.empty() && position < std::uint64_t{p->last_frame_offset} + p->last_frame.size() &&
        position + count > p->last_frame_offset)
        p->last_frame.clear();
    if (p->headers.empty()) return;
    const bool in_step = d->journal->in_step();
    const std::uint64_t end = position + count;
    auto it = p->headers.lower_bound(position >= kFrameHeaderSize ? static_cast<std::uint32_t>(position - kFrameHeaderSize + 1) : 0);
    for (; it != p->headers.end() && it->first < end; ++it) {
        const std::uint64_t a = it->first > position ? it->first : position;
        const std::uint64_t b = std::uint64_t{it->first} + kFrameHeaderSize < end ? it->first + kFrameHeaderSize : end;
        if (a >= b) continue;
        if (in_step) log_deferred(p, it->first);
        std::memcpy(it->second.bytes.data() + (a - it->first), data + (a - position), b - a);
        if (in_step) note_frame_write(area, it->first, it->second.bytes);
    }
}

namespace {

// How long a change that must be made waits for another program's lock (as
// a purge does before it walks), and how often it asks.
constexpr std::chrono::seconds kLockPatience{5};
constexpr std::chrono::milliseconds kLockRetry{20};

// The system lock just granted: what a dead holder left is mended and a
// batch begins.
int begin_region(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (trust_for_change(area) != 0) {
        unlock_base_region(area);
        return -1;
    }
    d->journal->set_files(d->data_file, d->index_file);
    if (recover(area) != 0) {
        unlock_base_region(area);
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    d->journal->begin_batch();
    d->deferred->header_noted = false;
    d->deferred->last_frame.clear();
    d->region_depth = 1;
    // Other processes may have changed the frames since it was worked out.
    d->frames_end_current = false;
    return 0;
}

int take_region_asking(AreaHandle *area, bool wait) {
    BaseAreaData *d = data_of(area);
    if (d->region_depth > 0) {
        ++d->region_depth;
        return 0;
    }
    if (d->journal == nullptr) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
    while (!lock_base_region(area)) {
        if (!wait || std::chrono::steady_clock::now() >= give_up) return -1;
        std::this_thread::sleep_for(kLockRetry);
    }
    return begin_region(area);
}

} // namespace

int take_region(AreaHandle *area) { return take_region_asking(area, false); }

int wait_for_region(AreaHandle *area) { return take_region_asking(area, true); }

int release_region(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (d->region_depth == 0) return 0;
    if (--d->region_depth > 0) return 0;
    const int ended = d->journal->end_batch();
    unlock_base_region(area);
    if (ended != 0) set_error(LIB_WRITE_FAILED);
    return ended;
}

std::int64_t file_length_now(const BaseAreaData *d, int file) {
    if (d->region_depth > 0 && d->journal != nullptr) {
        const std::uint32_t known = d->journal->known_length(file);
        if (known != 0xFFFFFFFFu) return known;
    }
    return platform::file_length(file == kDataFile ? d->data_file : d->index_file);
}

int recover_if_abandoned(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    // A holder of the lock is alive: what the journal holds is its own.
    if (d->region_depth > 0 || !lock_base_region(area)) return 0;
    // Files that may not be changed are not mended either: the open goes
    // on, and every change is refused.
    const int result = trust_for_change(area) == 0 ? recover(area) : 0;
    unlock_base_region(area);
    if (result != 0) set_error(LIB_FILE_ERROR);
    return result;
}

// The current bytes of a range into the step's images: from the read
// window when it holds them (it is true to the file), else from the file
// (or, when from_file is false, not yet: the write will save them).
int save_range(AreaHandle *area, int file, std::uint32_t at, std::uint32_t count, bool from_file) {
    BaseAreaData *d = data_of(area);
    if (file == kDataFile && d->read_window != nullptr && at >= d->window_start &&
        std::uint64_t{at} + count <= std::uint64_t{d->window_start} + d->window_length)
        return d->journal->save_bytes(file, at, d->read_window + (at - d->window_start), count);
    return from_file ? d->journal->save(file, at, count) : 0;
}

int journal_before_write(AreaHandle *area, int file, std::uint64_t offset, std::uint32_t count) {
    // Every write of the base's files passes here first.
    if (trust_for_change(area) != 0) return -1;
    Journal *j = data_of(area)->journal;
    if (j == nullptr || !j->in_step() || count == 0 || offset > 0xFFFFFFFFu) return 0;
    // In a locked batch the data file's bytes past its length at the start
    // of the batch are frames the batch made: free space, whose bytes mean
    // nothing, and frame headers, which the steps' notes hold.
    std::uint32_t saved = count;
    if (file == kDataFile && area->locked) {
        const std::uint32_t limit = j->batch_length(kDataFile);
        saved = offset >= limit ? 0 : (offset + count > limit ? static_cast<std::uint32_t>(limit - offset) : count);
    }
    if ((saved != 0 && save_range(area, file, static_cast<std::uint32_t>(offset), saved, true) != 0) ||
        j->will_write(file, static_cast<std::uint32_t>(offset), count) != 0) {
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    return 0;
}

void journal_wrote(AreaHandle *area, int file, std::uint64_t offset, const void *bytes, std::uint32_t count) {
    Journal *j = data_of(area)->journal;
    if (j != nullptr && j->in_step() && offset <= 0xFFFFFFFFu)
        j->wrote(file, static_cast<std::uint32_t>(offset), bytes, count);
}

ChangeStep::ChangeStep(AreaHandle *area) : area_(area) {
    BaseAreaData *d = data_of(area);
    before_.header = d->header;
    std::memcpy(before_.header_as_stored, d->header_as_stored, kBaseHeaderSize);
    before_.cursor_next = d->cursor_next;
    before_.cursor_prev = d->cursor_prev;
    before_.cursor_frame = d->cursor_frame;
    before_.msg_count = area->msg_count;
    before_.highest_msg = area->highest_msg;
    before_.current_msg = area->current_msg;
    before_.high_water = area->high_water;
    before_.count_excess = d->count_excess;
    before_.highest_excess = d->highest_excess;
    if (d->journal == nullptr) {
        set_error(LIB_NO_MEMORY);
        return;
    }
    if (d->journal->begin_step() != 0) {
        set_error(LIB_FILE_ERROR);
        return;
    }
    d->deferred->step_log.clear();
    begun_ = true;
}

ChangeStep::~ChangeStep() {
    if (begun_ && !done_) undo();
}

void ChangeStep::save(int file, std::uint32_t offset, std::uint32_t length) {
    // A locked batch's frame headers wait in memory: nothing to save yet.
    if (area_->locked && file == kDataFile && length == kFrameHeaderSize) return;
    // Durable, every original is read now: they go to the journal in one
    // write and one sync, not one of each per range as the writes come.
    const bool now = data_of(area_)->journal->durable();
    if (begun_ && length != 0 && save_range(area_, file, offset, length, now) != 0) noted_ = false;
}

void ChangeStep::save_original(int file, std::uint32_t offset, std::uint32_t length) {
    if (begun_ && length != 0 && data_of(area_)->journal->save(file, offset, length) != 0) noted_ = false;
}

void remember_frame_header(AreaHandle *area, std::uint32_t offset, const FrameHeader &h) {
    Journal *j = data_of(area)->journal;
    // A locked batch's header writes wait in memory: no original needed.
    if (j == nullptr || !j->in_step() || offset == 0 || area->locked) return;
    std::uint8_t bytes[kFrameHeaderSize];
    encode_frame_header(h, bytes);
    (void)j->save_bytes(kDataFile, offset, bytes, kFrameHeaderSize); // a failure: the write saves them
}

void ChangeStep::note_entry_set(std::uint32_t place, const IndexEntry &entry) {
    if (!begun_) return;
    std::uint8_t bytes[kIndexEntrySize];
    encode_index_entry(entry, bytes);
    bool ok = true;
    put_note(data_of(area_)->journal, kEntrySet, place, bytes, kIndexEntrySize, &ok);
    if (!ok) noted_ = false;
}

void ChangeStep::note_entry_removed(std::uint32_t place) {
    if (!begun_) return;
    bool ok = true;
    put_note(data_of(area_)->journal, kEntryRemoved, place, nullptr, 0, &ok);
    if (!ok) noted_ = false;
}

void ChangeStep::note_index_image(const std::uint8_t *bytes, std::uint32_t length,
                                  std::uint32_t logical) {
    if (!begun_) return;
    try {
        std::vector<std::uint8_t> n(5 + std::size_t{length});
        n[0] = kIndexImage;
        put_u32(n.data() + 1, logical);
        if (length != 0) std::memcpy(n.data() + 5, bytes, length);
        if (data_of(area_)->journal->note(n.data(), static_cast<std::uint32_t>(n.size())) != 0)
            noted_ = false;
    } catch (const std::bad_alloc &) {
        noted_ = false;
    }
}

int store_locked_batch(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    const std::uint8_t *index = nullptr;
    std::uint32_t length = 0;
    index_image(area, &index, &length);
    const bool index_changed = index != nullptr && d->dirty_start != d->dirty_end;
    std::uint8_t now[kBaseHeaderSize];
    encode_base_header(header_of(area), now);
    if (!index_changed && d->deferred->headers.empty() &&
        std::memcmp(now, d->header_as_stored, kBaseHeaderSize) == 0) {
        if (index != nullptr) drop_index(area); // nothing to write back
        return 0;
    }
    {
        ChangeStep step(area);
        if (!step.begun()) {
            drop_index(area);
            d->deferred->headers.clear();
            forget_read_window(area);
            d->journal->abandon();
            return -1;
        }
        // The outcome as notes, for a dead process's successor; with
        // durability on also the bytes as they were when the batch began,
        // for a restart of the system to undo the batch with (the frames
        // the batch made need none).
        const bool durable = d->journal->durable();
        if (index_changed) {
            if (durable) step.save_original(kIndexFile, d->dirty_start, d->dirty_end - d->dirty_start);
            step.note_index_image(index, length, d->index_length);
        }
        // What is written after the commit, from the notes.
        bool declared = d->journal->will_write_after_commit(kDataFile, 0, kBaseHeaderSize) == 0;
        for (const auto &entry : d->deferred->headers)
            if (!entry.second.on_disk)
                declared = declared && d->journal->will_write_after_commit(kDataFile, entry.first, kFrameHeaderSize) == 0;
        // The index's write may reach wider than its dirty range once its
        // gap is closed: all of it counts as rewritten.
        if (index_changed) declared = declared && d->journal->will_write_after_commit(kIndexFile, 0, 0xFFFFFFFEu) == 0;
        if (!declared) d->journal->abandon(); // the commit then fails
        if (durable) {
            step.save_original(kDataFile, 0, kBaseHeaderSize);
            for (const auto &entry : d->deferred->headers)
                if (entry.first < d->journal->batch_length(kDataFile))
                    step.save_original(kDataFile, entry.first, kFrameHeaderSize);
        }
        if (step.commit(LIB_WRITE_FAILED) != 0) {
            // The committed steps stay in the journal for the next taker.
            drop_index(area);
            d->deferred->headers.clear();
            forget_read_window(area);
            d->journal->abandon();
            return -1;
        }
    }
    const bool stored = write_deferred(area) == 0 && (index == nullptr || store_index(area) == 0) &&
                        update_base_header(area, 1) == 0;
    if (!stored) {
        // The journal holds the outcome: the next taker of the lock makes it.
        d->deferred->headers.clear();
        forget_read_window(area);
        d->journal->abandon();
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    return 0;
}

int ChangeStep::commit(std::uint16_t failure) {
    if (!begun_ || done_) return -1;
    BaseAreaData *d = data_of(area_);
    bool ok = noted_;
    std::uint8_t image[kBaseHeaderSize];
    const bool header_note = ok && area_->locked;
    if (header_note) {
        encode_base_header(header_of(area_), image);
        note_header(d, image, &ok);
    }
    if (!ok || d->journal->broken() || d->journal->commit_step() != 0) {
        undo();
        set_error(failure);
        return -1;
    }
    if (header_note) {
        // The batch's notes now end with this header.
        std::memcpy(d->deferred->noted_header.data(), image, kBaseHeaderSize);
        d->deferred->header_noted = true;
    }
    done_ = true;
    return 0;
}

LockedChange::LockedChange(AreaHandle *area, bool wait) : area_(area) {
    if (data_of(area)->region_depth == 0) {
        if ((wait ? wait_for_region(area) : take_region(area)) != 0) return;
        took_ = true;
    }
    step_.emplace(area);
}

LockedChange::~LockedChange() {
    step_.reset(); // not committed: undone
    give_back();
}

void LockedChange::give_back() {
    // A release that fails leaves the journal for the next taker of the
    // lock; the caller reports the change as not made already.
    if (took_) (void)release_region(area_);
    took_ = false;
}

int LockedChange::finish(std::uint16_t failure) {
    if (!begun()) {
        give_back();
        return -1;
    }
    // Nothing of its own to publish (a text rewritten in place): no merge.
    if (!area_->locked && header_to_publish(area_) && update_base_header(area_, 0) != 0) {
        set_error(failure);
        step_.reset();
        give_back();
        return -1;
    }
    const int committed = step_->commit(failure);
    step_.reset();
    const bool released = !took_ || release_region(area_) == 0;
    took_ = false;
    return committed == 0 && released ? 0 : -1;
}

void ChangeStep::undo() {
    if (!begun_ || done_) return;
    done_ = true;
    BaseAreaData *d = data_of(area_);
    if (d->journal->undo_step() != 0) d->journal->abandon();
    std::vector<DeferredHeaders::Undo> &log = d->deferred->step_log;
    for (auto u = log.rbegin(); u != log.rend(); ++u) {
        if (!u->existed) {
            d->deferred->headers.erase(u->offset);
            continue;
        }
        // The file may hold what the step wrote there: written again at unlock.
        DeferredHeaders::Header &h = d->deferred->headers[u->offset];
        h = u->old;
        h.on_disk = false;
    }
    log.clear();
    d->deferred->last_frame.clear();
    forget_read_window(area_);
    d->data_size_seen = 0;
    d->header = before_.header;
    std::memcpy(d->header_as_stored, before_.header_as_stored, kBaseHeaderSize);
    d->cursor_next = before_.cursor_next;
    d->cursor_prev = before_.cursor_prev;
    d->cursor_frame = before_.cursor_frame;
    area_->msg_count = before_.msg_count;
    area_->highest_msg = before_.highest_msg;
    area_->current_msg = before_.current_msg;
    area_->high_water = before_.high_water;
    d->count_excess = before_.count_excess;
    d->highest_excess = before_.highest_excess;
}

} // namespace tessaly::base
