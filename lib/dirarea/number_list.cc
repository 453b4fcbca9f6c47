// The area's sorted list of message numbers: its memory and limit,
// look-up, growth, insertion and removal. The list is one block of 16-bit
// numbers, kept in ascending order, so look-ups are binary searches.
//
// By default the block stays within one block of the memory hooks, whose
// sizes are 16-bit: 127 steps of 256 numbers. set_directory_limit lets a
// program raise that up to the highest message number; a block larger than
// one hook block comes from the system allocator.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {

void message_name(std::uint32_t number, char out[kMessageNameSize]) {
    std::snprintf(out, kMessageNameSize, "%u.msg", static_cast<unsigned>(number));
}

std::uint16_t find_number(const AreaHandle *area, std::uint32_t number) {
    const std::uint16_t *numbers = area_data(area)->numbers;
    std::uint32_t low = 0;
    std::uint32_t high = area->msg_count;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        if (numbers[mid] < number) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return static_cast<std::uint16_t>(low);
}

bool has_number(const AreaHandle *area, std::uint32_t number) {
    const std::uint16_t i = find_number(area, number);
    return i < area->msg_count && area_data(area)->numbers[i] == number;
}

namespace {

// Largest block the memory hooks can give.
constexpr std::size_t kHookBlock = 0xFFFF;

std::uint32_t list_limit = kDefaultListLimit;

// A creation keeps one entry free past the one it adds (read.cc), so at the
// default the list takes one message less by creation than by a scan. A
// raised limit allocates that entry on top, so that an area can be filled
// up to the limit it promises.
std::uint32_t capacity_limit() { return list_limit == kDefaultListLimit ? list_limit : list_limit + 1; }

std::size_t block_bytes(std::uint32_t capacity) { return std::size_t{capacity} * sizeof(std::uint16_t); }

bool from_system(std::uint32_t capacity) { return block_bytes(capacity) > kHookBlock; }

} // namespace

std::uint32_t number_list_limit() { return list_limit; }

std::uint16_t *new_number_block(std::uint32_t *capacity) {
    auto *numbers = static_cast<std::uint16_t *>(near_alloc(block_bytes(kListStep)));
    if (numbers == nullptr) {
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    *capacity = kListStep;
    return numbers;
}

bool grow_number_block(std::uint16_t **numbers, std::uint32_t *capacity) {
    const std::uint32_t grown = std::min(*capacity + kListStep, capacity_limit());
    void *block = nullptr;
    if (grown <= *capacity) {
        // at the limit
    } else if (from_system(*capacity)) {
        block = std::realloc(*numbers, block_bytes(grown));
    } else if (!from_system(grown)) {
        block = near_realloc(*numbers, block_bytes(grown));
    } else {
        // From a hook block to the system allocator.
        block = std::malloc(block_bytes(grown));
        if (block != nullptr) {
            std::memcpy(block, *numbers, block_bytes(*capacity));
            near_free(*numbers);
        }
    }
    if (block == nullptr) {
        set_error(LIB_NO_MEMORY);
        return false;
    }
    *numbers = static_cast<std::uint16_t *>(block);
    *capacity = grown;
    return true;
}

void free_number_block(std::uint16_t *numbers, std::uint32_t capacity) {
    if (from_system(capacity))
        std::free(numbers);
    else
        near_free(numbers);
}

int grow_numbers(AreaHandle *area) {
    DirAreaData *data = area_data(area);
    return grow_number_block(&data->numbers, &data->capacity) ? 0 : -1;
}

bool insert_number(AreaHandle *area, std::uint16_t number) {
    DirAreaData *data = area_data(area);
    const std::uint16_t i = find_number(area, number);
    if (i < area->msg_count && data->numbers[i] == number) return false;
    std::memmove(data->numbers + i + 1, data->numbers + i,
                 (area->msg_count - i) * sizeof(std::uint16_t));
    data->numbers[i] = number;
    ++area->msg_count;
    return true;
}

void append_number(AreaHandle *area, std::uint16_t number) {
    area_data(area)->numbers[area->msg_count] = number;
    ++area->msg_count;
}

int make_room_for_one_more(AreaHandle *area) {
    return area->msg_count + 1 < area_data(area)->capacity ? 0 : grow_numbers(area);
}

void remove_number_at(AreaHandle *area, std::uint16_t index) {
    std::uint16_t *numbers = area_data(area)->numbers;
    std::memmove(numbers + index, numbers + index + 1,
                 (area->msg_count - index - 1) * sizeof(std::uint16_t));
    --area->msg_count;
}

} // namespace tessaly::dirarea

extern "C" TESSALY_API uint32_t set_directory_limit(uint32_t messages) {
    using namespace tessaly::dirarea;
    if (messages > kHighestNumber) return 0; // refused: the limit stays
    list_limit = std::max(messages, kDefaultListLimit);
    return list_limit;
}
