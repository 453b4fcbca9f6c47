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
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/base/file_access.h"
#include "lib/runtime.h"

namespace tessaly::base {
namespace {

constexpr std::uint32_t kWindowSize = 0x8000;

[[nodiscard]] bool covers(const BaseAreaData *d, std::uint64_t position, std::uint16_t count) {
    return d->read_window != nullptr && position >= d->window_start &&
           position + count <= std::uint64_t{d->window_start} + d->window_length;
}

} // namespace

std::int32_t read_file_at(platform::File f, std::uint64_t position, void *out, std::uint16_t count) {
    if (position > kLastPosition) return kNotPositioned;
    const std::uint64_t room = kLastPosition - position;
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
    // Large reads, and reads off the sequential path, go to the file.
    return d->read_window != nullptr && fill && count <= kWindowSize / 2 && position <= kLastPosition;
}

std::int32_t refill_window(AreaHandle *area, std::uint64_t position) {
    BaseAreaData *d = data_of(area);
    const std::int32_t filled = read_file_at(d->data_file, position, d->read_window, kWindowSize);
    d->window_start = static_cast<std::uint32_t>(position);
    d->window_length = filled > 0 ? static_cast<std::uint32_t>(filled) : 0;
    return filled;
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
