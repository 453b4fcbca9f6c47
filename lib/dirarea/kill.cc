// Killing messages, and the high-water mark, which this store keeps in
// message 1 of the area: a message under a fixed from name whose reply-to
// field holds the mark.
#include <cstring>

#include "lib/dates.h"
#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {
namespace {

constexpr char kMarkerSubject[] = "High wadda' mark";

constexpr char kMarkerBody[] =
    "NOECHO\r\rPlease ignore.  This message is only used by the Brindlemar system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r" // 27
    "(Quarx was here!)\r\r\r";
// The body is stored with its terminating NUL.
constexpr std::uint32_t kMarkerBodySize = sizeof(kMarkerBody);
static_assert(kMarkerBodySize == 177);

constexpr std::uint32_t kMarkerAttributes = 0x010D;

} // namespace

int16_t kill_msg(AreaHandle *area, uint32_t number) {
    if (check_area_handle(area) != 0) return -1;
    const std::uint16_t i = find_number(area, number);
    DirAreaData *data = area_data(area);
    if (number > kHighestNumber || i >= area->msg_count || data->numbers[i] != number) {
        set_error(LIB_NOT_FOUND);
        return -1;
    }
    char name[kNameSize];
    message_path(data, number, name);
    if (platform::delete_file(name) != 0) {
        set_error(LIB_NOT_FOUND);
        return -1;
    }
    remove_number_at(area, i);
    if (number == area->highest_msg) {
        area->highest_msg = area->msg_count == 0 ? 0 : data->numbers[area->msg_count - 1];
    }

    const std::uint32_t mark = get_high_water(area);
    if (mark != kAllOnes && mark != 0 && mark == number) set_high_water(area, number - 1);
    set_error(LIB_OK);
    return 0;
}

uint32_t get_high_water(AreaHandle *area) {
    if (check_area_handle(area) != 0) return kAllOnes;
    if (area->high_water == kAllOnes) {
        MessageHandle *msg = open_msg(area, MODE_READ, 1);
        if (msg == nullptr) return 0; // tried again next time
        MessageHeader header;
        const bool read = read_msg(msg, &header, 0, 0, nullptr, 0, nullptr) != kAllOnes;
        area->high_water =
            read && std::strcmp(header.from, kMarkerName) == 0 ? header.reply_to : 0;
        close_msg(msg);
    }
    set_error(LIB_OK);
    return area->high_water;
}

int16_t set_high_water(AreaHandle *area, uint32_t number) {
    if (check_area_handle(area) != 0) return -1;
    if (number != area->high_water) area_data(area)->mark_changed = 1;
    area->high_water = number;
    set_error(LIB_OK);
    return 0;
}

void write_high_water_message(AreaHandle *area) {
    MessageHandle *msg = open_msg(area, MODE_CREATE, 1);
    if (msg == nullptr) return;
    MessageHeader header{};
    header.attributes = kMarkerAttributes;
    std::memcpy(header.from, kMarkerName, sizeof(kMarkerName));
    std::memcpy(header.to, kMarkerName, sizeof(kMarkerName));
    std::memcpy(header.subject, kMarkerSubject, sizeof(kMarkerSubject));
    header.origin.zone = setup().default_zone;
    header.destination.zone = setup().default_zone;
    current_stamp(&header.date_written);
    header.date_arrived = header.date_written;
    header.reply_to = area->high_water;
    write_msg(msg, 0, &header, kMarkerBody, kMarkerBodySize, kMarkerBodySize, 0, nullptr);
    close_msg(msg);
}

} // namespace tessaly::dirarea
