// The files of a JAM base for maintenance (jam_files.h).
#include "lib/maintenance/jam_files.h"

#include <algorithm>
#include <cstring>

#include "lib/coding.h"
#include "lib/jam/base_lock.h"
#include "lib/maintenance/jam_check.h"

namespace tessaly::maint {

namespace {

// The highest file length accepted by open and the highest end a write may reach, so that offsets
// fit 32 bits.
constexpr std::uint32_t kLargest = 0xFFFFFFFFu;

// The file's length, when it is one a 32-bit offset reaches.
bool length_of(platform::File f, std::uint64_t *out) {
    const std::int64_t n = platform::file_length(f);
    if (n < 0 || n > std::int64_t{kLargest}) return false;
    *out = static_cast<std::uint64_t>(n);
    return true;
}

} // namespace

// The lock is released through header_, so this comes before the handles are closed. locked_ is
// set just after the lock was taken, so a lock held by another process is left alone. Handles from
// an open that failed part way are closed here too.
JamFiles::~JamFiles() {
    if (locked_) jam::unlock_base_file(header_);
    for (platform::File f : {header_, text_, index_})
        if (f != platform::kNoFile) platform::close_file(f);
}

// Meant for a fresh object: the handles are overwritten without closing earlier ones. On failure
// the files that did open stay open until the destructor, and path_ and to_change_ are already set
// for open_error.
JamFiles::Open JamFiles::open(const std::string &path, bool to_change) {
    path_ = path;
    to_change_ = to_change;
    const unsigned flags = to_change ? platform::kReadWrite : platform::kRead;
    header_ = platform::open_file((path + ".jhr").c_str(), flags);
    text_ = platform::open_file((path + ".jdt").c_str(), flags);
    index_ = platform::open_file((path + ".jdx").c_str(), flags);
    if (header_ == platform::kNoFile || text_ == platform::kNoFile || index_ == platform::kNoFile) return Open::kFailed;
    if (to_change) {
        if (!jam::files_of_one_name({header_, text_, index_})) return Open::kLinked;
        // Taken before the lengths, base header and index are read, so that what is kept in memory
        // cannot be outdated by another program that honours the lock.
        if (jam::lock_base_file(header_) != 0) return Open::kLocked;
        locked_ = true;
    }
    std::uint64_t index_length = 0;
    // The index has the tighter limit of 0x7FFFFFFF because it is read in one call whose result is
    // a signed 32-bit count.
    if (!length_of(header_, &header_length_) || !length_of(text_, &text_length_) || !length_of(index_, &index_length) ||
        index_length > 0x7FFFFFFF)
        return Open::kFailed;
    std::uint8_t image[jam::kBaseHeaderSize] = {};
    if (header_length_ >= jam::kBaseHeaderSize &&
        platform::read_at(header_, 0, image, jam::kBaseHeaderSize) == std::int32_t{jam::kBaseHeaderSize}) {
        // The order matters: the signature is tested on the bytes as read, and then written over
        // the copy in memory so that the other fields are decoded even when it was damaged. The
        // file itself is not touched here.
        has_base_ = jam::has_signature(image);
        std::memcpy(image, jam::kSignature, sizeof jam::kSignature);
        (void)jam::decode_base_header(image, &base_);
    }
    index_image_.resize(static_cast<std::size_t>(index_length));
    if (index_length != 0 &&
        platform::read_at(index_, 0, index_image_.data(), static_cast<std::uint32_t>(index_length)) !=
            static_cast<std::int32_t>(index_length))
        return Open::kFailed;
    return Open::kOk;
}

std::string JamFiles::open_error(Open status) const {
    switch (status) {
    case Open::kLocked: return path_ + ": another process holds the base's lock; try again when it is done";
    case Open::kLinked:
        return path_ + ": a file of the base has another name (a hard link), so a change would reach that file "
                       "too; nothing written (copy the base to files of its own)";
    default:
        // The files are asked about again, for the access open wanted; the general line below is
        // for when the system now refuses none of them.
        if (auto why = jam_refusal(path_, to_change_ ? platform::Access::kWrite : platform::Access::kRead))
            return *why;
        return path_ + ": the base's files cannot be read";
    }
}

// Does no range check: slot must be below records().
jam::IndexRecord JamFiles::record(std::uint32_t slot) const {
    jam::IndexRecord r{};
    jam::decode_index_record(index_image_.data() + std::size_t{slot} * jam::kIndexRecordSize, &r);
    return r;
}

bool JamFiles::read_header(std::uint32_t at, ReadHeader *out) const {
    std::uint8_t fixed[jam::kFixedHeaderSize];
    if (at < jam::kBaseHeaderSize || at + std::uint64_t{jam::kFixedHeaderSize} > header_length_ ||
        platform::read_at(header_, at, fixed, jam::kFixedHeaderSize) != std::int32_t{jam::kFixedHeaderSize} ||
        !jam::decode_fixed_header(fixed, &out->fixed))
        return false;
    out->at = at;
    const std::uint64_t room = header_length_ - at - jam::kFixedHeaderSize;
    // Subfields are clipped at the end of the file while fixed.subfield_len keeps the stored
    // value: with 500 stored and 120 bytes left, 120 are read and the call still succeeds. Callers
    // compare the two to notice the loss.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(out->fixed.subfield_len, room));
    out->subfields.resize(count);
    return count == 0 || platform::read_at(header_, at + jam::kFixedHeaderSize, out->subfields.data(), count) ==
                             static_cast<std::int32_t>(count);
}

bool JamFiles::read_header_bytes(std::uint32_t at, std::uint32_t count, std::vector<std::uint8_t> *out) const {
    out->resize(count);
    return count == 0 || (std::uint64_t{at} + count <= header_length_ &&
                          platform::read_at(header_, at, out->data(), count) == static_cast<std::int32_t>(count));
}

std::optional<std::uint32_t> JamFiles::find_signature(std::uint32_t from) const {
    // Chunks advance by 65536 bytes but are read with 3 more, so a 4-byte signature that starts on
    // a chunk's last byte is still seen whole.
    constexpr std::uint32_t kChunk = 1u << 16;
    std::vector<std::uint8_t> buffer(kChunk + 3);
    for (std::uint64_t at = from; at + 4 <= header_length_; at += kChunk) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk + 3, header_length_ - at));
        // A read error gives the same empty result as a search that found no signature.
        if (platform::read_at(header_, static_cast<std::uint32_t>(at), buffer.data(), count) !=
            static_cast<std::int32_t>(count))
            return std::nullopt;
        const auto end = buffer.begin() + count;
        const auto hit = std::search(buffer.begin(), end, std::begin(jam::kSignature), std::end(jam::kSignature));
        if (hit != end) return static_cast<std::uint32_t>(at + static_cast<std::uint64_t>(hit - buffer.begin()));
    }
    return std::nullopt;
}

bool JamFiles::count_change() {
    // Later changes skip the counter once it is raised. A failed write leaves counted_ false, so
    // that change fails and the next one tries again. The counter is written directly, since going
    // through write() would lead back here.
    if (counted_) return true;
    if (!jam::write_mod_counter(header_, base_.mod_counter + 1)) return false;
    ++base_.mod_counter;
    counted_ = true;
    return true;
}

// An empty write succeeds without raising the counter. Neither this nor cut updates the lengths or
// the index image taken by open, so the accessors go on describing the files as they were then.
bool JamFiles::write(platform::File f, std::uint32_t at, const void *bytes, std::uint32_t count) {
    return count == 0 || (count_change() && std::uint64_t{at} + count <= kLargest &&
                          platform::write_at(f, at, bytes, count) == static_cast<std::int32_t>(count));
}

bool JamFiles::write_u32(platform::File f, std::uint32_t at, std::uint32_t value) {
    std::uint8_t bytes[4];
    coding::put_u32(bytes, value);
    return write(f, at, bytes, sizeof bytes);
}

bool JamFiles::cut(platform::File f, std::uint32_t length) {
    return count_change() && platform::set_file_length(f, length) == 0;
}

bool JamFiles::copy(platform::File f, std::uint32_t from, std::uint32_t to, std::uint32_t count,
                    std::vector<std::uint8_t> *window) {
    // window must not be empty, or n would be 0 and the loop would not end. With a window of 65536
    // bytes, 150000 bytes go as 65536, 65536 and 18928.
    for (std::uint32_t done = 0; done < count;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(window->size(), count - done));
        if (platform::read_at(f, from + done, window->data(), n) != static_cast<std::int32_t>(n) ||
            !write(f, to + done, window->data(), n))
            return false;
        done += n;
    }
    return true;
}

bool JamFiles::write_base_signature() {
    if (header_length_ < jam::kBaseHeaderSize || !write(header_, 0, jam::kSignature, sizeof jam::kSignature))
        return false;
    // Message numbers count up from this field, so with 0 the first slot would be message 0. The
    // copy in base_ follows once the file has been written.
    if (base_.base_msg_num == 0) {
        if (!write_u32(header_, jam::kBaseMsgNumAt, 1)) return false;
        base_.base_msg_num = 1;
    }
    // Set last, so a failed write leaves has_base_header() as it was.
    has_base_ = true;
    return true;
}

bool JamFiles::sync() {
    // What is pointed at goes to the disk before what points at it: texts, then the headers
    // holding their offsets, then the index. The first failure ends the sequence.
    return platform::sync_file(text_) == 0 && platform::sync_file(header_) == 0 && platform::sync_file(index_) == 0;
}

bool open_to_change(const std::string &path, JamFiles *files, ChangeReport *report) {
    // On success files keeps the lock until it is destroyed, so the caller's whole change runs
    // under it.
    const JamFiles::Open status = files->open(path, true);
    if (status == JamFiles::Open::kOk) return true;
    report->outcome = status == JamFiles::Open::kLocked ? Outcome::kRefused : Outcome::kFailed;
    report->lines.push_back(files->open_error(status));
    return false;
}

} // namespace tessaly::maint
