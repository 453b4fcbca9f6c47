// Reading a data file front to back through a window: the bytes at an
// offset, from memory when the whole file is held, otherwise from a buffer
// refilled from the file as the reader moves on. A check then touches each
// byte once while it is still in the processor's cache, instead of holding
// the whole file.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/maint_change.h"
#include "platform/platform.h"
#include "lib/maintenance/progress.h"

namespace tessaly::maint {

class DataWindow {
public:
    // Over bytes held by the caller.
    DataWindow(const std::uint8_t *bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}
    // Over an open file of the given size.
    DataWindow(platform::File file, std::uint64_t size) : file_(file), size_(size) {}

    // Reads the file as it will be once the writes are made (they lie
    // apart, within the size; the window keeps a pointer to each).
    void set_overlay(const std::vector<base::FileWrite> &writes);

    std::uint64_t size() const { return size_; }
    // The count bytes at offset, valid until the next call; null when they
    // run past the end or the file cannot be read (then failed() is true).
    [[nodiscard]] const std::uint8_t *at(std::uint64_t offset, std::uint32_t count);
    // The next offset in [from, limit - 28] where the frame id's bytes
    // start, or limit.
    std::uint64_t next_frame_id(std::uint64_t from, std::uint64_t limit);
    bool failed() const { return failed_; }
    // Told how far the reading has got at every refill.
    void set_progress(const Progress *progress) { progress_ = progress; }
    // Drops the buffer: the file changed since it was read.
    void forget() {
        buffer_.clear();
        buffer_start_ = 0;
    }

private:
    [[nodiscard]] bool fill(std::uint64_t offset, std::uint32_t count);
    void apply_overlay();

    const std::uint8_t *bytes_ = nullptr;
    platform::File file_ = platform::kNoFile;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t buffer_start_ = 0; // file offset of buffer_[0]
    bool failed_ = false;
    const Progress *progress_ = nullptr;
    std::vector<const base::FileWrite *> overlay_; // by offset
};

} // namespace tessaly::maint
