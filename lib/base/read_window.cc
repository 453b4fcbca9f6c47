// A window of the data file held while the area is locked. The purge reads
// frame after frame in file order; serving those reads from one large read
// instead of a seek and a read per part is what keeps it close to the speed
// of a plain scan of the file. No other process changes a locked base, and
// every write of this process goes through write_data (or forgets the
// window), so the window never holds bytes the file no longer has. It holds
// the frame headers a locked batch has deferred over the file's bytes (laid
// on at each fill, followed by write_frame_header), so that a read it serves
// needs no look-up among them.
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/base/file_access.h"
#include "lib/runtime.h"

namespace tessaly::base {
namespace {

constexpr std::uint32_t kWindowSize = 0x8000;

bool covers(const BaseAreaData *d, std::uint64_t position, std::uint16_t count) {
    return d->read_window != nullptr && position >= d->window_start &&
           position + count <= std::uint64_t{d->window_start} + d->window_length;
}

// Every position of the format goes to the platform (the range ends at 2^32).
constexpr std::uint64_t kLastPosition = platform::kAddressableEnd - 1;

// One positioned read. A range running past the last position the platform
// can address is read up to there.
std::int32_t read_file_at(platform::File f, std::uint64_t position, void *out, std::uint16_t count) {
    if (position > kLastPosition) return kNotPositioned;
    const std::uint64_t room = platform::kAddressableEnd - position;
    const auto wanted = static_cast<std::uint32_t>(count < room ? count : room);
    std::int32_t got = platform::read_at(f, static_cast<std::uint32_t>(position), out, wanted);
    return got < 0 ? kReadFailed : got;
}

} // namespace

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

namespace {

// Serves the read from the window, filled from position when it does not
// hold the range and the read is on the sequential path; false when the
// read is to go to the file. *got: bytes placed, or the failure of the fill.
bool read_through_window(AreaHandle *area, std::uint64_t position, void *out, std::uint16_t count, bool fill,
                         std::int32_t *got) {
    BaseAreaData *d = data_of(area);
    if (!covers(d, position, count)) {
        // Large reads, and reads off the sequential path, go to the file.
        if (d->read_window == nullptr || !fill || count > kWindowSize / 2 || position > kLastPosition)
            return false;
        const std::int32_t filled = read_file_at(d->data_file, position, d->read_window, kWindowSize);
        d->window_start = static_cast<std::uint32_t>(position);
        d->window_length = filled > 0 ? static_cast<std::uint32_t>(filled) : 0;
        if (filled < 0) {
            *got = filled;
            return true;
        }
        overlay_deferred(area, position, d->read_window, d->window_length);
        // At the end of the file the window holds less than was asked for.
        if (d->window_length < count) count = static_cast<std::uint16_t>(d->window_length);
    }
    std::memcpy(out, d->read_window + (position - d->window_start), count);
    *got = count;
    return true;
}

} // namespace

void follow_in_window(AreaHandle *area, std::uint64_t position, const void *data, std::uint32_t count) {
    BaseAreaData *d = data_of(area);
    if (d->read_window == nullptr || d->window_length == 0) return;
    const std::uint64_t begin = d->window_start, end = begin + d->window_length;
    const std::uint64_t from = position, to = position + count;
    if (from >= end || to <= begin) return;
    const std::uint64_t a = from > begin ? from : begin, b = to < end ? to : end;
    std::memcpy(d->read_window + (a - begin), static_cast<const std::uint8_t *>(data) + (a - from), b - a);
}

std::int32_t read_data(AreaHandle *area, std::uint64_t position, void *out, std::uint16_t count,
                       bool fill) {
    std::int32_t got;
    if (read_through_window(area, position, out, count, fill, &got)) return got;
    // Only a read of at most one frame header can lie wholly inside one.
    if (count <= kFrameHeaderSize && read_deferred(area, position, static_cast<std::uint8_t *>(out), count))
        return count;
    got = read_file_at(data_of(area)->data_file, position, out, count);
    // Frame headers a locked batch has not written yet are read as written.
    if (got > 0) overlay_deferred(area, position, static_cast<std::uint8_t *>(out), static_cast<std::uint32_t>(got));
    return got;
}

std::int32_t write_data(AreaHandle *area, std::uint64_t position, const void *data, std::uint16_t count) {
    BaseAreaData *d = data_of(area);
    if (position > kLastPosition || journal_before_write(area, kDataFile, position, count) != 0) return -1;
    std::int32_t written =
        platform::write_at(d->data_file, static_cast<std::uint32_t>(position), data, count);
    if (written == count) {
        journal_wrote(area, kDataFile, position, data, count);
        follow_write(area, position, static_cast<const std::uint8_t *>(data), count);
    }
    // Keep the window in step with the bytes that reached the file.
    if (written != count)
        forget_read_window(area); // the file's contents there are not known
    else
        follow_in_window(area, position, data, count);
    return written;
}

bool write_span(AreaHandle *area, std::uint64_t position, const void *data, std::uint32_t count) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    while (count > 0) {
        const auto piece = static_cast<std::uint16_t>(count < 0xFFFFu ? count : 0xFFFFu);
        if (write_data(area, position, bytes, piece) != piece) return false;
        bytes += piece;
        position += piece;
        count -= piece;
    }
    return true;
}

} // namespace tessaly::base
