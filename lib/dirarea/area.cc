// Opening, scanning and closing a directory area, its no-op locks, the
// conversions between message numbers and unique ids, and the text
// position of an open message.
#include <cstdlib>
#include <cstring>

#include "lib/dirarea/dir_internal.h"
#include "lib/dirarea/dirarea.h"
#include "lib/files.h"
#include "lib/read_only.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {
namespace {

// Declared ahead of their definitions because the table below names them; the other entries are
// shared through dir_internal.h.
int16_t lock_area(AreaHandle *area);
int16_t unlock_area(AreaHandle *area);
int16_t set_position(MessageHandle *msg, uint32_t position);
uint32_t get_position(MessageHandle *msg);
uint32_t number_to_uid(AreaHandle *area, uint32_t number);
uint32_t uid_to_number(AreaHandle *area, uint32_t uid, uint16_t kind);

constexpr AreaOperations kOperations = {
    .close_area = close_area,
    .open_msg = open_msg,
    .close_msg = close_msg,
    .read_msg = read_msg,
    .write_msg = write_msg,
    .kill_msg = kill_msg,
    .lock_area = lock_area,
    .unlock_area = unlock_area,
    .set_position = set_position,
    .get_position = get_position,
    .number_to_uid = number_to_uid,
    .uid_to_number = uid_to_number,
    .get_high_water = get_high_water,
    .set_high_water = set_high_water,
    .get_text_length = get_text_length,
    .get_control_length = get_control_length,
};

// An empty area name is the current directory.
const char *directory_of(const char *name) { return name[0] == '\0' ? "." : name; }

void release_area(AreaHandle *area) {
    auto *data = static_cast<DirAreaData *>(area->driver_data);
    if (data != nullptr) {
        drop_opened_ahead(area);
        free_number_block(data->numbers, data->capacity);
        platform::close_directory(data->directory);
    }
    near_free(data);
    near_free(area->operations);
    area->id = 0;
    near_free(area);
}

// Only the handle is checked. Nothing in the file system is locked, so success does not keep other
// programs out of the directory.
int16_t lock_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    set_error(LIB_OK);
    return 0;
}

int16_t unlock_area(AreaHandle *area) { return lock_area(area); }

// The position is stored as given, without a check against the text length.
int16_t set_position(MessageHandle *msg, uint32_t position) {
    if (check_msg_handle(msg) != 0) return -1;
    dir_msg(msg)->position = position;
    set_error(LIB_OK);
    return 0;
}

// All ones reports a bad handle, but set_position accepts that value too; lib_error tells the two
// apart.
uint32_t get_position(MessageHandle *msg) {
    if (check_msg_handle(msg) != 0) return kAllOnes;
    set_error(LIB_OK);
    return dir_msg(msg)->position;
}

// A message's number is also its unique id. Whether the message exists is not checked here, unlike
// in uid_to_number.
uint32_t number_to_uid(AreaHandle *area, uint32_t number) {
    if (check_area_handle(area) != 0) return kAllOnes;
    set_error(LIB_OK);
    return number;
}

// The list is sorted, so the first entry not below the id decides: it is
// the id itself, or the next message after it; the entry before it is the
// last message before the id.
uint32_t uid_to_number(AreaHandle *area, uint32_t uid, uint16_t kind) {
    if (check_area_handle(area) != 0) return kAllOnes;
    set_error(LIB_OK);
    const std::uint16_t *numbers = area_data(area)->numbers;
    // With numbers 2, 5, 9 and uid 6, i is 2: LOOKUP_NEXT gives 9 and LOOKUP_PREVIOUS gives 5.
    // With uid 10, i is 3, the list's length, so there is no next and the previous is 9. The bound
    // must be tested before numbers[i] is read.
    const std::uint16_t i = find_number(area, uid);
    if (i < area->msg_count && numbers[i] == uid) return uid;
    if (kind == LOOKUP_NEXT && i < area->msg_count) return numbers[i];
    if (kind == LOOKUP_PREVIOUS && i > 0) return numbers[i - 1];
    set_error(LIB_NOT_FOUND);
    return 0;
}

} // namespace

std::uint16_t file_number(const char *name) {
    // Reading stops at the first character that is not a digit, so "12.msg" and "012.msg" both
    // give 12. A number too large for long comes back as the limit of long and is refused below.
    const long n = std::strtol(name, nullptr, 10);
    if (n < 1 || n > static_cast<long>(kHighestNumber)) return 0;
    return static_cast<std::uint16_t>(n);
}

namespace {

// The numbers a scan has found so far.
struct ScanState {
    std::uint16_t *numbers;
    std::uint32_t capacity;
    std::uint32_t count;
    std::uint32_t highest;
    bool full; // beyond the limit, or no memory for more
};

bool take_listed(const char *name, void *context) {
    auto *scan = static_cast<ScanState *>(context);
    const std::uint16_t number = file_number(name);
    if (number == 0) return true;
    if (scan->count == number_list_limit() ||
        (scan->count == scan->capacity && !grow_number_block(&scan->numbers, &scan->capacity))) {
        scan->full = true;
        return false;
    }
    scan->numbers[scan->count++] = number;
    if (number > scan->highest) scan->highest = number;
    return true;
}

} // namespace

// A file shorter than a header is no message: the listing leaves it out.
int scan_directory(AreaHandle *area) {
    DirAreaData *data = area_data(area);
    drop_opened_ahead(area);
    ScanState scan{nullptr, 0, 0, area->highest_msg, false};
    scan.numbers = new_number_block(&scan.capacity);
    if (scan.numbers == nullptr) return -1;
    // A directory that cannot be listed holds no messages, as one without
    // any *.msg file.
    (void)platform::list_in(data->directory, "*.msg", static_cast<std::uint32_t>(kFileHeaderSize), take_listed, &scan);
    if (scan.full) {
        free_number_block(scan.numbers, scan.capacity);
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    sort_numbers(scan.numbers, static_cast<std::uint16_t>(scan.count));

    free_number_block(data->numbers, data->capacity);
    data->numbers = scan.numbers;
    data->capacity = scan.capacity;
    area->msg_count = scan.count;
    area->highest_msg = scan.highest;
    return 0;
}

AreaHandle *dir_open_area(const char *name, std::uint16_t mode, std::uint16_t type) {
    // The path field holds the name and the separator appended to it.
    const std::size_t length = std::strlen(name);
    const bool ends_in_separator = length > 0 && name[length - 1] == platform::kPathSeparator;
    if (length + (ends_in_separator || length == 0 ? 0 : 1) > kPathSize - 1) {
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }

    auto *area = static_cast<AreaHandle *>(near_alloc_zeroed(sizeof(AreaHandle)));
    if (area == nullptr) {
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    area->id = AREA_ID;
    if ((type & AREA_ECHO) != 0) area->echo_area = 1;
    area->operations = static_cast<AreaOperations *>(near_alloc_zeroed(sizeof(AreaOperations)));
    area->driver_data = near_alloc_zeroed(sizeof(DirAreaData));
    if (area->operations == nullptr || area->driver_data == nullptr) {
        release_area(area);
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }

    DirAreaData *data = area_data(area);
    std::memcpy(data->path, name, length + 1);
    add_trailing_char(data->path, platform::kPathSeparator);
    area->record_size = sizeof(AreaHandle);
    area->high_water = kAllOnes;

    const bool existing_only = mode == AREA_MODE_EXISTING || mode == AREA_MODE_READ_ONLY;
    if (dir_exists(directory_of(name)) == 0 && (existing_only || platform::make_directory(name) != 0)) {
        release_area(area);
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    data->directory = platform::open_directory(directory_of(name));
    if (data->directory == nullptr) {
        release_area(area);
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    if (scan_directory(area) != 0) {
        release_area(area);
        return nullptr;
    }

    *area->operations = kOperations;
    // Read-only: the reads above and those of the table left write nothing.
    if (mode == AREA_MODE_READ_ONLY) make_read_only<open_msg>(area->operations);
    area->header_size = MESSAGE_HEADER_SIZE;
    set_error(LIB_OK);
    return area;
}

int16_t dir_validate_area(const char *name) {
    set_error(LIB_OK);
    return dir_exists(directory_of(name)) != 0 ? 1 : 0;
}

int16_t close_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    DirAreaData *data = area_data(area);
    // The mark must be written while the list and the open directory still exist. This comes
    // before the open-message check, so a refused close has already tried to write it, and as
    // mark_changed stays set, the next close writes it again.
    if (data->mark_changed != 0) write_high_water_message(area);
    if (data->open_messages != 0) {
        set_error(LIB_STILL_OPEN);
        return -1;
    }
    release_area(area);
    set_error(LIB_OK);
    return 0;
}

} // namespace tessaly::dirarea
