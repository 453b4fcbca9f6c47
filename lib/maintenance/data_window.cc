/*
 * Serves stretches of a data file by offset, straight from memory when the caller holds it,
 * otherwise from one buffer that a miss refills from the asked offset on. Planned writes are laid
 * over each refill, so a reader of the file sees it as it will be. A read that falls short sets a
 * failure flag that nothing here clears, so a whole walk can be judged by failed() at its end.
 */
#include "lib/maintenance/data_window.h"

#include <algorithm>

#include "lib/base/records.h"
#include "platform/common/exact_io.h"

namespace tessaly::maint {
namespace {

constexpr std::uint32_t kWindow = 1u << 18;

} // namespace

bool DataWindow::fill(std::uint64_t offset, std::uint32_t count) {
    // At least a window is read where the file has that much left, so small requests further on
    // find their bytes in the buffer.
    std::uint64_t want = std::min<std::uint64_t>(std::max(count, kWindow), size_ - offset);
    if (progress_ != nullptr) progress_->update(offset, size_);
    buffer_.resize(want);
    // read_at() takes a 32-bit offset and count, so nothing from kAddressableEnd on is asked for;
    // a request reaching past it comes back short and fails.
    want = std::min(want, offset < platform::kAddressableEnd ? platform::kAddressableEnd - offset : 0);
    const std::int32_t got =
        platform::read_at(file_, static_cast<std::uint32_t>(offset), buffer_.data(), static_cast<std::uint32_t>(want));
    const std::uint64_t done = got < 0 ? 0 : static_cast<std::uint64_t>(got);
    buffer_.resize(done);
    buffer_start_ = offset;
    apply_overlay();
    if (done < count) {
        failed_ = true; // the file became shorter than measured, or cannot be read
        return false;
    }
    return true;
}

void DataWindow::set_overlay(const std::vector<base::FileWrite> &writes) {
    overlay_.clear();
    for (const base::FileWrite &w : writes) overlay_.push_back(&w);
    std::sort(overlay_.begin(), overlay_.end(),
              [](const base::FileWrite *a, const base::FileWrite *b) { return a->offset < b->offset; });
    // Bytes already buffered were read without these writes, so they must be read again.
    forget();
}

void DataWindow::apply_overlay() {
    const std::uint64_t end = buffer_start_ + buffer_.size();
    // Apart and by offset: their ends rise too.
    auto first = std::lower_bound(overlay_.begin(), overlay_.end(), buffer_start_,
                                  [](const base::FileWrite *w, std::uint64_t at) { return w->offset + w->bytes.size() <= at; });
    for (auto it = first; it != overlay_.end() && (*it)->offset < end; ++it) {
        const base::FileWrite &w = **it;
        // Only the part shared with the buffer is copied: with the buffer at 1000, a write of 20
        // bytes at 990 puts its bytes 10 to 19 into the first ten places.
        const std::uint64_t from = std::max<std::uint64_t>(w.offset, buffer_start_);
        const std::uint64_t to = std::min<std::uint64_t>(w.offset + w.bytes.size(), end);
        std::copy(w.bytes.begin() + static_cast<std::ptrdiff_t>(from - w.offset),
                  w.bytes.begin() + static_cast<std::ptrdiff_t>(to - w.offset),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(from - buffer_start_));
    }
}

const std::uint8_t *DataWindow::at(std::uint64_t offset, std::uint32_t count) {
    if (offset + count > size_) return nullptr;
    if (bytes_ != nullptr) return bytes_ + offset;
    if (offset < buffer_start_ || offset + count > buffer_start_ + buffer_.size())
        if (!fill(offset, count)) return nullptr;
    return buffer_.data() + (offset - buffer_start_);
}

std::uint64_t DataWindow::next_frame_id(std::uint64_t from, std::uint64_t limit) {
    static constexpr std::uint8_t id[4] = {0x46, 0x42, 0xAE, 0xAF};
    limit = std::min(limit, size_);
    if (limit < base::kFrameHeaderSize) return limit;
    const std::uint64_t last = limit - base::kFrameHeaderSize; // the last offset a frame may start at
    while (from <= last) {
        std::uint64_t span = std::min<std::uint64_t>(kWindow, last + sizeof id - from);
        const std::uint8_t *p = at(from, static_cast<std::uint32_t>(span));
        // The same answer as finding nothing: the caller tells the two apart by failed().
        if (p == nullptr) return limit;
        const std::uint8_t *hit = std::search(p, p + span, std::begin(id), std::end(id));
        if (hit != p + span) return from + static_cast<std::uint64_t>(hit - p);
        if (span < sizeof id) break;
        from += span - (sizeof id - 1); // an id may straddle two windows
    }
    return limit;
}

} // namespace tessaly::maint
