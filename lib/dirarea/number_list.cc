// The area's sorted list of message numbers: look-up, growth, insertion
// and removal. The list is one block of 16-bit numbers from the memory
// hooks, kept in ascending order, so look-ups are binary searches.
#include <cstdio>
#include <cstring>

#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {

// The longest 32-bit number has ten digits, so with .msg and the terminator a name takes at most
// 15 of the 16 bytes.
void message_name(std::uint32_t number, char out[kMessageNameSize]) {
    std::snprintf(out, kMessageNameSize, "%u.msg", static_cast<unsigned>(number));
}

std::uint16_t find_number(const AreaHandle *area, std::uint32_t number) {
    const std::uint16_t *numbers = area_data(area)->numbers;
    std::uint32_t low = 0;
    std::uint32_t high = area->msg_count;
    while (low < high) {
        // Entries before low are below number and entries from high on are not. Looking for 6 in
        // 2, 5, 9: mid 1 holds 5, so low becomes 2; mid 2 holds 9, so high becomes 2, the result.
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
    // The index equals msg_count when every entry is below number, so it is checked before the
    // entry is read.
    return i < area->msg_count && area_data(area)->numbers[i] == number;
}

int grow_numbers(AreaHandle *area) {
    DirAreaData *data = area_data(area);
    if (data->capacity >= kListLimit) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    const std::uint16_t capacity = static_cast<std::uint16_t>(data->capacity + kListStep);
    void *grown = near_realloc(data->numbers, std::size_t{capacity} * sizeof(std::uint16_t));
    if (grown == nullptr) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    // Stored only after success, so a failed growth leaves both fields as they were.
    data->numbers = static_cast<std::uint16_t *>(grown);
    data->capacity = capacity;
    return 0;
}

bool insert_number(AreaHandle *area, std::uint16_t number) {
    DirAreaData *data = area_data(area);
    const std::uint16_t i = find_number(area, number);
    if (i < area->msg_count && data->numbers[i] == number) return false;
    // Nothing here checks capacity: the caller must have left a free entry.
    std::memmove(data->numbers + i + 1, data->numbers + i,
                 (area->msg_count - i) * sizeof(std::uint16_t));
    data->numbers[i] = number;
    ++area->msg_count;
    return true;
}

// The number must be above the last entry, or the binary search breaks; room is again the caller's
// duty.
void append_number(AreaHandle *area, std::uint16_t number) {
    area_data(area)->numbers[area->msg_count] = number;
    ++area->msg_count;
}

int make_room_for_one_more(AreaHandle *area) {
    // With capacity 256, 254 entries pass and 255 make the list grow.
    return area->msg_count + 1 < area_data(area)->capacity ? 0 : grow_numbers(area);
}

void remove_number_at(AreaHandle *area, std::uint16_t index) {
    std::uint16_t *numbers = area_data(area)->numbers;
    // The index must be below msg_count, or the length wraps to a huge size.
    std::memmove(numbers + index, numbers + index + 1,
                 (area->msg_count - index - 1) * sizeof(std::uint16_t));
    --area->msg_count;
}

} // namespace tessaly::dirarea
