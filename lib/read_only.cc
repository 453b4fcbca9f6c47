/*
 * Replaces the four changing slots of an operation table with functions that check the handle, set
 * an error and return -1, using none of their other arguments.
 */
#include "lib/read_only.h"

namespace tessaly {
namespace {

int16_t refuse_write(MessageHandle *msg, std::uint16_t, const MessageHeader *, const char *, std::uint32_t,
                     std::uint32_t, std::uint32_t, const char *) {
    // A failed check has already set LIB_BAD_HANDLE; returning here keeps LIB_WRITE_FAILED from
    // overwriting it.
    if (check_msg_handle(msg) != 0) return -1;
    set_error(LIB_WRITE_FAILED);
    return -1;
}

int16_t refuse_for_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    set_error(LIB_FILE_ERROR);
    return -1;
}

int16_t refuse_kill(AreaHandle *area, std::uint32_t) { return refuse_for_area(area); }
int16_t refuse_lock(AreaHandle *area) { return refuse_for_area(area); }
int16_t refuse_high_water(AreaHandle *area, std::uint32_t) { return refuse_for_area(area); }

} // namespace

void refuse_changes(AreaOperations *ops) {
    ops->write_msg = refuse_write;
    ops->kill_msg = refuse_kill;
    ops->lock_area = refuse_lock;
    ops->set_high_water = refuse_high_water;
}

} // namespace tessaly
