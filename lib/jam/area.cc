// Opening, refreshing and closing a JAM base, its lock, the changes made
// under it, numbers and unique ids, and the high-water mark.
#include <cstring>

#include "lib/jam/jam.h"
#include "lib/jam/base_lock.h"
#include "lib/jam/jam_internal.h"
#include "lib/coding.h"
#include "lib/dates.h"
#include "lib/read_only.h"

namespace tessaly::jam {
namespace {

int16_t close_area(AreaHandle *area);
int16_t lock_area(AreaHandle *area);
int16_t unlock_area(AreaHandle *area);
int16_t set_position(MessageHandle *msg, uint32_t position);
uint32_t get_position(MessageHandle *msg);
uint32_t number_to_uid(AreaHandle *area, uint32_t number);
uint32_t uid_to_number(AreaHandle *area, uint32_t uid, uint16_t kind);
uint32_t get_high_water(AreaHandle *area);
int16_t set_high_water(AreaHandle *area, uint32_t number);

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

std::string file_name(const AreaHandle *area, const char *extension) {
    return std::string(area_data(area)->base_name) + extension;
}

void release_area(AreaHandle *area) {
    JamAreaData *d = area_data(area);
    if (d != nullptr) {
        if (area->locked != 0) release_lock(area);
        for (platform::File f : {d->header_file, d->text_file, d->index_file})
            if (f != platform::kNoFile) platform::close_file(f);
    }
    near_free(d);
    near_free(area->operations);
    area->id = 0;
    near_free(area);
}

std::uint32_t local_seconds_now() {
    std::tm now{};
    platform::local_time(&now);
    DateStamp stamp{};
    tm_to_stamp(&now, &stamp);
    return stamp_seconds(stamp);
}

// A new, empty base in files that are empty or are to be emptied: under
// the lock, the text and index files emptied, then the base header.
int start_base(AreaHandle *area, bool empty_them) {
    JamAreaData *d = area_data(area);
    if (!take_lock(area)) return -1;
    int result = 0;
    const bool empty = platform::file_length(d->text_file) == 0 && platform::file_length(d->index_file) == 0;
    if (!empty_them && !empty) {
        result = -1; // a header file emptied while texts remain: not a base to start over
    } else if (empty_them && (platform::set_file_length(d->index_file, 0) != 0 ||
                              platform::set_file_length(d->text_file, 0) != 0 ||
                              platform::set_file_length(d->header_file, 0) != 0)) {
        result = -1;
    } else {
        std::uint8_t image[kBaseHeaderSize] = {};
        const BaseHeader h{.date_created = local_seconds_now(), .mod_counter = 0, .active_msgs = 0,
                           .password_crc = kNoCrc, .base_msg_num = 1};
        encode_base_header(h, image);
        if (platform::write_at(d->header_file, 0, image, kBaseHeaderSize) != static_cast<std::int32_t>(kBaseHeaderSize))
            result = -1;
    }
    release_lock(area);
    if (result != 0) set_error(LIB_FILE_ERROR);
    return result;
}

// Opens the three files the store reads and writes, and for a mode that
// may create the base the last-read file too (made when missing, never
// written). The texts and the index are made only beside a header file
// that is new or empty: beside a base's header they are the base's, and
// ones made empty would lose its messages and give their numbers again.
int open_files(AreaHandle *area, std::uint16_t mode) {
    JamAreaData *d = area_data(area);
    const bool creating = mode == AREA_MODE_CREATE || mode == AREA_MODE_OPEN_OR_CREATE;
    const unsigned flags = (d->writable ? platform::kReadWrite : platform::kRead) | (creating ? platform::kCreate : 0u);
    d->header_file = platform::open_file(file_name(area, ".jhr").c_str(), flags);
    if (d->header_file == platform::kNoFile) return -1;
    const bool new_base = mode == AREA_MODE_CREATE || (creating && platform::file_length(d->header_file) == 0);
    const unsigned base_flags = new_base ? flags : flags & ~static_cast<unsigned>(platform::kCreate);
    d->text_file = platform::open_file(file_name(area, ".jdt").c_str(), base_flags);
    d->index_file = platform::open_file(file_name(area, ".jdx").c_str(), base_flags);
    if (d->text_file == platform::kNoFile || d->index_file == platform::kNoFile) return -1;
    if (creating) {
        const platform::File last_read = platform::open_file(file_name(area, ".jlr").c_str(), flags);
        if (last_read == platform::kNoFile) return -1;
        platform::close_file(last_read);
    }
    return 0;
}

// NAME as a base's: at most kNameSize - 1 characters (a longer one is
// refused, never cut), and a last part to add the extensions to (a NAME
// ending in a separator would name hidden files in that directory).
bool names_a_base(const char *name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length >= kNameSize) return false;
    const char last = name[length - 1];
    return last != '/' && last != platform::kPathSeparator;
}

} // namespace

int refresh(AreaHandle *area) {
    JamAreaData *d = area_data(area);
    std::uint8_t image[kBaseHeaderSize];
    BaseHeader h;
    if (platform::read_at(d->header_file, 0, image, kBaseHeaderSize) != static_cast<std::int32_t>(kBaseHeaderSize) ||
        !decode_base_header(image, &h)) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    const std::int64_t index_length = platform::file_length(d->index_file);
    if (index_length < 0) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    d->header = h;
    // Numbers run from the base number up to kHighestNumber at most: the
    // three above it are the relative numbers of open_msg.
    std::uint64_t count = static_cast<std::uint64_t>(index_length) / kIndexRecordSize;
    const std::uint64_t room =
        h.base_msg_num == 0 || h.base_msg_num > kHighestNumber ? 0 : std::uint64_t{kHighestNumber} + 1 - h.base_msg_num;
    if (count > room) count = room;
    d->index_count = static_cast<std::uint32_t>(count);
    area->highest_msg = d->index_count == 0 ? 0 : h.base_msg_num + d->index_count - 1;
    area->msg_count = h.active_msgs < d->index_count ? h.active_msgs : d->index_count;
    return 0;
}

bool take_lock(AreaHandle *area) {
    JamAreaData *d = area_data(area);
    if (!d->trusted) {
        if (!files_of_one_name({d->header_file, d->text_file, d->index_file})) {
            set_error(LIB_FILE_ERROR);
            return false;
        }
        d->trusted = true;
    }
    if (lock_base_file(d->header_file) != 0) {
        set_error(LIB_FILE_ERROR);
        return false;
    }
    return true;
}

void release_lock(AreaHandle *area) { unlock_base_file(area_data(area)->header_file); }

Change::~Change() {
    if (locked_here_) release_lock(area_);
}

bool Change::begin() {
    if (area_->locked == 0) {
        if (!take_lock(area_)) return false;
        locked_here_ = true;
    }
    return refresh(area_) == 0;
}

bool Change::write(platform::File f, std::uint64_t at, const void *bytes, std::uint32_t count) {
    if (count == 0) return true;
    if (!count_change()) return false;
    if (at + count > 0x7FFFFFFFu ||
        platform::write_at(f, static_cast<std::uint32_t>(at), bytes, count) != static_cast<std::int32_t>(count)) {
        set_error(LIB_WRITE_FAILED);
        return false;
    }
    return true;
}

bool Change::extend(platform::File f, std::uint32_t length) {
    if (!count_change()) return false;
    if (platform::set_file_length(f, length) != 0) {
        set_error(LIB_WRITE_FAILED);
        return false;
    }
    return true;
}

bool Change::count_change() {
    JamAreaData *d = area_data(area_);
    if (!counted_) {
        counted_ = true;
        if (!write_mod_counter(d->header_file, d->header.mod_counter + 1)) {
            set_error(LIB_WRITE_FAILED);
            return false;
        }
        ++d->header.mod_counter;
    }
    return true;
}

int Change::finish(std::int32_t active_change) {
    JamAreaData *d = area_data(area_);
    if (active_change != 0) {
        const std::uint32_t active = d->header.active_msgs + static_cast<std::uint32_t>(active_change);
        std::uint8_t bytes[4];
        coding::put_u32(bytes, active);
        if (!write(d->header_file, kActiveMsgsAt, bytes, sizeof bytes)) return -1;
    }
    return refresh(area_);
}

bool read_live_header(AreaHandle *area, std::uint32_t number, FixedHeader *out) {
    JamAreaData *d = area_data(area);
    if (number < d->header.base_msg_num || number - d->header.base_msg_num >= d->index_count) return false;
    std::uint8_t bytes[kFixedHeaderSize];
    IndexRecord r;
    const std::uint32_t slot = number - d->header.base_msg_num;
    if (platform::read_at(d->index_file, slot * kIndexRecordSize, bytes, kIndexRecordSize) != kIndexRecordSize)
        return false;
    decode_index_record(bytes, &r);
    return !is_hole(r) && r.header_offset >= kBaseHeaderSize &&
           platform::read_at(d->header_file, r.header_offset, bytes, kFixedHeaderSize) == kFixedHeaderSize &&
           decode_fixed_header(bytes, out) && out->message_number == number && (out->attribute & kMsgDeleted) == 0;
}

bool is_live(AreaHandle *area, std::uint32_t number) {
    FixedHeader h;
    return read_live_header(area, number, &h);
}

std::uint32_t live_neighbour(AreaHandle *area, std::uint32_t from, int step) {
    const std::uint32_t low = area_data(area)->header.base_msg_num;
    if (step > 0) {
        for (std::uint32_t n = from < low ? low : from + 1; n != 0 && n <= area->highest_msg; ++n)
            if (is_live(area, n)) return n;
    } else if (from != 0) {
        for (std::uint32_t n = from > area->highest_msg ? area->highest_msg : from - 1; n != 0 && n >= low; --n)
            if (is_live(area, n)) return n;
    }
    return 0;
}

AreaHandle *jam_open_area(const char *name, std::uint16_t mode, std::uint16_t type) {
    if (!names_a_base(name)) {
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    auto *area = static_cast<AreaHandle *>(near_alloc_zeroed(sizeof(AreaHandle)));
    if (area == nullptr) {
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    area->id = AREA_ID;
    area->record_size = sizeof(AreaHandle);
    area->type = AREA_JAM;
    area->header_size = MESSAGE_HEADER_SIZE;
    if ((type & AREA_ECHO) != 0) area->echo_area = 1;
    area->operations = static_cast<AreaOperations *>(near_alloc_zeroed(sizeof(AreaOperations)));
    area->driver_data = near_alloc_zeroed(sizeof(JamAreaData));
    if (area->operations == nullptr || area->driver_data == nullptr) {
        release_area(area);
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    JamAreaData *d = area_data(area);
    std::strcpy(d->base_name, name);
    d->header_file = d->text_file = d->index_file = platform::kNoFile;
    d->writable = mode != AREA_MODE_READ_ONLY;
    d->high_water = 0;
    if (open_files(area, mode) != 0) {
        release_area(area);
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    const bool start = mode == AREA_MODE_CREATE ||
                       (mode == AREA_MODE_OPEN_OR_CREATE && platform::file_length(d->header_file) == 0);
    if ((start && start_base(area, mode == AREA_MODE_CREATE) != 0) || refresh(area) != 0) {
        release_area(area);
        return nullptr;
    }
    *area->operations = kOperations;
    if (mode == AREA_MODE_READ_ONLY) make_read_only<open_msg>(area->operations);
    return area;
}

std::int16_t jam_validate_area(const char *name) {
    if (!names_a_base(name)) return 0;
    std::int64_t length = 0;
    const std::string path = std::string(name) + ".jhr";
    return platform::entry_kind(path.c_str(), &length) == platform::EntryKind::kPlainFile &&
                   length >= static_cast<std::int64_t>(kBaseHeaderSize)
               ? 1
               : 0;
}

namespace {

int16_t close_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    if (area_data(area)->open_messages != 0) {
        set_error(LIB_STILL_OPEN);
        return -1;
    }
    release_area(area);
    return 0;
}

int16_t lock_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    if (area->locked != 0) return 0;
    const std::uint16_t before = lib_error;
    if (!take_lock(area)) {
        // The lock byte held by another process leaves lib_error as it was,
        // as an indexed base leaves it, so that a caller can wait for it.
        if (platform::lock_holder(area_data(area)->header_file, 0, 1) != 0) lib_error = before;
        return -1;
    }
    if (refresh(area) != 0) {
        release_lock(area);
        return -1;
    }
    area->locked = 1;
    return 0;
}

int16_t unlock_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    if (area->locked == 0) return 0;
    release_lock(area);
    area->locked = 0;
    return 0;
}

int16_t set_position(MessageHandle *msg, uint32_t position) {
    if (check_msg_handle(msg) != 0) return -1;
    jam_msg(msg)->position = position;
    return 0;
}

uint32_t get_position(MessageHandle *msg) {
    if (check_msg_handle(msg) != 0) return kAllOnes;
    return jam_msg(msg)->position;
}

// A message's unique id is its number: a number is never given to another
// message, and only a pack that renumbers could change it.
uint32_t number_to_uid(AreaHandle *area, uint32_t number) {
    if (check_area_handle(area) != 0) return kAllOnes;
    return number;
}

uint32_t uid_to_number(AreaHandle *area, uint32_t uid, uint16_t kind) {
    if (check_area_handle(area) != 0) return kAllOnes;
    if (refresh(area) != 0) return 0;
    if (is_live(area, uid)) return uid;
    const std::uint32_t found = kind == LOOKUP_NEXT ? live_neighbour(area, uid, 1)
                                : kind == LOOKUP_PREVIOUS ? live_neighbour(area, uid, -1)
                                                          : 0;
    if (found == 0) set_error(LIB_NOT_FOUND);
    return found;
}

// The format has no place for a high-water mark (the base header's
// reserved bytes are not ours), so the mark lasts while the area is open.
uint32_t get_high_water(AreaHandle *area) {
    if (check_area_handle(area) != 0) return kAllOnes;
    return area_data(area)->high_water;
}

int16_t set_high_water(AreaHandle *area, uint32_t number) {
    if (check_area_handle(area) != 0) return -1;
    area_data(area)->high_water = number;
    return 0;
}

} // namespace
} // namespace tessaly::jam
