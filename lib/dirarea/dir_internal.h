// The directory area's own records and the helpers its source files share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/runtime.h"
#include "platform/platform.h"
#include "tessaly/tessaly.h"

namespace tessaly::dirarea {

// The fixed header at the start of every message file.
inline constexpr std::size_t kFileHeaderSize = 190;

// Area path: at most 79 bytes and its terminator.
inline constexpr std::size_t kPathSize = 80;
// Room for a message file name or listing pattern built from the path.
inline constexpr std::size_t kNameSize = kPathSize + 16;

// The number list grows 256 entries at a time. By default its size in
// bytes is a 16-bit quantity, so it holds at most 127 steps of 256 numbers;
// set_directory_limit raises that up to the highest message number.
inline constexpr std::uint16_t kListStep = 256;
inline constexpr std::uint32_t kDefaultListLimit = 127 * kListStep;

// Highest message number this store hands out.
inline constexpr std::uint32_t kHighestNumber = 0xFFFF;

// The from (and to) name of the high-water-mark message in message 1.
inline constexpr char kMarkerName[] = "-=|\xff" "Brindlemar\xff|=-";
static_assert(sizeof(kMarkerName) - 1 == 18);

// A message file opened and its start read while a deletion ran beside
// (opened_ahead.cc), kept for the open_msg that reads it next.
struct OpenedAhead {
    std::uint16_t number;
    platform::File file;
    std::int64_t length;      // the file's length at the open
    std::uint8_t *prefix;     // its first bytes, as DirMessageHandle holds them
    std::uint16_t prefix_bytes;
    std::uint8_t prefix_state;
};
inline constexpr int kMostOpenedAhead = 16;

// The store's part of an open area (AreaHandle::driver_data).
struct DirAreaData {
    char path[kPathSize];   // area name with the separator appended
    platform::Directory *directory; // the area's directory, held open
    std::uint16_t *numbers; // message numbers present, ascending
    std::uint32_t capacity; // entries allocated in numbers
    std::uint16_t mark_changed;
    std::uint16_t open_messages;
    OpenedAhead ahead[kMostOpenedAhead];
    std::uint8_t ahead_count;
};

// The store's message handle: the common head, then the store's fields.
struct DirMessageHandle {
    MessageHandle head;
    std::uint32_t position;        // text position (set_position, read_msg)
    std::uint32_t control_size;    // loaded control length + 1; all ones: not loaded
    char *control;                 // the loaded control information, or null
    std::uint32_t file_text_bytes; // file length - 190; all ones: not measured
    std::uint32_t text_start;      // body bytes taken by the control lines
    std::uint16_t kludge_bytes;    // address lines written after the header
    platform::File file;
    // A new message under the next free number is written to a temporary
    // file of the area (named here, or without a name) until its first
    // write places it under its number; unplaced is set until then.
    char temporary[platform::kTemporaryNameSize];
    std::uint8_t unplaced;
    std::uint32_t number;          // the number an unplaced message is to take
    std::uint8_t listed;           // that number is in the area's list for it

    // The addresses the control information's address lines gave at the
    // first header read (they leave the control information then).
    NetAddress kept_origin;
    NetAddress kept_destination;
    std::uint8_t addresses_kept;

    // A copy of the start of the file, read once for handles opened for
    // reading only, so that header, control lines and text usually come
    // from one system read (see msg_io.cc).
    std::uint8_t *prefix;
    std::uint16_t prefix_bytes; // bytes held in prefix
    std::uint8_t prefix_state;  // PrefixState
};

enum PrefixState : std::uint8_t {
    kPrefixUnread,   // may still be read (first file access of the handle)
    kPrefixPartial,  // holds the first prefix_bytes bytes of a longer file
    kPrefixWhole,    // holds the whole file
    kPrefixDisabled, // not used: files go straight to the system
};

inline DirAreaData *area_data(const AreaHandle *area) {
    return static_cast<DirAreaData *>(area->driver_data);
}

inline DirMessageHandle *dir_msg(MessageHandle *msg) {
    return reinterpret_cast<DirMessageHandle *>(msg);
}

// A message file's name in the area's directory: "%u.msg".
inline constexpr std::size_t kMessageNameSize = 16;
void message_name(std::uint32_t number, char out[kMessageNameSize]);

// The number list. find_number gives the index of the first entry not
// below number (the list's length when there is none).
std::uint16_t find_number(const AreaHandle *area, std::uint32_t number);
bool has_number(const AreaHandle *area, std::uint32_t number);
// Grows the list by one step; -1 (lib_error LIB_NO_MEMORY) when the
// allocation fails or the list is at its limit.
[[nodiscard]] int grow_numbers(AreaHandle *area);
// The list's block, of *capacity entries: one step to start with, grown a
// step at a time within the limit in force. It comes from the near hooks
// while its size fits their 16 bits, from the system allocator beyond. A
// null start, or false from a growth (the block unchanged), means no
// memory or the limit reached; lib_error is then LIB_NO_MEMORY.
[[nodiscard]] std::uint16_t *new_number_block(std::uint32_t *capacity);
[[nodiscard]] bool grow_number_block(std::uint16_t **numbers, std::uint32_t *capacity);
void free_number_block(std::uint16_t *numbers, std::uint32_t capacity);
// The most entries a scan takes into the list.
std::uint32_t number_list_limit();
// Inserts at the sorted place unless present; true when an entry was added.
bool insert_number(AreaHandle *area, std::uint16_t number);
void append_number(AreaHandle *area, std::uint16_t number);
void remove_number_at(AreaHandle *area, std::uint16_t index);
// Keeps one entry of the list free past the one a creation adds; -1
// (lib_error set) when the list cannot grow.
[[nodiscard]] int make_room_for_one_more(AreaHandle *area);

// A new message under the next free number (write.cc): create_unplaced
// takes the number and opens msg's temporary file, giving the number or 0
// (lib_error set), and open_msg lists the number; the first write places the
// file under it; drop_unplaced removes the temporary of a message never
// placed, and its number from the list.
[[nodiscard]] std::uint32_t create_unplaced(AreaHandle *area, DirMessageHandle *msg);
void drop_unplaced(DirMessageHandle *msg);

// The number a listed file name starts with, read as the C library reads a
// decimal integer; 0 when it is not a message number of this store (no
// digits, 0, negative or above 65535).
std::uint16_t file_number(const char *name);

// Rebuilds the number list from the directory; 0, or -1 when the area keeps
// its previous list and lib_error says why.
[[nodiscard]] int scan_directory(AreaHandle *area);

// The 190-byte file header (msg_file.cc).
void decode_file_header(const std::uint8_t in[kFileHeaderSize], MessageHeader *header);
void encode_file_header(const MessageHeader &header, std::uint8_t out[kFileHeaderSize]);

// Files opened ahead (opened_ahead.cc). While the deletion of the message
// at index at of the list runs beside (platform::start_delete_in), the
// messages after it are opened and their starts read, until it has
// returned or kMostOpenedAhead are held; take_opened_ahead gives msg, opened
// for reading, the file held for number (true) or leaves it (false);
// drop_opened_ahead closes what is held (for number only: what is held for
// it), before anything else changes the area or its files through this
// handle. The files held stay across kills of other numbers, and each kill
// opens on after the last of them.
void open_ahead_while_deleting(AreaHandle *area, std::uint16_t at);
[[nodiscard]] bool take_opened_ahead(AreaHandle *area, std::uint32_t number, DirMessageHandle *msg);
void drop_opened_ahead(AreaHandle *area);
void drop_opened_ahead(AreaHandle *area, std::uint32_t number);

// The start of a file just opened for reading (position 0), length bytes
// long (-1: not known), read in one system call where its length allows:
// into a new block *prefix of *bytes bytes. Gives the PrefixState (disabled:
// no memory, or a read error, and no block).
[[nodiscard]] std::uint8_t read_file_start(platform::File file, std::int64_t length, std::uint8_t **prefix,
                                           std::uint16_t *bytes);

// File access of an open message (msg_io.cc). read_at places at most count
// bytes from file offset into out and returns how many, or -1 on a system
// error.
[[nodiscard]] std::int32_t read_at(DirMessageHandle *msg, std::uint64_t offset, void *out, std::uint16_t count);
// The file's length, or -1.
[[nodiscard]] std::int64_t message_file_length(DirMessageHandle *msg);
// Stops using the prefix copy (before the file is written through msg).
void drop_prefix(DirMessageHandle *msg);

// The operations of the table, in the files that implement them.
int16_t close_area(AreaHandle *area);
MessageHandle *open_msg(AreaHandle *area, uint16_t mode, uint32_t number);
int16_t close_msg(MessageHandle *msg);
uint32_t read_msg(MessageHandle *msg, MessageHeader *header, uint32_t offset,
                  uint32_t text_count, char *text, uint32_t control_count, char *control);
int16_t write_msg(MessageHandle *msg, uint16_t append, const MessageHeader *header,
                  const char *text, uint32_t text_count, uint32_t text_total,
                  uint32_t control_count, const char *control);
int16_t kill_msg(AreaHandle *area, uint32_t number);
uint32_t get_high_water(AreaHandle *area);
int16_t set_high_water(AreaHandle *area, uint32_t number);
uint32_t get_text_length(MessageHandle *msg);
uint32_t get_control_length(MessageHandle *msg);

// Writes message 1 holding the high-water mark (kill.cc); used by close_area.
void write_high_water_message(AreaHandle *area);

} // namespace tessaly::dirarea
