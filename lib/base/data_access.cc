// Reads and writes of the data file at a position: the read window
// (read_window.cc), the frame headers a locked batch defers
// (deferred_headers.cc) and the journal (change_step.cc) put together.
#include "lib/base/base_internal.h"

namespace tessaly::base {

std::int32_t read_data(AreaHandle *area, std::uint64_t position, void *out, std::uint16_t count,
                       bool fill) {
    if (window_serves(area, position, count, fill)) {
        if (!window_covers(area, position, count)) {
            const std::int32_t filled = refill_window(area, position);
            if (filled < 0) return filled;
            BaseAreaData *d = data_of(area);
            // The bytes kept from before hold the headers laid on already;
            // laying them on again changes nothing.
            overlay_deferred(area, d->window_start, d->read_window, d->window_length);
        }
        return copy_from_window(area, position, out, count);
    }
    // Only a read of at most one frame header can lie wholly inside one.
    if (count <= kFrameHeaderSize && read_deferred(area, position, static_cast<std::uint8_t *>(out), count))
        return count;
    const std::int32_t got = read_file_at(data_of(area)->data_file, position, out, count);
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

int write_span(AreaHandle *area, std::uint64_t position, const void *data, std::uint32_t count) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    while (count > 0) {
        const auto piece = static_cast<std::uint16_t>(count < 0xFFFFu ? count : 0xFFFFu);
        if (write_data(area, position, bytes, piece) != piece) return -1;
        bytes += piece;
        position += piece;
        count -= piece;
    }
    return 0;
}

} // namespace tessaly::base
