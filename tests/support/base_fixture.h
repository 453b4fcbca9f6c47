// Indexed bases written byte by byte from the file layout, independently of
// the library's codecs, and read back into a plain view for assertions.
//
// Data file: a 256-byte header, then frames (28-byte frame header, then the
// 238-byte message header, control information, text and spare bytes).
// Index file: one 12-byte entry {frame, uid, to hash} per message in
// message-chain order, then any zeroed places.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct FixtureMessage {
    std::string from = "Sender";
    std::string to = "Receiver";
    std::string subject = "Subject";
    std::uint32_t attributes = 0;
    std::string control;    // stored exactly (add a "\0" to store a terminator)
    std::string text = "Text of the message.\r";
    std::uint32_t spare = 0; // frame capacity beyond the used length
    std::uint32_t uid = 0;   // 0: the base's next unique id
};

class BaseFixture {
public:
    explicit BaseFixture(std::string base_name = "");

    // Each appends a frame at the end of the data; the message goes to the
    // tail of the message chain, the free frame to the tail of the free
    // chain. Both return the frame's offset.
    std::uint32_t add_message(const FixtureMessage &message);
    std::uint32_t add_free(std::uint32_t capacity);
    // Convenience: n messages "Message k" (k from 1) with texts of text_size bytes.
    void add_messages(int n, std::size_t text_size = 20);

    // Chain orders other than the order of adding (offsets, head first).
    void set_message_order(std::vector<std::uint32_t> offsets) { message_order_ = std::move(offsets); }
    void set_free_order(std::vector<std::uint32_t> offsets) { free_order_ = std::move(offsets); }

    // Header fields that are not derived from the frames.
    std::uint32_t protected_count = 0;
    std::uint32_t message_limit = 0;
    std::uint32_t high_water_uid = 0;
    std::uint16_t age_limit_days = 0;
    std::uint32_t next_uid = 1; // raised past every uid added
    std::uint32_t zero_places = 0; // zeroed index places after the entries

    std::string data() const;
    std::string index() const;
    // Writes path.fbd and path.fbi.
    void write(const std::string &path) const;

    std::size_t message_count() const { return message_order().size(); }
    std::vector<std::uint32_t> message_order() const;
    std::vector<std::uint32_t> free_order() const;

private:
    struct Frame {
        std::uint32_t offset;
        bool free;
        FixtureMessage message;
        std::uint32_t capacity;
    };
    const Frame &frame_at(std::uint32_t offset) const;

    std::string base_name_;
    std::vector<Frame> frames_;
    std::uint32_t data_end_ = 256;
    std::vector<std::uint32_t> message_order_;
    std::vector<std::uint32_t> free_order_;
};

// ---- Reading a base back ----

struct ViewHeader {
    std::uint16_t header_record_size = 0;
    std::uint32_t message_count = 0, highest_number = 0, protected_count = 0;
    std::uint32_t high_water_uid = 0, next_uid = 0;
    std::string base_name;
    std::uint32_t message_chain_head = 0, message_chain_tail = 0;
    std::uint32_t free_chain_head = 0, free_chain_tail = 0;
    std::uint32_t data_end = 0, message_limit = 0;
    std::uint16_t age_limit_days = 0, frame_header_size = 0;
};

struct ViewFrame {
    bool present = false; // 28 bytes could be read at the offset
    std::uint32_t frame_id = 0, next_link = 0, prev_link = 0;
    std::uint32_t frame_capacity = 0, used_length = 0, control_length = 0;
    std::uint16_t frame_kind = 0;
};

struct ViewEntry {
    std::uint32_t frame_offset = 0, uid = 0, to_hash = 0;
    bool operator==(const ViewEntry &) const = default;
};

struct BaseView {
    std::string data;  // the data file's bytes
    std::string index; // the index file's bytes
    ViewHeader header;
    std::vector<ViewEntry> entries; // every whole place of the index file

    ViewFrame frame(std::uint32_t offset) const;
    // Offsets along a chain from its head; stops after as many steps as
    // the data file could hold frames, so a circle ends too.
    std::vector<std::uint32_t> message_chain() const;
    std::vector<std::uint32_t> free_chain() const;
    std::string to_of(std::uint32_t frame_offset) const;
    std::string text_of(std::uint32_t frame_offset) const;
    // The uids of the first message_count entries, in order.
    std::vector<std::uint32_t> uids() const;

private:
    std::vector<std::uint32_t> chain(std::uint32_t head) const;
};

BaseView read_base(const std::string &path);
// The same for the bytes of the two files.
BaseView view_of(std::string data, std::string index);

// Byte helpers for damaging or inspecting encoded files.
void put_u32_at(std::string &bytes, std::size_t offset, std::uint32_t value);
std::uint32_t u32_at(const std::string &bytes, std::size_t offset);

// The To-name hash computed here from its definition, independently of the
// library: bytes sign-widened, A-Z folded, shift-add with an OR fold.
std::uint32_t fixture_to_hash(const std::string &to, std::uint32_t attributes);

// Offsets of the base header fields and of the frame header fields.
namespace base_layout {
inline constexpr std::size_t kMessageCount = 4, kHighestNumber = 8, kProtectedCount = 12;
inline constexpr std::size_t kHighWaterUid = 16, kNextUid = 20, kBaseName = 24;
inline constexpr std::size_t kChainHead = 104, kChainTail = 108, kFreeHead = 112, kFreeTail = 116;
inline constexpr std::size_t kDataEnd = 120, kMessageLimit = 124, kAgeLimit = 128, kFrameHeaderSize = 130;
inline constexpr std::size_t kFrameNext = 4, kFramePrev = 8, kFrameCapacity = 12, kFrameUsed = 16;
inline constexpr std::size_t kFrameControl = 20, kFrameKind = 24;
inline constexpr std::uint32_t kFrameId = 0xAFAE4246u;
} // namespace base_layout

} // namespace testing_support
