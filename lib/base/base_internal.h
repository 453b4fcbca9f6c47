// The indexed base's own records and the internal operations its parts
// share: area and header (area.cc), index and locking (index.cc), reading
// (read.cc), deletion (kill.cc) and writing (write.cc).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "lib/base/batch.h"
#include "lib/base/journal.h"
#include "lib/base/records.h"
#include "platform/common/exact_io.h"
#include "platform/platform.h"
#include "tessaly/tessaly.h"

namespace tessaly::base {

// The buffer's room beyond the index file's length, and its growth step.
inline constexpr std::uint32_t kIndexGrowth = 192;
inline constexpr std::uint16_t kAreaPathSize = 80;

// Frame headers a locked batch has changed but not yet written: reads see
// them, each step's commit notes them, unlock_area writes them
// (deferred_headers.cc).
// Headers of frames made in the batch are written at once too (nothing
// outside the batch knows them yet) and only kept here for reading.
struct DeferredHeaders {
    using Bytes = std::array<std::uint8_t, kFrameHeaderSize>;
    using Bytes256 = std::array<std::uint8_t, kBaseHeaderSize>;
    struct Header {
        Bytes bytes;
        bool on_disk;
    };
    std::map<std::uint32_t, Header> headers;
    struct Undo {
        std::uint32_t offset;
        bool existed;
        Header old;
    };
    std::vector<Undo> step_log; // this step's changes, to put back
    // The header as the batch's last committed note gave it (notes.cc).
    Bytes256 noted_header{};
    bool header_noted = false;
    // The frame header of the last frame a locked batch made, as the file
    // holds it (write.cc): its next_link names the place right after the
    // frame, where the next new frame goes. Empty when there is none.
    std::vector<std::uint8_t> last_frame;
    std::uint32_t last_frame_offset = 0;
};

struct BaseAreaData {
    platform::File data_file;
    platform::File index_file;
    char area_path[kAreaPathSize];
    // The base header as this process sees it. Its message_count,
    // highest_number and high_water_uid live in the AreaHandle (msg_count,
    // highest_msg, high_water), where callers read them; header_of() puts
    // the two together.
    BaseHeader header;
    std::uint32_t cursor_next;
    std::uint32_t cursor_prev;
    std::uint32_t cursor_frame;
    // The uid the index gave the current message when it was opened (0:
    // not known): a kill of it checks it still names that message.
    std::uint32_t cursor_uid;
    std::uint32_t index_capacity;
    std::uint32_t index_length;
    std::uint32_t dirty_end;
    std::uint32_t dirty_start;
    std::uint8_t header_as_stored[kBaseHeaderSize];
    // The header as open_area left it in memory (its name and what it
    // normalised, such as a limit that does not apply): a close that finds
    // the header so has nothing of the caller's to merge.
    std::uint8_t header_as_opened[kBaseHeaderSize];
    std::uint16_t open_messages;
    std::uint8_t *index_buffer; // null while the index is not held
    // Kills of a held index leave a gap in the buffer that later kills move
    // along (index.cc): the entries from gap_place on lie gap_entries
    // places further on. index_length counts the entries, not the gap.
    std::uint32_t gap_place;
    std::uint32_t gap_entries;
    std::uint8_t index_from_system; // 1: index_buffer is the system allocator's
    // While the area is locked: a window of the data file that reads are
    // served from (read_window.cc); null when there is none.
    std::uint8_t *read_window;
    std::uint32_t window_start;
    std::uint32_t window_length;
    // The data file's length when last measured (read.cc); 0 before that.
    std::uint32_t data_size_seen;
    // The region lock, the journal (null for a read-only area), the deferred
    // frame headers and the batch's state (batch.h, batch.cc). The system
    // lock is taken once however many callers nest in it.
    Batch batch;
    bool durable;
    // Opened with AREA_MODE_READ_ONLY: no byte of the files is written.
    bool read_only;
    // What the header's counts claim beyond what the files could hold when
    // it was last read: the AreaHandle shows the counts without it.
    std::uint32_t count_excess;
    std::uint32_t highest_excess;
    // The end of the highest frame the index names (write.cc): a new frame
    // never starts below it. 0 until worked out; worked out under the
    // region lock held now, or earlier (then only a bound from below).
    std::uint32_t frames_end;
    bool frames_end_current;
    // The open files were found fit for a change (trust_for_change).
    bool change_trusted;
};

struct BaseMessageHandle {
    MessageHandle head; // area, id
    std::uint32_t text_written;
    std::uint32_t position;
    std::uint32_t text_length;
    std::uint32_t control_bytes;
    std::uint32_t msg_number;
    std::uint32_t text_total;
    FrameHeader *frame_copy; // near hooks; null for MODE_CREATE
    std::uint32_t msg_frame;
    std::uint16_t mode;
    // The unique id of the message in msg_frame (0: not known): a write
    // through the handle checks that the frame still holds that message.
    std::uint32_t msg_uid;
};

inline BaseAreaData *data_of(AreaHandle *area) {
    return static_cast<BaseAreaData *>(area->driver_data);
}

// True while lock_area's batch holds the area (area->locked follows it for
// callers).
inline bool is_locked(const AreaHandle *area) {
    return static_cast<const BaseAreaData *>(area->driver_data)->batch.locked();
}

// ---- area.cc: files and header ----
// 0 (mode may turn from 2 into 1), or -1 with LIB_NOT_FOUND, or with
// LIB_FILE_ERROR when a new base's files have other names (hard links).
[[nodiscard]] int open_base_files(AreaHandle *area, std::uint16_t *mode);
// 0 when the open files may be changed: each has no other name (no hard
// link) and the data file starts with a plausible base header (trust.h).
// Asked before every change and every rollback of a journal, answered
// once for the files as opened; -1 with LIB_FILE_ERROR when they may not.
[[nodiscard]] int trust_for_change(AreaHandle *area);
void close_base_files(AreaHandle *area);
[[nodiscard]] int read_base_header(AreaHandle *area, std::uint8_t image[kBaseHeaderSize]);
[[nodiscard]] int write_base_header(AreaHandle *area);
void header_to_memory(const std::uint8_t image[kBaseHeaderSize], AreaHandle *area);
// Splits the header's counts (msg_count and highest_msg with their excess)
// into what the area shows, up to what the files hold now, and the excess.
void bound_counts(AreaHandle *area);
void memory_to_header(AreaHandle *area, std::uint8_t image[kBaseHeaderSize]);
[[nodiscard]] int update_base_header(AreaHandle *area, int force);
// True when this process has header changes of its own that the file does
// not hold yet (what a merge would write).
bool header_to_publish(const AreaHandle *area);
// The header as it would be written now.
BaseHeader header_of(const AreaHandle *area);
// The most messages a data file of that length can hold: each takes a
// frame header and a message header. The area shows no more than that.
std::uint32_t messages_data_can_hold(std::uint64_t data_length);

[[nodiscard]] int16_t close_area(AreaHandle *area);
[[nodiscard]] int16_t set_position(MessageHandle *msg, std::uint32_t position);
std::uint32_t get_position(MessageHandle *msg);
std::uint32_t get_text_length(MessageHandle *msg);
std::uint32_t get_control_length(MessageHandle *msg);

// ---- index_memory.cc: the held index's buffer and its limit ----
// Bytes the buffer must stay below: 65,300 unless set_index_limit raised it.
std::uint32_t index_buffer_limit();
// Memory hooks up to one hook block, the system allocator beyond.
void *alloc_index_buffer(BaseAreaData *d, std::uint32_t size);
// Makes the buffer hold at least needed bytes within the limit; false (the
// buffer unchanged) when it cannot.
[[nodiscard]] bool grow_index_buffer(BaseAreaData *d, std::uint32_t needed);
void free_index_buffer(BaseAreaData *d);
// The index file's bytes in one piece of any length: 0 when all moved, else
// -1 (the caller sets lib_error).
[[nodiscard]] int read_index_bytes(platform::File f, std::uint8_t *buffer, std::uint32_t length);
[[nodiscard]] int write_index_bytes(platform::File f, std::uint32_t offset, const std::uint8_t *bytes,
                                    std::uint32_t count);
std::uint32_t set_index_limit(std::uint32_t entries);

// ---- index.cc: index and locking ----
[[nodiscard]] int load_index(AreaHandle *area);
[[nodiscard]] int store_index(AreaHandle *area);
// Releases a held index without writing it back.
void drop_index(AreaHandle *area);
[[nodiscard]] int read_index_entry(AreaHandle *area, std::uint32_t place, IndexEntry *entry);
// Removes the entry at place from an index of length bytes that holds it:
// later entries move down one place, the last whole place is zeroed.
void remove_index_entry(std::uint8_t *index, std::uint32_t length, std::uint32_t place);
// The held index's entry at place (the gap accounted for): its bytes, or
// null beyond the index. Every read of the held index goes through it.
const std::uint8_t *held_entry(const BaseAreaData *d, std::uint32_t place);
// Removes the held entry at place (later entries move down one number):
// the gap widens, and entries move only from its old place to the new one.
void remove_held_entry(BaseAreaData *d, std::uint32_t place);
// Closes the gap: the buffer then holds the index as the file is to hold it.
void close_held_gap(BaseAreaData *d);
// The entry at place without setting lib_error: true when it names a frame.
[[nodiscard]] bool peek_index_entry(AreaHandle *area, std::uint32_t place, IndexEntry *entry);
// The uid of message number when its entry names frame, else 0; sets no error.
std::uint32_t uid_naming(AreaHandle *area, std::uint32_t number, std::uint32_t frame);
[[nodiscard]] int write_index_entry(AreaHandle *area, std::uint32_t place, const IndexEntry &entry);
// Copies of the held index bytes, for the journal's notes.
void index_image(AreaHandle *area, const std::uint8_t **bytes, std::uint32_t *length);

[[nodiscard]] int16_t lock_area(AreaHandle *area);
[[nodiscard]] int16_t unlock_area(AreaHandle *area);
std::uint32_t number_to_uid(AreaHandle *area, std::uint32_t number);
std::uint32_t uid_to_number(AreaHandle *area, std::uint32_t uid, std::uint16_t kind);
std::uint32_t get_high_water(AreaHandle *area);
[[nodiscard]] int16_t set_high_water(AreaHandle *area, std::uint32_t number);

// ---- read.cc and frame_writes.cc: frames and reading ----
[[nodiscard]] int read_frame_header(AreaHandle *area, std::uint32_t offset, FrameHeader *record);
// The same without setting lib_error: true when a frame header is there.
[[nodiscard]] bool peek_frame_header(AreaHandle *area, std::uint32_t offset, FrameHeader *record);
[[nodiscard]] int write_frame_header(AreaHandle *area, std::uint32_t offset, FrameHeader *record);
[[nodiscard]] int set_next_link(AreaHandle *area, std::uint32_t offset, std::uint32_t value,
                  FrameHeader *scratch);
[[nodiscard]] int set_prev_link(AreaHandle *area, std::uint32_t offset, std::uint32_t value,
                  FrameHeader *scratch);
[[nodiscard]] FrameHeader *load_message_frame(AreaHandle *area, std::uint32_t number,
                                std::uint32_t *frame_offset, IndexEntry *entry,
                                int make_current);
[[nodiscard]] BaseMessageHandle *locate_message(AreaHandle *area, std::uint32_t number);
// Under the region lock, before a write through the handle: true when its
// frame still holds its message (as the index names it, msg_number then
// following kills of earlier messages), with the frame header in *now;
// false with LIB_FILE_ERROR when the message was killed or its frame reused.
[[nodiscard]] bool frame_still_holds(AreaHandle *area, BaseMessageHandle *msg, FrameHeader *now);

MessageHandle *open_msg(AreaHandle *area, std::uint16_t mode, std::uint32_t number);
[[nodiscard]] int16_t close_msg(MessageHandle *msg);
std::uint32_t read_msg(MessageHandle *msg, MessageHeader *header, std::uint32_t offset,
                       std::uint32_t count, char *text, std::uint32_t control_count,
                       char *control);

// ---- read_window.cc: the window of the data file held while locked ----
void open_read_window(AreaHandle *area);
void close_read_window(AreaHandle *area);
// Forgets the window's contents, after the file was changed behind it.
void forget_read_window(AreaHandle *area);
// Copies what the window holds of a range that now reads as data: bytes
// written to the file, or a frame header a locked batch deferred.
void follow_in_window(AreaHandle *area, std::uint64_t position, const void *data, std::uint32_t count);
// Every position of the format goes to the platform (the range ends at 2^32).
inline constexpr std::uint64_t kLastPosition = platform::kAddressableEnd - 1;
inline constexpr std::int32_t kNotPositioned = -1;
inline constexpr std::int32_t kReadFailed = -2;
// One positioned read, up to the last position the platform can address:
// bytes read, or kNotPositioned / kReadFailed.
[[nodiscard]] std::int32_t read_file_at(platform::File f, std::uint64_t position, void *out, std::uint16_t count);
// True when the window holds the whole range.
[[nodiscard]] bool window_covers(const AreaHandle *area, std::uint64_t position, std::uint16_t count);
// True when the read is served from the window: it holds the range, or it
// may be refilled for it (a read that is not large and asks to fill, or one
// that continues from the window).
[[nodiscard]] bool window_serves(AreaHandle *area, std::uint64_t position, std::uint16_t count, bool fill);
// Fills the window to hold position (along the walk, from a little before
// it): the bytes it holds, or kReadFailed.
[[nodiscard]] std::int32_t refill_window(AreaHandle *area, std::uint64_t position);
// The range's bytes from the window (fewer at the end of the file).
[[nodiscard]] std::int32_t copy_from_window(AreaHandle *area, std::uint64_t position, void *out, std::uint16_t count);

// ---- data_access.cc: reading and writing the data file at a position ----
// Every read and write of the data file at a position goes through these,
// so that the window held while the area is locked stays true to the file
// and the deferred frame headers are read as written.
// Bytes read at position, or kNotPositioned / kReadFailed. fill lets a
// miss refill the window (sequential reading); otherwise a miss reads
// straight from the file and leaves the window as it is, unless it
// continues from the window (window_serves).
[[nodiscard]] std::int32_t read_data(AreaHandle *area, std::uint64_t position, void *out, std::uint16_t count,
                       bool fill);
// Bytes written at position, or -1; the window keeps what was written. One
// positioned write: the file position afterwards is not to be relied on.
// Inside a change step the bytes overwritten go to the journal first.
[[nodiscard]] std::int32_t write_data(AreaHandle *area, std::uint64_t position, const void *data,
                        std::uint16_t count);
// All of count bytes, in pieces write_data takes: 0, or -1 when one fails.
[[nodiscard]] int write_span(AreaHandle *area, std::uint64_t position, const void *data, std::uint32_t count);

// ---- batch.cc: the region lock and the batch's life (states: README.md) ----
// The system's lock of the region alone (no batch): 0, or -1 when another
// process holds it. Granted at once where the system has no sharing.
[[nodiscard]] int lock_base_region(AreaHandle *area);
void unlock_base_region(AreaHandle *area);
// The area's journal, NAME.fbj; a fresh base first removes an old one.
[[nodiscard]] int attach_journal(AreaHandle *area, bool fresh_base);
void detach_journal(BaseAreaData *d);
// Takes the region lock (once per area; nested takes only count), rolls
// back what a dead holder left in the journal and begins a batch. 0, or -1
// with lib_error set (LIB_FILE_ERROR when the base could not be mended).
[[nodiscard]] int take_region(AreaHandle *area);
// take_region asking again while another process holds the lock, for as
// long as a purge waits for it (five seconds); -1 when it is not had by then
// (lib_error unchanged) or the base could not be mended (LIB_FILE_ERROR).
[[nodiscard]] int wait_for_region(AreaHandle *area);
// The last release ends the batch and gives the system lock back; -1 when
// the batch could not be ended (its journal then stays, to be recovered).
[[nodiscard]] int release_region(AreaHandle *area);
// Rolls back a journal a dead process left, when the region lock is free:
// 0, or -1 when the base could not be mended (LIB_FILE_ERROR).
[[nodiscard]] int recover_if_abandoned(AreaHandle *area);
// The data (0) or index (1) file's length: while the region lock is held as
// the batch's writes left it (the journal follows it), else measured; -1
// when it cannot be had.
[[nodiscard]] std::int64_t file_length_now(const BaseAreaData *d, int file);
// held -> locked: lock_area's batch begins (the index is held by then).
void enter_locked(AreaHandle *area);
// locked -> held: the batch is over (stored or given up); the region lock
// is still held until release_region.
void leave_locked(AreaHandle *area);
// locked -> held -> (release) idle or held: lock_area's batch given up in
// the middle of a write because the held index cannot grow to take a new
// entry. What the batch did so far is stored as unlock_area stores it; the
// write then runs under a region lock of its own. The caller sees the area
// unlocked afterwards (area->locked 0): -1 when storing the batch failed.
[[nodiscard]] int give_up_batch_for_growth(AreaHandle *area);

// ---- replay.cc: crash replay ----
// Rolls back (or replays) what the journal holds; the caller holds the
// region lock. 0, or -1 when the base could not be mended.
[[nodiscard]] int recover_held(AreaHandle *area);

// ---- change_step.cc: change steps ----
// What a step changes of the area's memory besides the files (the header,
// its stored image, the cursor, the counts and the high-water mark), saved
// at its start and put back by its undo as one value.
struct StepMemory {
    BaseHeader header;
    std::uint8_t header_as_stored[kBaseHeaderSize];
    std::uint32_t cursor_next, cursor_prev, cursor_frame;
    std::uint32_t msg_count, highest_msg, current_msg, high_water;
    std::uint32_t count_excess, highest_excess;

    static StepMemory of(const AreaHandle *area);
    void restore(AreaHandle *area) const;
};

// One change of the base, made under the region lock: every write of the
// data and index files between begin and end saves what it overwrites.
class ChangeStep {
public:
    explicit ChangeStep(AreaHandle *area);
    ~ChangeStep(); // not committed: undone
    ChangeStep(const ChangeStep &) = delete;
    ChangeStep &operator=(const ChangeStep &) = delete;
    bool begun() const { return begun_; }
    // Saves the bytes of a range ahead of the writes, so that they go to the
    // journal in one write, when the read window holds them.
    void save(int file, std::uint32_t offset, std::uint32_t length);
    // Saves the range as the file holds it (beneath any waiting headers).
    void save_original(int file, std::uint32_t offset, std::uint32_t length);
    // Notes for a locked area, whose index and header the files do not yet
    // hold: an entry set, an entry removed (later ones move down).
    void note_entry_set(std::uint32_t place, const IndexEntry &entry);
    void note_entry_removed(std::uint32_t place);
    // The whole index as the file is to hold it, and its logical length.
    void note_index_image(const std::uint8_t *bytes, std::uint32_t length, std::uint32_t logical);
    // The change is complete: 0, or -1 with lib_error failure (then undone)
    // when it cannot be made to last.
    [[nodiscard]] int commit(std::uint16_t failure);
    // Puts files and memory back as they were at the start.
    void undo();

private:
    AreaHandle *area_;
    StepMemory before_{};
    bool begun_ = false;
    bool done_ = false;
    bool noted_ = true;
};
// A change that is not a placing write or a kill (a message's parts
// rewritten in place, a frame header's length, the header's own fields) made
// as one change step under the region lock. The lock is taken here when the
// area does not hold it: asked for once (refused: begun() is false, lib_error
// unchanged, nothing changed), or waited for (wait set). On an area that is
// not locked, finish publishes the header (a merge) inside the step when
// this process has changes of it to publish.
class LockedChange {
public:
    LockedChange(AreaHandle *area, bool wait = false);
    ~LockedChange(); // not finished: undone, and the lock given back
    LockedChange(const LockedChange &) = delete;
    LockedChange &operator=(const LockedChange &) = delete;
    bool begun() const { return step_.has_value() && step_->begun(); }
    ChangeStep &step() { return *step_; }
    // Publishes, commits and gives the lock back: 0, or -1 with lib_error
    // failure (the change then undone, unless only the release failed:
    // then it stays, as for a placing write, and the journal is kept).
    [[nodiscard]] int finish(std::uint16_t failure);

private:
    void give_back();
    AreaHandle *area_;
    std::optional<ChangeStep> step_;
    bool took_ = false;
};

// unlock_area's part: the held index and the header stored, journaled so
// that a death in the middle is replayed to the end. 0, or -1 with
// LIB_WRITE_FAILED (the base is mended by the next taker of the lock).
[[nodiscard]] int store_locked_batch(AreaHandle *area);
// Saves what a write of the data (0) or index (1) file at offset is about
// to overwrite, when a change step is open; -1 when it cannot be saved.
[[nodiscard]] int journal_before_write(AreaHandle *area, int file, std::uint64_t offset, std::uint32_t count);
// After such a write went through whole: its bytes, which the step's commit
// sums instead of reading them back.
void journal_wrote(AreaHandle *area, int file, std::uint64_t offset, const void *bytes, std::uint32_t count);
// ---- deferred_headers.cc: the deferred frame-header cache ----
// A step's undo of the headers it changed (its log), newest first.
void undo_deferred_step(AreaHandle *area);
// Writes the waiting headers; they stay waiting when one cannot be written.
[[nodiscard]] int write_deferred(AreaHandle *area);
// What became of a frame header write offered to a locked batch: not taken
// (the caller writes it to the file), kept in memory (written at unlock, or
// at once for a frame the batch made), or a write at once that failed.
enum class Deferral { kCallerWrites, kKept, kFailed };
[[nodiscard]] Deferral defer_frame_header(AreaHandle *area, std::uint32_t offset,
                                          const std::uint8_t bytes[kFrameHeaderSize]);
// A frame header just written by a larger write of a locked batch's step.
void note_written_header(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize]);
// A frame header a locked batch's step wrote with other bytes than these
// (a next_link set ahead): these are kept, noted, and written at unlock
// unless a later step makes the file's bytes true (note_written_header).
void note_header_ahead(AreaHandle *area, std::uint32_t offset, const std::uint8_t bytes[kFrameHeaderSize]);
// Reads see the waiting headers; writes that reach them change them too.
void overlay_deferred(AreaHandle *area, std::uint64_t position, std::uint8_t *out, std::uint32_t count);
void follow_write(AreaHandle *area, std::uint64_t position, const std::uint8_t *data, std::uint32_t count);
// A read that lies inside one kept header, served from it: true.
[[nodiscard]] bool read_deferred(AreaHandle *area, std::uint64_t position, std::uint8_t *out, std::uint32_t count);
// A frame header as just read, kept as the original of a write to follow.
void remember_frame_header(AreaHandle *area, std::uint32_t offset, const FrameHeader &h);
inline constexpr int kDataFile = 0;
inline constexpr int kIndexFile = 1;

// ---- kill.cc: deletion ----
[[nodiscard]] int add_to_free_chain(AreaHandle *area, FrameHeader *frame, std::uint32_t offset);
// True when the free chain is empty (both ends 0) or ends in a free frame:
// only then may a frame be added at its tail.
[[nodiscard]] bool free_chain_end_is_sound(AreaHandle *area);
// The last frame of a chain (head and tail as the header has them), read
// into *last: a frame of the chain's kind without a successor, ending
// within data_end, that its predecessor links to and does not overlap (or
// the chain's only frame). A
// damaged tail naming a false frame header in a message's text would
// otherwise have a link written into that text.
[[nodiscard]] bool chain_end_is_sound(AreaHandle *area, std::uint32_t head, std::uint32_t tail, std::uint16_t kind,
                        FrameHeader *last);
// Everything taking the message in frame x off the chain changes, checked
// (a kill, or a replacement moving the message to another frame): x holds
// a message, is no end of the free chain, its neighbours link back to it,
// and the free chain ends soundly. Its frame header in *frame.
[[nodiscard]] bool kill_is_sound(AreaHandle *area, std::uint32_t x, FrameHeader *frame);
[[nodiscard]] int16_t kill_msg(AreaHandle *area, std::uint32_t number);

// ---- write.cc: writing ----
[[nodiscard]] int16_t write_msg(MessageHandle *msg, std::uint16_t append, const MessageHeader *header,
                  const char *text, std::uint32_t count, std::uint32_t total,
                  std::uint32_t control_count, const char *control);

} // namespace tessaly::base
