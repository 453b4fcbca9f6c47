// The deferred frame-header cache of a locked batch: frame headers the
// batch has changed wait in memory (DeferredHeaders) until unlock_area
// writes them; reads see them, each change notes them for a crash, and a
// step's undo puts back the ones it changed.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <vector>

#include "lib/base/base_internal.h"
#include "lib/base/notes.h"
#include "lib/runtime.h"

namespace tessaly::base {
namespace {

void log_deferred(DeferredHeaders *p, std::uint32_t offset) {
    auto it = p->headers.find(offset);
    DeferredHeaders::Undo u{offset, it != p->headers.end(), {}};
    if (u.existed) u.old = it->second;
    p->step_log.push_back(u);
}

void note_frame_write(AreaHandle *area, std::uint32_t offset, const DeferredHeaders::Bytes &b) {
    bool ok = true;
    put_note(data_of(area)->batch.journal, kFrameWrite, offset, b.data(), kFrameHeaderSize, &ok);
    // The replay writes the header from the note, whatever the file holds.
    if (ok && data_of(area)->batch.journal->noted_range(kDataFile, offset, kFrameHeaderSize) != 0) ok = false;
    if (!ok) data_of(area)->batch.journal->abandon(); // the step cannot commit now
}

[[nodiscard]] bool batch_header(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    return is_locked(area) && d->batch.deferred != nullptr && d->batch.in_step();
}

// Keeps the header in the batch's record: for reading, for the step's undo
// and, as a note, for a crash.
[[nodiscard]] bool keep_header(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize],
                 bool on_disk) {
    DeferredHeaders *p = data_of(area)->batch.deferred;
    try {
        log_deferred(p, offset);
        DeferredHeaders::Header &h = p->headers[offset];
        std::memcpy(h.bytes.data(), bytes, kFrameHeaderSize);
        h.on_disk = on_disk;
        note_frame_write(area, offset, h.bytes);
        return true;
    } catch (const std::bad_alloc &) {
        data_of(area)->batch.journal->abandon();
        return false;
    }
}

// Three or more waiting headers, each closer than this to the one before,
// go to the file in one write, with the bytes between them as the file
// holds them (read just before, under the region lock): the kill of a
// short message changes three neighbouring headers. The read makes a
// second call, so two headers are not worth joining; a wider gap costs
// more in bytes moved than the call saved (measured with messages of 2 KB,
// where joining the three headers of a kill gained nothing). The bytes
// between are the file's own, so a death during the write leaves them as
// they were, and the journal's notes still hold every header.
constexpr std::uint32_t kJoinGap = 0x400;
constexpr int kLeastJoined = 3;
// The longest such write, in one block of the memory hooks.
constexpr std::uint32_t kJoinedLimit = 0xF000;

using HeaderMap = std::map<std::uint32_t, DeferredHeaders::Header>;

// The waiting headers from first up to the end of their run, each within
// kJoinGap of the run so far, all within kJoinedLimit bytes: one past the
// last; in *length the bytes the run spans and in *count the headers it
// writes. Headers on disk inside it are laid on as the file holds them.
HeaderMap::const_iterator run_end(const HeaderMap &headers, HeaderMap::const_iterator first, bool join,
                                  std::uint32_t *length, int *count) {
    const std::uint64_t begin = first->first;
    std::uint64_t end = begin + kFrameHeaderSize;
    auto past = std::next(first);
    *count = 1;
    for (auto it = past; join && it != headers.end(); ++it) {
        if (it->second.on_disk) continue;
        const std::uint64_t it_end = std::uint64_t{it->first} + kFrameHeaderSize;
        if (it->first > end + kJoinGap || it_end - begin > kJoinedLimit) break;
        end = std::max(end, it_end);
        past = std::next(it);
        ++*count;
    }
    *length = static_cast<std::uint32_t>(end - begin);
    return past;
}

// The run [first, last) of count headers written: as one span read from the
// file, laid on and written back, or header by header.
[[nodiscard]] bool write_run(AreaHandle *area, HeaderMap::const_iterator first, HeaderMap::const_iterator last,
                             std::uint32_t length, int count, std::uint8_t *span) {
    BaseAreaData *d = data_of(area);
    const std::uint32_t begin = first->first;
    if (count >= kLeastJoined &&
        platform::read_at(d->data_file, begin, span, length) == static_cast<std::int32_t>(length)) {
        overlay_deferred(area, begin, span, length);
        return platform::write_at(d->data_file, begin, span, length) == static_cast<std::int32_t>(length);
    }
    // Too few to join, or a span not read whole: each header on its own.
    for (auto it = first; it != last; ++it)
        if (!it->second.on_disk &&
            platform::write_at(d->data_file, it->first, it->second.bytes.data(), kFrameHeaderSize) != kFrameHeaderSize)
            return false;
    return true;
}

} // namespace

// Writes the waiting headers in file order, neighbours joined; they stay
// waiting when one cannot be written.
int write_deferred(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    const HeaderMap &headers = d->batch.deferred->headers;
    // Without the block, each header is written on its own.
    auto *span = static_cast<std::uint8_t *>(near_alloc(kJoinedLimit));
    bool written = true;
    for (auto it = headers.begin(); written && it != headers.end();) {
        if (it->second.on_disk) {
            ++it;
            continue;
        }
        std::uint32_t length = 0;
        int count = 0;
        const auto last = run_end(headers, it, span != nullptr, &length, &count);
        written = write_run(area, it, last, length, count, span);
        it = last;
    }
    near_free(span);
    if (!written) return -1;
    d->batch.deferred->headers.clear();
    forget_read_window(area);
    return 0;
}

Deferral defer_frame_header(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize]) {
    if (!batch_header(area)) return Deferral::kCallerWrites;
    BaseAreaData *d = data_of(area);
    // Not kept (no memory, the journal given up): written as any other.
    if (offset < d->batch.journal->batch_length(kDataFile))
        return keep_header(area, offset, bytes, false) ? Deferral::kKept : Deferral::kCallerWrites;
    // A frame made in this batch: written now, without an original (the
    // notes of the steps before hold it).
    if (d->batch.journal->will_write(kDataFile, offset, kFrameHeaderSize) != 0 ||
        platform::write_at(d->data_file, offset, bytes, kFrameHeaderSize) != kFrameHeaderSize)
        return Deferral::kFailed;
    d->batch.journal->wrote(kDataFile, offset, bytes, kFrameHeaderSize);
    forget_read_window(area);
    // Written already: a copy not kept leaves the journal given up.
    (void)keep_header(area, offset, bytes, true);
    return Deferral::kKept;
}

void note_written_header(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize]) {
    // Written already: a copy not kept leaves the journal given up.
    if (batch_header(area)) (void)keep_header(area, offset, bytes, true);
}

void note_header_ahead(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize]) {
    if (batch_header(area)) (void)keep_header(area, offset, bytes, false);
}

void overlay_deferred(AreaHandle *area, std::uint64_t position, std::uint8_t *out, std::uint32_t count) {
    DeferredHeaders *p = data_of(area)->batch.deferred;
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
    DeferredHeaders *p = data_of(area)->batch.deferred;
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
    DeferredHeaders *p = d->batch.deferred;
    if (p == nullptr) return;
    // A write into the batch's last frame leaves its copy behind.
    if (!p->last_frame.empty() && position < std::uint64_t{p->last_frame_offset} + p->last_frame.size() &&
        position + count > p->last_frame_offset)
        p->last_frame.clear();
    if (p->headers.empty()) return;
    const bool in_step = d->batch.in_step();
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

void undo_deferred_step(AreaHandle *area) {
    DeferredHeaders *p = data_of(area)->batch.deferred;
    std::vector<DeferredHeaders::Undo> &log = p->step_log;
    for (auto u = log.rbegin(); u != log.rend(); ++u) {
        if (!u->existed) {
            p->headers.erase(u->offset);
            continue;
        }
        // The file may hold what the step wrote there: written again at unlock.
        DeferredHeaders::Header &h = p->headers[u->offset];
        h = u->old;
        h.on_disk = false;
    }
    log.clear();
    p->last_frame.clear();
    forget_read_window(area);
}

} // namespace tessaly::base
