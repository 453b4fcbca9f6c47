/*
 * Builds the two files of a base from a list of frames and turns such files back into plain
 * structures. Adding a message or free frame only records it and fixes its offset; data() and
 * index() later lay out the bytes, taking chain links, counts and index entries from the same
 * message order so that the two files agree. In the other direction view_of decodes the header and
 * index at once, while frames and chains are decoded from the stored bytes on request. Reads
 * beyond the end give zeros or empty values, so damaged files can be examined as well.
 */
#include "support/base_fixture.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "support/temp_dir.h"

namespace testing_support {
namespace {

constexpr std::uint32_t kHeaderSize = 256;
constexpr std::uint32_t kFrameHeader = 28;
constexpr std::uint32_t kMessageHeader = 238;

// Low byte first. Unlike put_u32_at this does not lengthen the string, so both bytes must already
// exist.
void put16(std::string &b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

std::uint16_t u16_at(const std::string &b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Longer strings are cut at the field's width and no terminator is added: a 36-byte name fills its
// field completely. Shorter ones rely on the field being zeroed beforehand.
void put_string(std::string &b, std::size_t at, const std::string &s, std::size_t field) {
    for (std::size_t i = 0; i < s.size() && i < field; ++i) b[at + i] = s[i];
}

// The 238-byte message header: attributes, from, to, subject; all else zero.
std::string message_header(const FixtureMessage &m) {
    std::string h(kMessageHeader, '\0');
    put_u32_at(h, 0, m.attributes);
    put_string(h, 4, m.from, 36);
    put_string(h, 40, m.to, 36);
    put_string(h, 76, m.subject, 72);
    return h;
}

// Stops at a zero byte, at the field's width or at the end of the data, so a name that fills its
// field is still read whole.
std::string c_string(const std::string &b, std::size_t at, std::size_t field) {
    std::string s;
    for (std::size_t i = 0; i < field && at + i < b.size() && b[at + i] != '\0'; ++i) s += b[at + i];
    return s;
}

} // namespace

// Stores the low byte first, so 0x01020304 becomes 04 03 02 01. A string that is too short grows
// with zeros instead of being written past its end.
void put_u32_at(std::string &b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t u32_at(const std::string &b, std::size_t at) {
    if (b.size() < at + 4) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// For "AB" the folded bytes are 97 and 98, giving 97 * 16 + 98 = 1650, or 0x672; with attribute
// bit 4 set the result is 0x80000672. Bytes above 0x7F are negative after widening and are added
// modulo 2^32.
std::uint32_t fixture_to_hash(const std::string &to, std::uint32_t attributes) {
    std::uint32_t h = 0;
    for (char c : to) {
        if (c == '\0') break;
        int v = static_cast<signed char>(c);
        if (v >= 'A' && v <= 'Z') v += 32;
        h = h * 16 + static_cast<std::uint32_t>(v);
        // The top four bits are copied into bits 4 to 7 but not cleared: 0x50000001 becomes
        // 0x50000051. The next multiplication by 16 pushes the originals out.
        if ((h & 0xF0000000u) != 0) h |= (h & 0xF0000000u) >> 24;
    }
    // Bit 31 is reserved for the attribute, so whatever the name left there has to go first.
    h &= 0x7FFFFFFFu;
    if ((attributes & 4) != 0) h |= 0x80000000u;
    return h;
}

BaseFixture::BaseFixture(std::string base_name) : base_name_(std::move(base_name)) {}

// A given uid also moves next_uid on: after uid 10 the next message without one gets 11. With the
// default text of 21 bytes and no control data, used is 238 + 21 = 259, so a first frame at 256 is
// followed by one at 256 + 28 + 259 = 543.
std::uint32_t BaseFixture::add_message(const FixtureMessage &message) {
    FixtureMessage m = message;
    if (m.uid == 0) m.uid = next_uid;
    next_uid = std::max(next_uid, m.uid + 1);
    std::uint32_t used = kMessageHeader + static_cast<std::uint32_t>(m.control.size() + m.text.size());
    frames_.push_back({data_end_, false, m, used + m.spare});
    data_end_ += kFrameHeader + used + m.spare;
    return frames_.back().offset;
}

// The capacity does not include the 28-byte frame header, which is added on top.
std::uint32_t BaseFixture::add_free(std::uint32_t capacity) {
    frames_.push_back({data_end_, true, {}, capacity});
    data_end_ += kFrameHeader + capacity;
    return frames_.back().offset;
}

void BaseFixture::add_messages(int n, std::size_t text_size) {
    for (int k = 1; k <= n; ++k) {
        FixtureMessage m;
        m.subject = "Message " + std::to_string(k);
        m.text = m.subject + " ";
        // This pads or cuts to the exact size: at 20 bytes, "Message 1 " is followed by ten x's.
        m.text.resize(text_size, 'x');
        add_message(m);
    }
}

const BaseFixture::Frame &BaseFixture::frame_at(std::uint32_t offset) const {
    for (const Frame &f : frames_)
        if (f.offset == offset) return f;
    // index() ends up here if a message order was set with an offset that no frame has.
    throw std::logic_error("no fixture frame at that offset");
}

// An order that was set replaces the file order as it is, unchecked. A message frame left out of
// it is still written to the data, but is neither linked nor counted. An empty order means file
// order.
std::vector<std::uint32_t> BaseFixture::message_order() const {
    if (!message_order_.empty()) return message_order_;
    std::vector<std::uint32_t> order;
    for (const Frame &f : frames_)
        if (!f.free) order.push_back(f.offset);
    return order;
}

std::vector<std::uint32_t> BaseFixture::free_order() const {
    if (!free_order_.empty()) return free_order_;
    std::vector<std::uint32_t> order;
    for (const Frame &f : frames_)
        if (f.free) order.push_back(f.offset);
    return order;
}

std::string BaseFixture::data() const {
    using namespace base_layout;
    // Starting from zeros at full length means that spare bytes, free frame bodies and fields not
    // set below all read as zero.
    std::string d(data_end_, '\0');
    const auto messages = message_order();
    const auto frees = free_order();
    put16(d, 0, kHeaderSize);
    put_u32_at(d, kMessageCount, static_cast<std::uint32_t>(messages.size()));
    put_u32_at(d, kHighestNumber, static_cast<std::uint32_t>(messages.size()));
    put_u32_at(d, kProtectedCount, protected_count);
    put_u32_at(d, kHighWaterUid, high_water_uid);
    put_u32_at(d, kNextUid, next_uid);
    // One byte less than the 80-byte field, so the name always keeps a terminator.
    put_string(d, kBaseName, base_name_, 79);
    put_u32_at(d, kChainHead, messages.empty() ? 0 : messages.front());
    put_u32_at(d, kChainTail, messages.empty() ? 0 : messages.back());
    put_u32_at(d, kFreeHead, frees.empty() ? 0 : frees.front());
    put_u32_at(d, kFreeTail, frees.empty() ? 0 : frees.back());
    put_u32_at(d, kDataEnd, data_end_);
    put_u32_at(d, kMessageLimit, message_limit);
    put16(d, kAgeLimit, age_limit_days);
    put16(d, kFrameHeaderSize, kFrameHeader);

    // For the chain 256, 543 the first frame gets next 543 and prev 0, the second next 0 and prev
    // 256. Only links follow the chain order; the frames stay where they were added.
    auto link = [&](const std::vector<std::uint32_t> &chain) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            put_u32_at(d, chain[i] + kFrameNext, i + 1 < chain.size() ? chain[i + 1] : 0);
            put_u32_at(d, chain[i] + kFramePrev, i > 0 ? chain[i - 1] : 0);
        }
    };
    for (const Frame &f : frames_) {
        put_u32_at(d, f.offset, kFrameId);
        put_u32_at(d, f.offset + kFrameCapacity, f.capacity);
        put16(d, f.offset + kFrameKind, f.free ? 1 : 0);
        if (f.free) continue;
        const FixtureMessage &m = f.message;
        put_u32_at(d, f.offset + kFrameUsed,
                   kMessageHeader + static_cast<std::uint32_t>(m.control.size() + m.text.size()));
        put_u32_at(d, f.offset + kFrameControl, static_cast<std::uint32_t>(m.control.size()));
        // The replacement is exactly as long as the range it replaces. Any difference would shift
        // every later frame away from its recorded offset.
        d.replace(f.offset + kFrameHeader, kMessageHeader + m.control.size() + m.text.size(),
                  message_header(m) + m.control + m.text);
    }
    link(messages);
    link(frees);
    return d;
}

// Entries follow the message chain, not file position or uid, so a changed message order changes
// both files alike.
std::string BaseFixture::index() const {
    std::string ix;
    for (std::uint32_t offset : message_order()) {
        const FixtureMessage &m = frame_at(offset).message;
        std::string e(12, '\0');
        put_u32_at(e, 0, offset);
        put_u32_at(e, 4, m.uid);
        put_u32_at(e, 8, fixture_to_hash(m.to, m.attributes));
        ix += e;
    }
    ix.append(12 * std::size_t{zero_places}, '\0');
    return ix;
}

void BaseFixture::write(const std::string &path) const {
    write_file(path + ".fbd", data());
    write_file(path + ".fbi", index());
}

ViewFrame BaseView::frame(std::uint32_t offset) const {
    using namespace base_layout;
    ViewFrame f;
    // A header that is cut off by the end of the data is reported as not present, with every field
    // zero, rather than read in part.
    if (std::size_t{offset} + kFrameHeader > data.size()) return f;
    f.present = true;
    f.frame_id = u32_at(data, offset);
    f.next_link = u32_at(data, offset + kFrameNext);
    f.prev_link = u32_at(data, offset + kFramePrev);
    f.frame_capacity = u32_at(data, offset + kFrameCapacity);
    f.used_length = u32_at(data, offset + kFrameUsed);
    f.control_length = u32_at(data, offset + kFrameControl);
    f.frame_kind = u16_at(data, offset + kFrameKind);
    return f;
}

std::vector<std::uint32_t> BaseView::chain(std::uint32_t head) const {
    std::vector<std::uint32_t> offsets;
    // No more frames than this can fit, since each takes at least 28 bytes, so the limit ends a
    // circular chain.
    const std::size_t most = data.size() / kFrameHeader + 1;
    for (std::uint32_t at = head; at != 0 && offsets.size() <= most; at = frame(at).next_link) {
        // The offset is noted before the frame is tested, so a link that leads out of the file
        // shows up as the last element.
        offsets.push_back(at);
        if (!frame(at).present) break;
    }
    return offsets;
}

std::vector<std::uint32_t> BaseView::message_chain() const { return chain(header.message_chain_head); }
std::vector<std::uint32_t> BaseView::free_chain() const { return chain(header.free_chain_head); }

std::string BaseView::to_of(std::uint32_t offset) const {
    // The To field lies 40 bytes into the message header: at 324 for a frame at 256.
    return c_string(data, std::size_t{offset} + kFrameHeader + 40, 36);
}

std::string BaseView::text_of(std::uint32_t offset) const {
    ViewFrame f = frame(offset);
    std::size_t start = std::size_t{offset} + kFrameHeader + kMessageHeader + f.control_length;
    // Based on the used length, not the capacity, so spare bytes stay out. With used 259 and no
    // control data, a frame at 256 yields 21 bytes from 522.
    std::size_t length = f.used_length - kMessageHeader - f.control_length;
    if (start > data.size()) return {};
    return data.substr(start, length);
}

std::vector<std::uint32_t> BaseView::uids() const {
    std::vector<std::uint32_t> ids;
    // Bounded by both numbers, because the index may hold zeroed places past the count or be
    // shorter than it.
    for (std::size_t i = 0; i < entries.size() && i < header.message_count; ++i) ids.push_back(entries[i].uid);
    return ids;
}

BaseView read_base(const std::string &path) { return view_of(read_file(path + ".fbd"), read_file(path + ".fbi")); }

BaseView view_of(std::string data, std::string index) {
    using namespace base_layout;
    BaseView v;
    v.data = std::move(data);
    v.index = std::move(index);
    // Shorter data leaves the header at its zero defaults, but the index is still decoded.
    if (v.data.size() >= kHeaderSize) {
        ViewHeader &h = v.header;
        const std::string &d = v.data;
        h.header_record_size = u16_at(d, 0);
        h.message_count = u32_at(d, kMessageCount);
        h.highest_number = u32_at(d, kHighestNumber);
        h.protected_count = u32_at(d, kProtectedCount);
        h.high_water_uid = u32_at(d, kHighWaterUid);
        h.next_uid = u32_at(d, kNextUid);
        h.base_name = c_string(d, kBaseName, 80);
        h.message_chain_head = u32_at(d, kChainHead);
        h.message_chain_tail = u32_at(d, kChainTail);
        h.free_chain_head = u32_at(d, kFreeHead);
        h.free_chain_tail = u32_at(d, kFreeTail);
        h.data_end = u32_at(d, kDataEnd);
        h.message_limit = u32_at(d, kMessageLimit);
        h.age_limit_days = u16_at(d, kAgeLimit);
        h.frame_header_size = u16_at(d, kFrameHeaderSize);
    }
    // Leftover bytes that do not fill 12 make no entry; they remain in v.index, where its length
    // gives them away.
    for (std::size_t at = 0; at + 12 <= v.index.size(); at += 12)
        v.entries.push_back({u32_at(v.index, at), u32_at(v.index, at + 4), u32_at(v.index, at + 8)});
    return v;
}

} // namespace testing_support
