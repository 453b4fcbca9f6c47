// The operation table of an area opened with AREA_MODE_READ_ONLY: every
// slot that would change the area refuses, whichever store it is.
#pragma once

#include <cstdint>

#include "lib/runtime.h"
#include "tessaly/tessaly.h"

namespace tessaly {

// write_msg (LIB_WRITE_FAILED), kill_msg, lock_area and set_high_water
// (LIB_FILE_ERROR) fail with -1 and touch nothing; a bad handle gives
// LIB_BAD_HANDLE as in every other call.
void refuse_changes(AreaOperations *ops);

// The store's open_msg for MODE_READ only: every other mode may write (a
// directory area creates or truncates the file at once, a base writes
// through a handle opened for writing) and fails with LIB_FILE_ERROR.
template <MessageHandle *(*Open)(AreaHandle *, std::uint16_t, std::uint32_t)>
[[nodiscard]] MessageHandle *open_msg_for_reading(AreaHandle *area, std::uint16_t mode, std::uint32_t number) {
    if (check_area_handle(area) != 0) return nullptr;
    if (mode != MODE_READ) {
        set_error(LIB_FILE_ERROR);
        return nullptr;
    }
    return Open(area, mode, number);
}

// The table as refuse_changes leaves it, opening messages through Open.
template <MessageHandle *(*Open)(AreaHandle *, std::uint16_t, std::uint32_t)>
void make_read_only(AreaOperations *ops) {
    refuse_changes(ops);
    ops->open_msg = open_msg_for_reading<Open>;
}

} // namespace tessaly
