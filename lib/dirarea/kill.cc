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
    drop_opened_ahead(area, number);
    char name[kMessageNameSize];
    message_name(number, name);
    // Where the deletion waits for a device, the next messages are opened
    // and read meanwhile; the kill returns only once the file is gone.
    platform::start_delete_in(data->directory, name);
    open_ahead_while_deleting(area, i);
    if (platform::finish_delete_in(data->directory) != 0) {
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

// The file is built whole in memory and put in place of 1.msg by a rename,
// so that a crash leaves the old mark or the new one, never an empty file;
// a 1.msg in another case is the one replaced, and a link of that name is
// left alone.
void write_high_water_message(AreaHandle *area) {
    // The number list keeps one entry free past the one this may add.
    if (area->msg_count + 1 >= area_data(area)->capacity && grow_numbers(area) != 0) return;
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

    // Default zones and no points: the file has no address lines.
    std::uint8_t bytes[kFileHeaderSize + kMarkerBodySize];
    encode_file_header(header, bytes);
    std::memcpy(bytes + kFileHeaderSize, kMarkerBody, kMarkerBodySize);
    char name[kMessageNameSize];
    message_name(1, name);
    if (platform::replace_in(area_data(area)->directory, name, bytes, sizeof bytes) != 0) return;
    insert_number(area, 1);
    if (area->highest_msg < 1) area->highest_msg = 1;
    area->current_msg = 1;
}

} // namespace tessaly::dirarea
