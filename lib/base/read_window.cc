// A window of the data file held while the area is locked. The purge reads
// frame after frame in file order; serving those reads from one large read
// instead of a seek and a read per part is what keeps it close to the speed
// of a plain scan of the file. No other process changes a locked base, and
// every write of this process goes through write_data (or forgets the
// window), so the window never holds bytes the file no longer has. It holds
// the frame headers a locked batch has deferred over the file's bytes (laid
// on at each fill, followed by write_frame_header), so that a read it serves
// needs no look-up among them. It knows nothing of batches: data_access.cc
// lays the deferred headers on after a fill.
//
// A fill that continues the walk keeps the last few KiB before the position
// (moved within the buffer, not read again): the kill of the message just
// read checks its own frame header and its predecessor's, which lie there.
#include <algorithm>
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/base/file_access.h"
#include "lib/runtime.h"

namespace tessaly::base {
namespace {

// As large as the memory hooks give one block (16-bit sizes), in whole
// pages; a read of up to half of it is served from it.
constexpr std::uint32_t kWindowSize = 0xF000;
// What a fill along the walk keeps of the bytes before the position.
constexpr std::uint32_t kLookBehind = 0x1000;

[[nodiscard]] bool covers(const BaseAreaData *d, std::uint64_t position, std::uint16_t count) {
    return d->read_window != nullptr && position >= d->window_start &&
           position + count <= std::uint64_t{d->window_start} + d->window_length;
}

} // namespace

std::int32_t read_file_at(platform::File f, std::uint64_t position, void *out, std::uint16_t count) {
    if (position > kLastPosition) return kNotPositioned;
    const std::uint64_t room = platform::kAddressableEnd - position;
    const auto wanted = static_cast<std::uint32_t>(count < room ? count : room);
    std::int32_t got = platform::read_at(f, static_cast<std::uint32_t>(position), out, wanted);
    return got < 0 ? kReadFailed : got;
}

void open_read_window(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (d->read_window == nullptr) d->read_window = static_cast<std::uint8_t *>(near_alloc(kWindowSize));
    d->window_start = 0;
    d->window_length = 0;
}

void close_read_window(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    near_free(d->read_window);
    d->read_window = nullptr;
    d->window_length = 0;
}

void forget_read_window(AreaHandle *area) { data_of(area)->window_length = 0; }

bool window_covers(const AreaHandle *area, std::uint64_t position, std::uint16_t count) {
    return covers(static_cast<const BaseAreaData *>(area->driver_data), position, count);
}

bool window_serves(AreaHandle *area, std::uint64_t position, std::uint16_t count, bool fill) {
    const BaseAreaData *d = data_of(area);
    if (covers(d, position, count)) return true;
    if (d->read_window == nullptr || count > kWindowSize / 2 || position > kLastPosition) return false;
    // A read that does not ask to fill is served too when it continues
    // from the window, where the walk goes next: the next frame's header,
    // which a kill checks, lies just past the message the walk read.
    const std::uint64_t end = std::uint64_t{d->window_start} + d->window_length;
    return fill || (d->window_length != 0 && position >= d->window_start && position <= end + kLookBehind);
}

std::int32_t refill_window(AreaHandle *area, std::uint64_t position) {
    BaseAreaData *d = data_of(area);
    const std::uint64_t end = std::uint64_t{d->window_start} + d->window_length;
    // Along the walk, the window starts up to kLookBehind before position,
    // and what it already holds from there is kept.
    const bool along = d->window_length != 0 && position >= d->window_start;
    const std::uint64_t start =
        along ? position - std::min<std::uint64_t>(position - d->window_start, kLookBehind) : position;
    std::uint32_t kept = 0;
    if (along && start < end) {
        kept = static_cast<std::uint32_t>(end - start);
        std::memmove(d->read_window, d->read_window + (start - d->window_start), kept);
    }
    const std::uint64_t from = start + kept;
    std::int32_t got = 0;
    if (from <= kLastPosition) {
        const std::uint64_t want = std::min<std::uint64_t>(kWindowSize - kept, platform::kAddressableEnd - from);
        got = platform::read_at(d->data_file, static_cast<std::uint32_t>(from), d->read_window + kept,
                                static_cast<std::uint32_t>(want));
    }
    if (got < 0) {
        d->window_length = 0;
        return kReadFailed;
    }
    d->window_start = static_cast<std::uint32_t>(start);
    d->window_length = kept + static_cast<std::uint32_t>(got);
    return static_cast<std::int32_t>(d->window_length);
}

std::int32_t copy_from_window(AreaHandle *area, std::uint64_t position, void *out, std::uint16_t count) {
    const BaseAreaData *d = data_of(area);
    // At the end of the file the window holds less than was asked for.
    const std::uint64_t held = std::uint64_t{d->window_start} + d->window_length;
    if (position + count > held) count = static_cast<std::uint16_t>(held > position ? held - position : 0);
    std::memcpy(out, d->read_window + (position - d->window_start), count);
    return count;
}

void follow_in_window(AreaHandle *area, std::uint64_t position, const void *data, std::uint32_t count) {
    BaseAreaData *d = data_of(area);
    if (d->read_window == nullptr || d->window_length == 0) return;
    const std::uint64_t begin = d->window_start, end = begin + d->window_length;
    const std::uint64_t from = position, to = position + count;
    if (from >= end || to <= begin) return;
    const std::uint64_t a = from > begin ? from : begin, b = to < end ? to : end;
    std::memcpy(d->read_window + (a - begin), static_cast<const std::uint8_t *>(data) + (a - from), b - a);
}

} // namespace tessaly::base
