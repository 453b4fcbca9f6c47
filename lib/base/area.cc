// The indexed base at area level: opening and closing, the two files, the
// BaseHeader in memory and on disk with its three-way merge, and the
// position and length operations of an open message.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/base/base.h"
#include "lib/base/base_internal.h"
#include "lib/base/read_only.h"
#include "lib/base/trust.h"
#include "lib/files.h"
#include "lib/read_only.h"
#include "lib/runtime.h"
#include "platform/common/ascii.h"

namespace tessaly::base {
namespace {

using platform::File;
using platform::kNoFile;

// Writing puts message parts straight into the data file: the read window
// is forgotten before and after.
[[nodiscard]] int16_t write_msg_in_step(MessageHandle *msg, std::uint16_t append, const MessageHeader *header,
                          const char *text, std::uint32_t count, std::uint32_t total,
                          std::uint32_t control_count, const char *control) {
    const bool open = msg != nullptr && msg->id == MESSAGE_ID && msg->area != nullptr &&
                      msg->area->id == AREA_ID;
    AreaHandle *area = open ? msg->area : nullptr;
    if (area != nullptr) forget_read_window(area);
    int16_t result = write_msg(msg, append, header, text, count, total, control_count, control);
    if (area != nullptr) forget_read_window(area);
    return result;
}

// The store's operation table, each slot by name.
const AreaOperations kOperations = {
    .close_area = close_area,
    .open_msg = open_msg,
    .close_msg = close_msg,
    .read_msg = read_msg,
    .write_msg = write_msg_in_step,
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

// Room for an area path, a dot, a three-letter extension and the terminator.
constexpr std::size_t kFileNameSize = kAreaPathSize + 4;

void file_name(AreaHandle *area, const char *extension, char out[kFileNameSize]) {
    std::snprintf(out, kFileNameSize, "%s.%s", data_of(area)->area_path, extension);
}

// In mode 1 the file is made when missing, but not emptied yet: that waits
// until both files are known to have no other name (open_base_files).
File open_one(const char *name, std::uint16_t mode) {
    if (mode == AREA_MODE_READ_ONLY) return platform::open_file(name, platform::kRead);
    unsigned flags = platform::kReadWrite;
    if (mode == AREA_MODE_CREATE) flags |= platform::kCreate;
    return platform::open_file(name, flags);
}

// Opens the file; in mode 2 a failure turns the open into a creation.
File open_or_create(const char *name, std::uint16_t *mode) {
    File f = open_one(name, *mode);
    if (f == kNoFile && *mode == AREA_MODE_OPEN_OR_CREATE) {
        *mode = AREA_MODE_CREATE;
        f = open_one(name, *mode);
    }
    return f;
}

void copy_name(char *to, const char *from) {
    std::size_t i = 0;
    for (; i + 1 < kBaseNameSize && from[i] != '\0'; ++i) to[i] = from[i];
    to[i] = '\0';
}

// Equal apart from the case of A-Z.
[[nodiscard]] bool same_name(const char *a, const char *b) {
    for (std::size_t i = 0; i < kBaseNameSize; ++i) {
        if (ascii::to_lower(a[i]) != ascii::to_lower(b[i])) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

// Takes this process's change of a field (mine against base) onto theirs.
template <typename T> T last_writer(T mine, T base, T theirs) { return mine != base ? mine : theirs; }

void free_area(AreaHandle *area, AreaOperations *ops, BaseAreaData *d) {
    if (d != nullptr) detach_journal(d);
    near_free(ops);
    near_free(d);
    near_free(area);
}

// Empties a file that holds bytes; one already empty is left alone: on some
// file systems (ext4) cutting a file to 0 has its close flush every byte
// written since, which a new base would pay at close_area.
[[nodiscard]] int empty_file(File f) {
    const std::int64_t length = platform::file_length(f);
    if (length == 0) return 0;
    return length < 0 ? -1 : platform::set_file_length(f, 0);
}

} // namespace

int open_base_files(AreaHandle *area, std::uint16_t *mode) {
    BaseAreaData *d = data_of(area);
    char name[kFileNameSize];
    file_name(area, "fbd", name);
    File data = open_or_create(name, mode);
    if (data == kNoFile) {
        set_error(LIB_NOT_FOUND);
        return -1;
    }
    // A data file found in mode 2 beside a missing index keeps its bytes:
    // the new header goes over its start, and repair can still find the
    // messages behind it.
    const bool empty_data = *mode == AREA_MODE_CREATE;
    file_name(area, "fbi", name);
    File index = open_or_create(name, mode);
    if (index == kNoFile) {
        platform::close_file(data);
        set_error(LIB_NOT_FOUND);
        return -1;
    }
    // A new base is made only in files of no other name (emptying one
    // would empty the file of that name too), and only once both are
    // known to be such: a refusal leaves both as they were.
    if (*mode == AREA_MODE_CREATE &&
        (distrust_of(data, index, HeaderCheck::kSkip) != Distrust::kNone ||
         (empty_data && empty_file(data) != 0) || empty_file(index) != 0)) {
        platform::close_file(data);
        platform::close_file(index);
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    d->data_file = data;
    d->index_file = index;
    // Asked again, at the first change, for files opened as they are.
    d->change_trusted = *mode == AREA_MODE_CREATE;
    return 0;
}

int trust_for_change(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (d->change_trusted) return 0;
    if (distrust_of(d->data_file, d->index_file) != Distrust::kNone) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    d->change_trusted = true;
    return 0;
}

void close_base_files(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    if (d->data_file != kNoFile) platform::close_file(d->data_file);
    if (d->index_file != kNoFile) platform::close_file(d->index_file);
    d->data_file = kNoFile;
    d->index_file = kNoFile;
}

int read_base_header(AreaHandle *area, std::uint8_t image[kBaseHeaderSize]) {
    return read_data(area, 0, image, kBaseHeaderSize, false) == kBaseHeaderSize ? 0 : -1;
}

int write_base_header(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    std::uint8_t image[kBaseHeaderSize];
    memory_to_header(area, image);
    if (write_data(area, 0, image, kBaseHeaderSize) != kBaseHeaderSize) return -1;
    std::memcpy(d->header_as_stored, image, kBaseHeaderSize);
    flush_file(d->data_file);
    return 0;
}

BaseHeader header_of(const AreaHandle *area) {
    const BaseAreaData *d = data_of(const_cast<AreaHandle *>(area));
    BaseHeader h = d->header;
    h.message_count = area->msg_count + d->count_excess;
    h.highest_number = area->highest_msg + d->highest_excess;
    h.high_water_uid = area->high_water;
    return h;
}

namespace {

// The most messages the two files can hold: an index entry each, and what
// the data file can hold.
std::uint32_t count_bound(const BaseAreaData *d) {
    const std::int64_t index = file_length_now(d, kIndexFile);
    const std::int64_t data = file_length_now(d, kDataFile);
    if (index < 0 || data < 0) return kAllOnes;
    const std::uint64_t by_index = static_cast<std::uint64_t>(index) / kIndexEntrySize;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(by_index, messages_data_can_hold(static_cast<std::uint64_t>(data))));
}

} // namespace

std::uint32_t messages_data_can_hold(std::uint64_t data_length) {
    if (data_length <= kBaseHeaderSize) return 0;
    const std::uint64_t most = (data_length - kBaseHeaderSize) / (kFrameHeaderSize + MESSAGE_HEADER_SIZE);
    return most > kAllOnes ? kAllOnes : static_cast<std::uint32_t>(most);
}

void bound_counts(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    const std::uint32_t count = area->msg_count + d->count_excess;
    const std::uint32_t highest = area->highest_msg + d->highest_excess;
    const std::uint32_t bound = count_bound(d);
    area->msg_count = std::min(count, bound);
    area->highest_msg = std::min(highest, bound);
    d->count_excess = count - area->msg_count;
    d->highest_excess = highest - area->highest_msg;
}

void header_to_memory(const std::uint8_t image[kBaseHeaderSize], AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    BaseHeader h;
    decode_base_header(image, &h);
    // A count beyond what the files can hold is damage: walks up to it
    // would visit billions of numbers that are no message. The area shows
    // the bound instead; the excess stays in what is written back, so the
    // header merges exactly as stored (header_of).
    area->msg_count = h.message_count;
    area->highest_msg = h.highest_number;
    d->count_excess = 0;
    d->highest_excess = 0;
    bound_counts(area);
    area->high_water = h.high_water_uid;
    d->header = h;
    copy_name(d->header.base_name, h.base_name);
    // A limit must leave at least two unprotected places, or it does not apply.
    if (d->header.message_limit != 0 && d->header.message_limit - 1 <= d->header.protected_count) {
        d->header.message_limit = 0;
        d->header.protected_count = 0;
    }
}

void memory_to_header(AreaHandle *area, std::uint8_t image[kBaseHeaderSize]) {
    encode_base_header(header_of(area), image);
}

bool header_to_publish(const AreaHandle *area) {
    std::uint8_t mine[kBaseHeaderSize];
    encode_base_header(header_of(area), mine);
    return std::memcmp(mine, data_of(const_cast<AreaHandle *>(area))->header_as_stored, kBaseHeaderSize) != 0;
}

int update_base_header(AreaHandle *area, int force) {
    BaseAreaData *d = data_of(area);
    if (is_locked(area) && force == 0) return 0;
    BaseHeader m = header_of(area);
    std::uint8_t image[kBaseHeaderSize];
    if (read_base_header(area, image) != 0) return -1;
    // Inside a change step these are the bytes the write below overwrites:
    // saved from here, they need no second read (none of the frame headers
    // a locked batch keeps lies over them).
    const DeferredHeaders *waiting = d->batch.deferred;
    if (d->batch.in_step() &&
        (waiting == nullptr || waiting->headers.empty() || waiting->headers.begin()->first >= kBaseHeaderSize))
        (void)d->batch.journal->save_bytes(kDataFile, 0, image, kBaseHeaderSize); // a failure: the write saves them
    BaseHeader t, b;
    decode_base_header(image, &t);
    decode_base_header(d->header_as_stored, &b);

    BaseHeader r = t;
    // Counts: this process's own additions and removals on top of the file's.
    r.message_count = t.message_count + (m.message_count - b.message_count);
    r.highest_number = t.highest_number + (m.highest_number - b.highest_number);
    if (!same_name(m.base_name, b.base_name)) std::memcpy(r.base_name, m.base_name, kBaseNameSize);
    r.protected_count = last_writer(m.protected_count, b.protected_count, t.protected_count);
    r.high_water_uid = last_writer(m.high_water_uid, b.high_water_uid, t.high_water_uid);
    r.next_uid = last_writer(m.next_uid, b.next_uid, t.next_uid);
    r.message_chain_head = last_writer(m.message_chain_head, b.message_chain_head, t.message_chain_head);
    r.message_chain_tail = last_writer(m.message_chain_tail, b.message_chain_tail, t.message_chain_tail);
    r.free_chain_head = last_writer(m.free_chain_head, b.free_chain_head, t.free_chain_head);
    r.free_chain_tail = last_writer(m.free_chain_tail, b.free_chain_tail, t.free_chain_tail);
    r.data_end = last_writer(m.data_end, b.data_end, t.data_end);
    r.message_limit = last_writer(m.message_limit, b.message_limit, t.message_limit);
    r.age_limit_days = last_writer(m.age_limit_days, b.age_limit_days, t.age_limit_days);

    encode_base_header(r, image);
    header_to_memory(image, area);
    // When this process has nothing of its own to publish, the file already
    // holds the merged header; writing it back anyway would, from a process
    // without the region lock (a reader closing its area), undo whatever
    // another process wrote between this read and that write.
    std::uint8_t mine[kBaseHeaderSize];
    encode_base_header(m, mine);
    if (std::memcmp(mine, d->header_as_stored, kBaseHeaderSize) == 0) {
        std::memcpy(d->header_as_stored, image, kBaseHeaderSize);
        return 0;
    }
    return write_base_header(area);
}

namespace {

// True when the only field this process has to publish is the base name:
// the path it was opened by, which no caller changed.
[[nodiscard]] bool only_name_to_publish(const AreaHandle *area) {
    const BaseAreaData *d = data_of(const_cast<AreaHandle *>(area));
    BaseHeader mine = header_of(area), stored;
    decode_base_header(d->header_as_stored, &stored);
    std::memcpy(mine.base_name, stored.base_name, kBaseNameSize);
    std::uint8_t image[kBaseHeaderSize];
    encode_base_header(mine, image);
    return std::memcmp(image, d->header_as_stored, kBaseHeaderSize) == 0;
}

// True when the header is as the open left it in memory: the caller has
// changed nothing, and all there is to publish is what the open itself
// made of the header (the path it was opened by, a limit that does not
// apply dropped).
[[nodiscard]] bool only_open_to_publish(const AreaHandle *area) {
    std::uint8_t image[kBaseHeaderSize];
    encode_base_header(header_of(area), image);
    return std::memcmp(image, data_of(const_cast<AreaHandle *>(area))->header_as_opened, kBaseHeaderSize) == 0;
}

// close_area's merge: what this process changed of the header and has not
// published yet, published under the region lock, waited for as a purge
// waits. Nothing to publish needs neither the lock nor a write. What the
// open alone made of the header is asked for once: held elsewhere, it waits
// for the next change (a program that could not lock its bases, or a reader,
// pays no wait per base for it). 0, or -1 with LIB_WRITE_FAILED when the
// lock was not had or the header not stored.
[[nodiscard]] int publish_at_close(AreaHandle *area) {
    // Files a failed reopen closed (reported then) take nothing more.
    if (data_of(area)->data_file == kNoFile || !header_to_publish(area)) return 0;
    // Files that may not be changed (no base, or a file of other names)
    // take nothing: every change of them was refused, and said so, already.
    if (trust_for_change(area) != 0) return 0;
    const bool only_open = only_name_to_publish(area) || only_open_to_publish(area);
    LockedChange change(area, !only_open);
    if (!change.begun()) {
        if (only_open) return 0;
        set_error(LIB_WRITE_FAILED);
        return -1;
    }
    return change.finish(LIB_WRITE_FAILED);
}

} // namespace

int16_t close_area(AreaHandle *area) {
    if (check_area_handle(area) != 0) return -1;
    BaseAreaData *d = data_of(area);
    // A batch whose changes could not be stored is reported here too.
    const bool stored = !is_locked(area) || unlock_area(area) == 0;
    // A read-only area has nothing to publish and never writes.
    const bool published = d->read_only || publish_at_close(area) == 0;
    if (d->open_messages != 0) {
        set_error(LIB_STILL_OPEN);
        return -1;
    }
    drop_index(area);
    close_read_window(area);
    close_base_files(area);
    area->id = 0;
    free_area(area, area->operations, d);
    return stored && published ? 0 : -1;
}

int16_t set_position(MessageHandle *msg, std::uint32_t position) {
    if (check_msg_handle(msg) != 0) return -1;
    reinterpret_cast<BaseMessageHandle *>(msg)->position = position;
    return 0;
}

std::uint32_t get_position(MessageHandle *msg) {
    if (check_msg_handle(msg) != 0) return 0xFFFFFFFFu;
    return reinterpret_cast<BaseMessageHandle *>(msg)->position;
}

// A handle that fails the check has no length: 0, so that a caller sizing a
// buffer from it neither allocates nor reads.
std::uint32_t get_text_length(MessageHandle *msg) {
    if (check_msg_handle(msg) != 0) return 0;
    return reinterpret_cast<BaseMessageHandle *>(msg)->text_length;
}

std::uint32_t get_control_length(MessageHandle *msg) {
    if (check_msg_handle(msg) != 0) return 0;
    return reinterpret_cast<BaseMessageHandle *>(msg)->control_bytes;
}

namespace {

// The header an area opens with: a new base's, or the file's (then
// LIB_FILE_ERROR when it cannot be read), taken into memory under the path
// the area was opened by, which its next write stores. 0 or -1.
[[nodiscard]] int take_header_at_open(AreaHandle *area, const char *name, std::uint16_t mode) {
    BaseAreaData *d = data_of(area);
    std::uint8_t image[kBaseHeaderSize];
    if (mode == AREA_MODE_CREATE) {
        encode_base_header(new_base_header(name), image);
    } else if (read_base_header(area, image) != 0) {
        set_error(LIB_FILE_ERROR);
        return -1;
    }
    std::memcpy(d->header_as_stored, image, kBaseHeaderSize);
    if (!d->read_only) {
        BaseHeader h;
        decode_base_header(image, &h);
        copy_name(h.base_name, name);
        encode_base_header(h, image);
    }
    header_to_memory(image, area);
    encode_base_header(header_of(area), d->header_as_opened);
    return 0;
}

} // namespace

AreaHandle *base_open_area(const char *name, std::uint16_t mode, std::uint16_t type) {
    // area_path holds 79 characters: a longer name is refused, never cut.
    if (std::strlen(name) >= kAreaPathSize) {
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    auto *area = static_cast<AreaHandle *>(near_alloc_zeroed(sizeof(AreaHandle)));
    auto *ops = static_cast<AreaOperations *>(near_alloc(sizeof(AreaOperations)));
    auto *d = static_cast<BaseAreaData *>(near_alloc_zeroed(sizeof(BaseAreaData)));
    if (area == nullptr || ops == nullptr || d == nullptr) {
        free_area(area, ops, d);
        set_error(LIB_NO_MEMORY);
        return nullptr;
    }
    area->id = AREA_ID;
    area->echo_area = (type & AREA_ECHO) != 0 ? 1 : 0;
    area->record_size = sizeof(AreaHandle);
    area->operations = ops;
    area->driver_data = d;
    d->data_file = kNoFile;
    d->index_file = kNoFile;
    std::strcpy(d->area_path, name);
    // Read-only: no journal, no recovery, nothing stored at close.
    d->read_only = mode == AREA_MODE_READ_ONLY;

    if (open_base_files(area, &mode) != 0) {
        free_area(area, ops, d);
        return nullptr;
    }
    // Gives up the open, its reason already in lib_error.
    auto give_up = [&] {
        close_base_files(area);
        free_area(area, ops, d);
        return nullptr;
    };
    if (d->read_only) {
        // What a dead process left half changed is not whole to read.
        if (awaits_recovery(area)) {
            set_error(LIB_BAD_CHAIN);
            return give_up();
        }
    } else {
        if (attach_journal(area, mode == AREA_MODE_CREATE) != 0) return give_up();
        // A base left in the middle of a change by a dead process is mended
        // before anything of it is read.
        if (mode != AREA_MODE_CREATE && recover_if_abandoned(area) != 0) return give_up();
    }
    if (take_header_at_open(area, name, mode) != 0) return give_up();
    d->cursor_next = d->header.message_chain_head;
    d->cursor_prev = 0;
    d->cursor_frame = 0;
    area->current_msg = 0;
    area->locked = 0;
    d->index_buffer = nullptr;
    // A new base whose header cannot be written (its files may not be
    // changed: trust_for_change) is no base.
    if (mode == AREA_MODE_CREATE && write_base_header(area) != 0) {
        set_error(LIB_FILE_ERROR);
        return give_up();
    }

    area->type = AREA_INDEXED;
    *ops = kOperations;
    if (d->read_only) make_read_only<open_msg>(ops);
    area->header_size = MESSAGE_HEADER_SIZE;
    return area;
}

[[nodiscard]] int16_t base_validate_area(const char *name) {
    if (std::strlen(name) >= kAreaPathSize) return 0;
    char path[kFileNameSize];
    std::snprintf(path, sizeof path, "%s.fbd", name);
    if (!file_exists(path)) return 0;
    std::snprintf(path, sizeof path, "%s.fbi", name);
    return file_exists(path) ? 1 : 0;
}

void set_base_limits(AreaHandle *area, std::uint32_t message_limit, std::uint32_t protected_count,
                     std::uint32_t age_limit_days) {
    if (check_area_handle(area) != 0 || area->type != AREA_INDEXED) return;
    BaseAreaData *d = data_of(area);
    if (message_limit != 0xFFFFFFFFu) d->header.message_limit = message_limit;
    if (protected_count != 0xFFFFFFFFu) d->header.protected_count = protected_count;
    if (age_limit_days != 0xFFFFFFFFu) d->header.age_limit_days = static_cast<std::uint16_t>(age_limit_days);
    // A read-only area keeps them in memory only: it writes nothing.
    if (d->read_only || !header_to_publish(area)) return;
    // To the file now, in a locked step (of the batch when the area is
    // locked). When another program holds the lock, or the step fails, the
    // values stay here and reach the file with this process's next header
    // update, under the lock as every change.
    const BaseHeader wanted = d->header;
    LockedChange change(area);
    if (change.begun() && change.finish(LIB_WRITE_FAILED) != 0) {
        d->header.message_limit = wanted.message_limit;
        d->header.protected_count = wanted.protected_count;
        d->header.age_limit_days = wanted.age_limit_days;
    }
}

[[nodiscard]] int16_t set_base_durability(AreaHandle *area, bool on) {
    if (check_area_handle(area) != 0) return -1;
    if (area->type != AREA_INDEXED) {
        set_error(LIB_BAD_HANDLE);
        return -1;
    }
    // A base opened read-only has no journal: nothing of it is written.
    if (Journal *j = data_of(area)->batch.journal) j->set_durable(on);
    return 0;
}

} // namespace tessaly::base
