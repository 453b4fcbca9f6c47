// Opening, reading and closing one message of a directory area.
#include <cstring>

#include "lib/control_internal.h"
#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {
namespace {

// Control lines are looked for in the first 512 bytes of the body.
constexpr std::uint16_t kWorkBufferSize = 512;

// NUM_PREVIOUS, NUM_NEXT: the neighbour of the current message in the list,
// which becomes the current message. 0 when there is none.
std::uint32_t neighbour(AreaHandle *area, bool next) {
    const std::uint16_t *numbers = area_data(area)->numbers;
    const std::uint32_t current = area->current_msg;
    std::uint16_t i;
    if (next) {
        i = find_number(area, current);
        while (i < area->msg_count && numbers[i] == current) ++i;
        if (i == area->msg_count) return 0;
    } else {
        i = find_number(area, current);
        if (i == 0) return 0;
        --i;
    }
    area->current_msg = numbers[i];
    return numbers[i];
}

unsigned open_flags(std::uint16_t mode) {
    switch (mode) {
    case MODE_CREATE: return platform::kReadWrite | platform::kCreate | platform::kTruncate;
    case MODE_READ: return platform::kRead;
    case MODE_WRITE: return platform::kWrite;
    default: return platform::kReadWrite;
    }
}

// Takes the control lines from the start of the bytes just read from the
// body; they end at the first NUL or at the end of what was read.
void load_control(DirMessageHandle *msg, const char *bytes, std::uint16_t count) {
    const char *body = bytes;
    char *block = extract_control_info_bounded(bytes, count, &body, nullptr);
    if (block == nullptr) return;
    msg->control = block;
    msg->control_size = static_cast<std::uint32_t>(std::strlen(block)) + 1;
    msg->text_start = static_cast<std::uint32_t>(body - bytes);
}

bool same_node(const NetAddress &a, const NetAddress &b) {
    return a.net == b.net && a.node == b.node;
}

// Applying the address lines takes them out of the loaded control
// information, so the addresses they gave are kept for later header reads
// of the same header.
void apply_addresses(DirMessageHandle *msg, MessageHeader *header) {
    if (msg->addresses_kept != 0) {
        if (same_node(header->origin, msg->kept_origin) &&
            same_node(header->destination, msg->kept_destination)) {
            header->origin = msg->kept_origin;
            header->destination = msg->kept_destination;
        }
        return;
    }
    apply_address_kludges(msg->control, &header->origin, &header->destination);
    msg->kept_origin = header->origin;
    msg->kept_destination = header->destination;
    msg->addresses_kept = 1;
}

// Opens the file of an existing message for msg: the one opened ahead for
// it, or the file itself. False with lib_error set when there is none. A
// file cut shorter than a header since the listing opens; its header read
// fails, and its text length is measured as 0.
bool open_existing(AreaHandle *area, DirMessageHandle *msg, std::uint16_t mode, std::uint32_t number) {
    msg->file_text_bytes = kAllOnes;
    msg->prefix_state = kPrefixDisabled;
    if (mode == MODE_READ && take_opened_ahead(area, number, msg)) return true;
    char name[kMessageNameSize];
    message_name(number, name);
    std::int64_t length = -1;
    msg->file = platform::open_in(area_data(area)->directory, name, open_flags(mode), &length);
    if (msg->file == platform::kNoFile) {
        set_error(LIB_NOT_FOUND);
        return false;
    }
    if (mode == MODE_READ && length >= static_cast<std::int64_t>(kFileHeaderSize)) {
        // Measured by the open's own look at the file.
        msg->file_text_bytes = length > 0xFFFFFFFFll ? kAllOnes : static_cast<std::uint32_t>(length - kFileHeaderSize);
        msg->prefix_state = kPrefixUnread;
    }
    return true;
}

} // namespace

MessageHandle *open_msg(AreaHandle *area, uint16_t mode, uint32_t number) {
    if (check_area_handle(area) != 0) return nullptr;
    const bool create = mode == MODE_CREATE;

    switch (number) {
    case NUM_CURRENT: number = area->current_msg; break;
    case NUM_PREVIOUS:
    case NUM_NEXT:
        number = neighbour(area, number == NUM_NEXT);
        if (number == 0) {
            set_error(LIB_NOT_FOUND);
            return nullptr;
        }
        break;
    default:
        if (!create && !has_number(area, number)) {
            set_error(LIB_NOT_FOUND);
            return nullptr;
        }
    }

    const bool next_free = create && number == 0;
    if (!next_free && number > kHighestNumber) {
        // Only numbers 1 to 65535 name message files of this store.
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }

    // Memory first, so that a failure never leaves a file truncated.
    auto *msg = static_cast<DirMessageHandle *>(near_alloc_zeroed(sizeof(DirMessageHandle)));
    if (msg == nullptr) {
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    // Files opened ahead are for reads alone: whatever may change a file
    // lets them go first.
    if (mode != MODE_READ) drop_opened_ahead(area);
    if (next_free) {
        number = create_unplaced(area, msg);
    } else if (!create) {
        if (!open_existing(area, msg, mode, number)) msg->file = platform::kNoFile;
    } else if (make_room_for_one_more(area) == 0) {
        char name[kMessageNameSize];
        message_name(number, name);
        msg->file = platform::open_in(area_data(area)->directory, name, open_flags(mode));
        if (msg->file == platform::kNoFile) set_error(LIB_FILE_ERROR);
    } else {
        msg->file = platform::kNoFile;
    }
    if (msg->file == platform::kNoFile) {
        near_free(msg);
        return nullptr;
    }
    area->current_msg = number;

    if (create) {
        const auto n = static_cast<std::uint16_t>(number);
        if (next_free) {
            append_number(area, n);
        } else {
            insert_number(area, n);
        }
        // A number the caller chose may lie above all others; the highest
        // follows it, so that a later next free number, appended at the
        // end, keeps the list in order.
        if (number > area->highest_msg) area->highest_msg = number;
    }

    msg->position = 0;
    msg->control_size = kAllOnes;
    if (create) {
        msg->file_text_bytes = 0;
        msg->prefix_state = kPrefixDisabled;
    }
    msg->head.area = area;
    msg->head.id = MESSAGE_ID;
    ++area_data(area)->open_messages;
    set_error(LIB_OK);
    return &msg->head;
}

int16_t close_msg(MessageHandle *handle) {
    if (check_msg_handle(handle) != 0) return -1;
    DirMessageHandle *msg = dir_msg(handle);
    --area_data(handle->area)->open_messages;
    near_free(msg->control);
    near_free(msg->prefix);
    platform::close_file(msg->file);
    drop_unplaced(msg);
    msg->head.id = 0;
    near_free(msg);
    set_error(LIB_OK);
    return 0;
}

uint32_t read_msg(MessageHandle *handle, MessageHeader *header, uint32_t offset,
                  uint32_t text_count, char *text, uint32_t control_count, char *control) {
    if (check_msg_handle(handle) != 0) return kAllOnes;
    DirMessageHandle *msg = dir_msg(handle);
    if (control_count == 0) control = nullptr;
    if (text_count == 0) text = nullptr;

    if (header != nullptr) {
        std::uint8_t raw[kFileHeaderSize];
        if (read_at(msg, 0, raw, kFileHeaderSize) != static_cast<std::int32_t>(kFileHeaderSize)) {
            set_error(LIB_FILE_ERROR);
            return kAllOnes;
        }
        decode_file_header(raw, header);
    }

    const bool was_loaded = msg->control_size != kAllOnes;
    char *work = nullptr;
    if (!was_loaded && (text == nullptr || text_count < kWorkBufferSize)) {
        work = static_cast<char *>(near_alloc(kWorkBufferSize + 1));
        if (work == nullptr) {
            set_error(LIB_NO_MEMORY);
            return kAllOnes;
        }
        work[kWorkBufferSize] = '\0';
        text = work;
        text_count = kWorkBufferSize;
    }

    std::uint32_t count = 0;
    if (text != nullptr) {
        msg->position = offset;
        // One call moves at most 65,535 bytes: the count is taken modulo 65,536.
        const auto wanted = static_cast<std::uint16_t>(text_count);
        const std::int32_t got =
            wanted == 0 ? 0
                        : read_at(msg, std::uint64_t{kFileHeaderSize} + msg->text_start + offset,
                                  text, wanted);
        if (got < 0) {
            near_free(work);
            set_error(LIB_FILE_ERROR);
            return kAllOnes;
        }
        count = static_cast<std::uint32_t>(got);
    }

    if (!was_loaded && count != 0 && offset == 0) {
        load_control(msg, text, static_cast<std::uint16_t>(count));
        if (msg->control != nullptr) {
            std::memmove(text, text + msg->text_start, count - msg->text_start);
            count -= msg->text_start;
        }
    }
    if (work == nullptr) msg->position += count;

    if (header != nullptr && msg->control != nullptr) apply_addresses(msg, header);
    if (control != nullptr && msg->control != nullptr) {
        const std::size_t size = std::strlen(msg->control) + 1;
        std::memcpy(control, msg->control, size <= control_count ? size : control_count);
    }
    if (work != nullptr) {
        near_free(work);
        count = 0;
    }
    set_error(LIB_OK);
    return count;
}

uint32_t get_text_length(MessageHandle *handle) {
    if (check_msg_handle(handle) != 0) return 0;
    DirMessageHandle *msg = dir_msg(handle);
    if (msg->file_text_bytes == kAllOnes) {
        const std::int64_t length = message_file_length(msg);
        msg->file_text_bytes = length < static_cast<std::int64_t>(kFileHeaderSize)
                                   ? 0
                                   : static_cast<std::uint32_t>(length - kFileHeaderSize);
    }
    if (msg->control_size == kAllOnes &&
        read_msg(handle, nullptr, 0, 0, nullptr, 0, nullptr) == kAllOnes) {
        return 0;
    }
    if (msg->text_start > msg->file_text_bytes) return 0;
    return msg->file_text_bytes - msg->text_start;
}

uint32_t get_control_length(MessageHandle *handle) {
    if (check_msg_handle(handle) != 0) return 0;
    DirMessageHandle *msg = dir_msg(handle);
    if (msg->control_size == kAllOnes &&
        read_msg(handle, nullptr, 0, 0, nullptr, 0, nullptr) == kAllOnes) {
        return 0;
    }
    return msg->control_size == kAllOnes ? 0 : msg->control_size;
}

} // namespace tessaly::dirarea
