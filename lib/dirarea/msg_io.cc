// Reading an open message file. A handle opened for reading only keeps a
// copy of the first bytes of its file, read by the first access: the
// header, the control lines and most message texts then come from that one
// system read. The copy is an optimisation only; without memory for it, or
// once anything is written through the handle, reads go to the file.
#include <cstring>

#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {
namespace {

// The copy's size for a file of unknown length, and the most it takes of a
// file whose length the open told.
constexpr std::uint16_t kPrefixSize = 8192;
constexpr std::uint16_t kLongestPrefix = 32768;

// The first access of a read-only handle: the file position is still 0.
void read_prefix(DirMessageHandle *msg) {
    const std::int64_t length =
        msg->file_text_bytes == kAllOnes ? -1 : std::int64_t{msg->file_text_bytes} + kFileHeaderSize;
    msg->prefix_state = read_file_start(msg->file, length, &msg->prefix, &msg->prefix_bytes);
}

} // namespace

std::uint8_t read_file_start(platform::File file, std::int64_t length, std::uint8_t **prefix, std::uint16_t *bytes) {
    *prefix = nullptr;
    *bytes = 0;
    // One byte more than the length, so that the one read that ends short
    // also tells that the file ends there.
    const std::uint16_t size =
        length < 0 ? kPrefixSize : length < kLongestPrefix ? static_cast<std::uint16_t>(length + 1) : kLongestPrefix;
    auto *block = static_cast<std::uint8_t *>(near_alloc(size));
    if (block == nullptr) return kPrefixDisabled;
    const std::int32_t got = platform::read_file(file, block, size);
    if (got < 0) {
        near_free(block);
        return kPrefixDisabled;
    }
    *prefix = block;
    *bytes = static_cast<std::uint16_t>(got);
    return got < size ? kPrefixWhole : kPrefixPartial;
}

std::int32_t read_at(DirMessageHandle *msg, std::uint64_t offset, void *out, std::uint16_t count) {
    if (msg->prefix_state == kPrefixUnread) read_prefix(msg);
    if (msg->prefix_state != kPrefixDisabled) {
        const std::uint64_t held = msg->prefix_bytes;
        if (offset + count <= held) {
            std::memcpy(out, msg->prefix + offset, count);
            return count;
        }
        if (msg->prefix_state == kPrefixWhole) {
            if (offset >= held) return 0;
            const auto n = static_cast<std::uint16_t>(held - offset);
            std::memcpy(out, msg->prefix + offset, n);
            return n;
        }
    }
    // Offsets the system's 32-bit positions cannot reach lie past any
    // message file.
    constexpr std::uint64_t kReach = 0x7FFFFFFFu;
    if (offset >= kReach) return 0;
    const std::uint64_t room = kReach - offset;
    return platform::read_at(msg->file, static_cast<std::uint32_t>(offset), out,
                             count < room ? count : static_cast<std::uint32_t>(room));
}

std::int64_t message_file_length(DirMessageHandle *msg) {
    if (msg->prefix_state == kPrefixUnread) read_prefix(msg);
    if (msg->prefix_state == kPrefixWhole) return msg->prefix_bytes;
    return platform::file_length(msg->file);
}

void drop_prefix(DirMessageHandle *msg) {
    near_free(msg->prefix);
    msg->prefix = nullptr;
    msg->prefix_bytes = 0;
    msg->prefix_state = kPrefixDisabled;
}

} // namespace tessaly::dirarea
