// The JAM store's own records and the helpers its source files share.
#pragma once

#include <cstdint>
#include <string>

#include "lib/jam/convert.h"
#include "lib/jam/records.h"
#include "lib/runtime.h"
#include "platform/platform.h"

namespace tessaly::jam {

// NAME holds at most 79 characters, as the indexed base's path does: crashmail
// keeps a JAM base's path in as many and, given a longer one, cuts it and
// tosses into the base of the cut name.
inline constexpr std::size_t kNameSize = 80;
// The highest number a message can be opened by: NUM_NEXT, NUM_PREVIOUS
// and NUM_CURRENT take the three above it.
inline constexpr std::uint32_t kHighestNumber = NUM_NEXT - 1;

// The store's part of an open area (AreaHandle::driver_data).
struct JamAreaData {
    char base_name[kNameSize]; // NAME, to which the extensions are added
    platform::File header_file; // .jhr, which also carries the lock
    platform::File text_file;   // .jdt
    platform::File index_file;  // .jdx
    bool writable;
    bool trusted;        // the files were found to have one name each
    BaseHeader header;   // as last read
    std::uint32_t index_count;
    std::uint32_t high_water;
    std::uint16_t open_messages;
};

inline JamAreaData *area_data(const AreaHandle *area) { return static_cast<JamAreaData *>(area->driver_data); }

// A message as it stands in the files.
struct StoredMessage {
    std::uint32_t slot;          // index position
    IndexRecord record;
    FixedHeader fixed;
    std::string subfields;
    std::uint32_t text_length;   // TxtLen, cut to what the text file holds
};

// The store's message handle: the common head, then the store's fields.
struct JamMessageHandle {
    MessageHandle head;
    std::uint16_t mode;
    std::uint8_t placed;         // a new message's first write has stored it
    std::uint32_t number;        // 0 for a new message not placed yet
    std::uint32_t position;
    std::uint32_t text_written;  // text bytes stored through this handle
    std::uint32_t text_total;    // the text length the writer declared
    StoredMessage *stored;       // null for a new message not placed yet
    ReadForm *form;              // what reading gives
};

inline JamMessageHandle *jam_msg(MessageHandle *msg) { return reinterpret_cast<JamMessageHandle *>(msg); }

// Reads the base header and the index length again; 0, or -1 (lib_error
// LIB_FILE_ERROR) when the header is not a JAM base header.
[[nodiscard]] int refresh(AreaHandle *area);

// The live message under number (not a hole, a header with the signature
// that names this number, not deleted), read whole; false when there is
// none, lib_error LIB_NOT_FOUND (a hole, deleted, beyond the index) or
// LIB_FILE_ERROR (damaged).
[[nodiscard]] bool load_message(AreaHandle *area, std::uint32_t number, StoredMessage *out);
// What reading a stored message gives (may throw std::bad_alloc); false
// (lib_error LIB_FILE_ERROR) when an escaped text cannot be read.
[[nodiscard]] bool read_form(AreaHandle *area, const StoredMessage &stored, ReadForm *out);

// The fixed header of the live message under number, without its
// subfields; false when there is none. is_live asks only that.
bool read_live_header(AreaHandle *area, std::uint32_t number, FixedHeader *out);
bool is_live(AreaHandle *area, std::uint32_t number);
// The first live number after from (step 1) or the last before it (step
// -1), or 0.
std::uint32_t live_neighbour(AreaHandle *area, std::uint32_t from, int step);

// A change of the base: begin() takes the lock (unless lock_area holds
// it) and reads the base header again; the first write() raises the
// modification counter before it writes anything else, so that whatever a
// death leaves half done, a program that read the base before sees that it
// changed; finish() writes the active count. The destructor lets the lock
// go.
class Change {
public:
    explicit Change(AreaHandle *area) : area_(area) {}
    ~Change();
    [[nodiscard]] bool begin();
    [[nodiscard]] bool write(platform::File f, std::uint64_t at, const void *bytes, std::uint32_t count);
    // Sets the file's length (zero bytes appended).
    [[nodiscard]] bool extend(platform::File f, std::uint32_t length);
    [[nodiscard]] int finish(std::int32_t active_change);

private:
    [[nodiscard]] bool count_change();
    AreaHandle *area_;
    bool locked_here_ = false;
    bool counted_ = false;
};

// Takes the lock byte; false (lib_error LIB_FILE_ERROR) when it is held
// elsewhere or the files may not be changed.
[[nodiscard]] bool take_lock(AreaHandle *area);
void release_lock(AreaHandle *area);

// The operations implemented outside area.cc.
MessageHandle *open_msg(AreaHandle *area, uint16_t mode, uint32_t number);
int16_t close_msg(MessageHandle *msg);
uint32_t read_msg(MessageHandle *msg, MessageHeader *header, uint32_t offset, uint32_t text_count, char *text,
                  uint32_t control_count, char *control);
int16_t write_msg(MessageHandle *msg, uint16_t append, const MessageHeader *header, const char *text,
                  uint32_t text_count, uint32_t text_total, uint32_t control_count, const char *control);
int16_t kill_msg(AreaHandle *area, uint32_t number);
uint32_t get_text_length(MessageHandle *msg);
uint32_t get_control_length(MessageHandle *msg);
// Stores what closing a message owes (a shortened text length); 0 or -1.
[[nodiscard]] int finish_written(JamMessageHandle *msg);

} // namespace tessaly::jam
