// Memory for the index held while an indexed base is locked, and its limit.
//
// By default the buffer stays below 65,300 bytes, so an index of at most
// 5,425 entries can be held (and the base locked), exactly as the memory
// hooks' 16-bit sizes allow. set_index_limit lets a program raise that; a
// buffer larger than one hook block comes from the system allocator.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/base/base_internal.h"
#include "lib/base/file_access.h"
#include "lib/runtime.h"

namespace tessaly::base {
namespace {

constexpr std::uint32_t kDefaultIndexEntries = 5425;
// The buffer holds the index file, room for 16 more entries and stays
// below its limit: entries * 12 + 200 gives exactly `entries` holdable.
constexpr std::uint32_t kLimitSlack = kIndexGrowth + 8;
// Every message takes at least a frame header and a message header of the
// data file, whose offsets are 32-bit: no base can hold more entries.
constexpr std::uint32_t kMostIndexEntries =
    (0xFFFFFFFFu - kBaseHeaderSize) / (kFrameHeaderSize + MESSAGE_HEADER_SIZE);
// Largest block the memory hooks can give.
constexpr std::uint32_t kHookBlock = 0xFFFFu;

std::uint32_t index_entries_limit = kDefaultIndexEntries;

} // namespace

std::uint32_t index_buffer_limit() { return index_entries_limit * kIndexEntrySize + kLimitSlack; }

void *alloc_index_buffer(BaseAreaData *d, std::uint32_t size) {
    d->index_from_system = size > kHookBlock ? 1 : 0;
    return d->index_from_system ? std::malloc(size) : far_alloc(size);
}

bool grow_index_buffer(BaseAreaData *d, std::uint32_t needed) {
    if (needed <= d->index_capacity) return true;
    // Growth by 16 entries as long as the hooks serve the buffer; by a
    // quarter beyond, so that a long run of appends is not quadratic.
    std::uint64_t grown = std::uint64_t{d->index_capacity} + kIndexGrowth;
    if (grown > kHookBlock) grown = std::max<std::uint64_t>(grown, d->index_capacity + d->index_capacity / 4ull);
    if (grown < needed) grown = needed;
    if (grown >= index_buffer_limit()) grown = index_buffer_limit() - 1;
    if (grown < needed) return false;
    auto size = static_cast<std::uint32_t>(grown);
    void *bigger = nullptr;
    if (d->index_from_system) {
        bigger = std::realloc(d->index_buffer, size);
    } else if (size <= kHookBlock) {
        bigger = far_realloc(d->index_buffer, size);
    } else {
        // From a hook block to the system allocator.
        bigger = std::malloc(size);
        if (bigger != nullptr) {
            std::memcpy(bigger, d->index_buffer, d->index_capacity);
            far_free(d->index_buffer);
            d->index_from_system = 1;
        }
    }
    if (bigger == nullptr) return false;
    d->index_buffer = static_cast<std::uint8_t *>(bigger);
    d->index_capacity = size;
    return true;
}

void free_index_buffer(BaseAreaData *d) {
    if (d->index_from_system)
        std::free(d->index_buffer);
    else
        far_free(d->index_buffer);
    d->index_buffer = nullptr;
    d->index_from_system = 0;
}

int read_index_bytes(platform::File f, std::uint8_t *buffer, std::uint32_t length) {
    const bool all = length <= kHookBlock
                         ? seek_to(f, 0) && platform::read_file(f, buffer, static_cast<std::uint16_t>(length)) ==
                                                static_cast<std::int32_t>(length)
                         : platform::read_at(f, 0, buffer, length) == static_cast<std::int32_t>(length);
    return all ? 0 : -1;
}

int write_index_bytes(platform::File f, std::uint32_t offset, const std::uint8_t *bytes, std::uint32_t count) {
    const bool all = count <= kHookBlock
                         ? seek_to(f, offset) && platform::write_file(f, bytes, static_cast<std::uint16_t>(count)) ==
                                                     static_cast<std::int32_t>(count)
                         : platform::write_at(f, offset, bytes, count) == static_cast<std::int32_t>(count);
    return all ? 0 : -1;
}

std::uint32_t set_index_limit(std::uint32_t entries) {
    if (entries < kDefaultIndexEntries) entries = kDefaultIndexEntries;
    if (entries > kMostIndexEntries) entries = kMostIndexEntries;
    index_entries_limit = entries;
    return entries;
}

} // namespace tessaly::base

extern "C" TESSALY_API uint32_t set_index_limit(uint32_t entries) {
    return tessaly::base::set_index_limit(entries);
}
