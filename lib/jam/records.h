// The records of a JAM base, encoded field by field (little-endian, exact
// sizes): the 1024-byte base header at the start of NAME.jhr, the 76-byte
// fixed part of each message header, its subfields, the 8-byte index
// record of NAME.jdx; and the format's CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly::jam {

inline constexpr std::uint32_t kBaseHeaderSize = 1024;
inline constexpr std::uint32_t kFixedHeaderSize = 76;
inline constexpr std::uint32_t kSubfieldHeadSize = 8;
inline constexpr std::uint32_t kIndexRecordSize = 8;
inline constexpr std::uint8_t kSignature[4] = {'J', 'A', 'M', 0};
inline constexpr std::uint16_t kRevision = 1;
inline constexpr std::uint32_t kNoCrc = 0xFFFFFFFFu;

// Byte offsets of the base header fields a change rewrites.
inline constexpr std::uint32_t kModCounterAt = 8;
inline constexpr std::uint32_t kActiveMsgsAt = 12;
inline constexpr std::uint32_t kBaseMsgNumAt = 20;
// Offsets inside a fixed message header.
inline constexpr std::uint32_t kSubfieldLenAt = 8;
inline constexpr std::uint32_t kOffsetAt = 60;
inline constexpr std::uint32_t kAttributeAt = 52;
inline constexpr std::uint32_t kTxtLenAt = 64;

// Attribute bits of the format.
enum : std::uint32_t {
    kMsgLocal = 0x00000001u,
    kMsgInTransit = 0x00000002u,
    kMsgPrivate = 0x00000004u,
    kMsgRead = 0x00000008u,
    kMsgSent = 0x00000010u,
    kMsgKillSent = 0x00000020u,
    kMsgArchiveSent = 0x00000040u,
    kMsgHold = 0x00000080u,
    kMsgCrash = 0x00000100u,
    kMsgImmediate = 0x00000200u,
    kMsgDirect = 0x00000400u,
    kMsgGate = 0x00000800u,
    kMsgFileRequest = 0x00001000u,
    kMsgFileAttach = 0x00002000u,
    kMsgTruncFile = 0x00004000u,
    kMsgKillFile = 0x00008000u,
    kMsgReceiptReq = 0x00010000u,
    kMsgConfirmReq = 0x00020000u,
    kMsgOrphan = 0x00040000u,
    kMsgEscaped = 0x00200000u,
    kMsgFpu = 0x00400000u,
    kMsgTypeLocal = 0x00800000u,
    kMsgTypeEcho = 0x01000000u,
    kMsgTypeNet = 0x02000000u,
    kMsgDeleted = 0x80000000u,
};

// Subfield types (LoID).
enum : std::uint16_t {
    kOAddress = 0,
    kDAddress = 1,
    kSenderName = 2,
    kReceiverName = 3,
    kMsgId = 4,
    kReplyId = 5,
    kSubject = 6,
    kPid = 7,
    kTrace = 8,
    kEnclosedFile = 9,
    kFtsKludge = 2000,
    kSeenBy2D = 2001,
    kPath2D = 2002,
    kFlags = 2003,
    kTzUtcInfo = 2004,
};

struct BaseHeader {
    std::uint32_t date_created;
    std::uint32_t mod_counter;
    std::uint32_t active_msgs;
    std::uint32_t password_crc;
    std::uint32_t base_msg_num;
};

struct FixedHeader {
    std::uint16_t revision;
    std::uint16_t reserved_word;
    std::uint32_t subfield_len;
    std::uint32_t times_read;
    std::uint32_t msgid_crc;
    std::uint32_t reply_crc;
    std::uint32_t reply_to;
    std::uint32_t reply_1st;
    std::uint32_t reply_next;
    std::uint32_t date_written;
    std::uint32_t date_received;
    std::uint32_t date_processed;
    std::uint32_t message_number;
    std::uint32_t attribute;
    std::uint32_t attribute2;
    std::uint32_t offset;
    std::uint32_t txt_len;
    std::uint32_t password_crc;
    std::uint32_t cost;
};

struct IndexRecord {
    std::uint32_t to_crc;
    std::uint32_t header_offset;
};

// A hole: a number without a header.
inline bool is_hole(const IndexRecord &r) { return r.to_crc == 0xFFFFFFFFu && r.header_offset == 0xFFFFFFFFu; }

bool has_signature(const std::uint8_t *p);

// Encodes the five fields into image; the 1000 reserved bytes are left as
// image holds them.
void encode_base_header(const BaseHeader &h, std::uint8_t image[kBaseHeaderSize]);
// False without the signature.
bool decode_base_header(const std::uint8_t image[kBaseHeaderSize], BaseHeader *h);

void encode_fixed_header(const FixedHeader &h, std::uint8_t out[kFixedHeaderSize]);
// False without the signature.
bool decode_fixed_header(const std::uint8_t in[kFixedHeaderSize], FixedHeader *h);

void encode_index_record(const IndexRecord &r, std::uint8_t out[kIndexRecordSize]);
void decode_index_record(const std::uint8_t in[kIndexRecordSize], IndexRecord *r);

// One subfield inside a header's subfield bytes: data points into them.
struct Subfield {
    std::uint16_t lo_id;
    std::uint16_t hi_id;
    std::uint32_t length;
    const std::uint8_t *data;
};

// Steps through subfield bytes: next() is false at the end, or at the
// first subfield whose length would reach past them (the rest is not read).
class SubfieldReader {
public:
    SubfieldReader(const std::uint8_t *bytes, std::uint32_t size) : bytes_(bytes), size_(size) {}
    bool next(Subfield *out);
    // True when the walk stopped on a subfield that did not fit.
    bool cut_short() const { return cut_; }

private:
    const std::uint8_t *bytes_;
    std::uint32_t size_;
    std::uint32_t at_ = 0;
    bool cut_ = false;
};

// The subfield's 8-byte head and data at out; returns the bytes written.
std::uint32_t encode_subfield(std::uint16_t lo_id, const void *data, std::uint32_t length, std::uint8_t *out);

// The format's CRC-32 (reflected, polynomial 0xEDB88320, seed all ones, no
// final inversion) of the bytes with A-Z lowered to a-z.
std::uint32_t lowered_crc(const void *bytes, std::size_t length);

} // namespace tessaly::jam
