// Reading on while a message file is deleted. Where an unlink waits for
// the device (platform::start_delete_in runs it on a second thread), the
// kill opens the files of the messages after it and reads their starts in
// the meantime, and the next open_msg for reading takes its file from
// here. Nothing is read that the walk would not read next, nothing is
// kept past a write or a creation through the area (a kill lets go of its
// own number only), and the kill itself still returns only after the
// deletion has.
#include "lib/dirarea/dir_internal.h"
#include "lib/runtime.h"

namespace tessaly::dirarea {
namespace {

// Opens and reads the start of message number; false when it cannot be
// held (no file, shorter than a header, no memory): open_msg then tries
// it itself.
bool open_one_ahead(AreaHandle *area, std::uint16_t number, OpenedAhead *out) {
    char name[kMessageNameSize];
    message_name(number, name);
    std::int64_t length = -1;
    const platform::File file = platform::open_in(area_data(area)->directory, name, platform::kRead, &length);
    if (file == platform::kNoFile) return false;
    if (length < static_cast<std::int64_t>(kFileHeaderSize) || length > 0xFFFFFFFFll) {
        platform::close_file(file);
        return false;
    }
    std::uint8_t *prefix = nullptr;
    std::uint16_t bytes = 0;
    const std::uint8_t state = read_file_start(file, length, &prefix, &bytes);
    if (state == kPrefixDisabled) {
        platform::close_file(file);
        return false;
    }
    *out = OpenedAhead{number, file, length, prefix, bytes, state};
    return true;
}

} // namespace

void open_ahead_while_deleting(AreaHandle *area, std::uint16_t at) {
    DirAreaData *data = area_data(area);
    const std::uint16_t deleted = data->numbers[at];
    // The files held from the kills before stay (a kill changes no other
    // file): the window goes on after the last of them.
    std::uint32_t last_held = deleted;
    for (std::uint8_t k = 0; k < data->ahead_count; ++k)
        if (data->ahead[k].number > last_held) last_held = data->ahead[k].number;
    for (std::uint32_t i = find_number(area, last_held + 1);
         i < area->msg_count && data->ahead_count < kMostOpenedAhead; ++i) {
        if (platform::delete_done_in(data->directory)) return;
        const std::uint16_t number = data->numbers[i];
        if (!open_one_ahead(area, number, &data->ahead[data->ahead_count])) return;
        ++data->ahead_count;
    }
}

bool take_opened_ahead(AreaHandle *area, std::uint32_t number, DirMessageHandle *msg) {
    DirAreaData *data = area_data(area);
    for (std::uint8_t k = 0; k < data->ahead_count; ++k) {
        OpenedAhead &held = data->ahead[k];
        if (held.number != number) continue;
        msg->file = held.file;
        msg->file_text_bytes = static_cast<std::uint32_t>(held.length - kFileHeaderSize);
        msg->prefix = held.prefix;
        msg->prefix_bytes = held.prefix_bytes;
        msg->prefix_state = held.prefix_state;
        held = data->ahead[--data->ahead_count];
        return true;
    }
    return false;
}

void drop_opened_ahead(AreaHandle *area, std::uint32_t number) {
    DirAreaData *data = area_data(area);
    for (std::uint8_t k = 0; k < data->ahead_count; ++k) {
        if (data->ahead[k].number != number) continue;
        platform::close_file(data->ahead[k].file);
        near_free(data->ahead[k].prefix);
        data->ahead[k--] = data->ahead[--data->ahead_count];
    }
}

void drop_opened_ahead(AreaHandle *area) {
    DirAreaData *data = area_data(area);
    for (std::uint8_t k = 0; k < data->ahead_count; ++k) {
        platform::close_file(data->ahead[k].file);
        near_free(data->ahead[k].prefix);
    }
    data->ahead_count = 0;
}

} // namespace tessaly::dirarea
