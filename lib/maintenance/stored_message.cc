// A message's bytes as its area stores them, read through the platform's
// opens (no link followed, nothing but a plain file opened, so a FIFO in a
// file's place never makes a read wait) and the stores' own record codecs.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/base/records.h"
#include "lib/base/trust.h"
#include "lib/dirarea/dir_internal.h"
#include "lib/maintenance/maintenance.h"
#include "platform/common/exact_io.h"
#include "platform/platform.h"
#include "tessaly/ascii.hpp"

namespace tessaly::maint {
namespace {

// count bytes at offset of the plain file path; false when they cannot all
// be read.
[[nodiscard]] bool read_range(const std::string &path, std::uint64_t offset, std::uint32_t count, std::uint8_t *out) {
    if (!platform::addressable_range(offset, count)) return false;
    const platform::File f = platform::open_file(path.c_str(), platform::kRead);
    if (f == platform::kNoFile) return false;
    const std::int32_t got = platform::read_at(f, static_cast<std::uint32_t>(offset), out, count);
    platform::close_file(f);
    return got >= 0 && static_cast<std::uint32_t>(got) == count;
}

// The first size bytes of the open file f, and its length.
std::int32_t read_start(platform::File f, std::uint8_t *out, std::uint32_t size) {
    const std::int64_t length = platform::file_length(f);
    if (length < 0 || length > 0x7FFFFFFF) return -1;
    const auto count = static_cast<std::uint32_t>(length < size ? length : size);
    if (count != 0 && platform::read_at(f, 0, out, count) != static_cast<std::int32_t>(count)) return -1;
    return static_cast<std::int32_t>(length);
}

// Another spelling of N.msg in the directory: leading zeros (the case of a
// name does not matter to open_in).
std::string other_spelling(const std::string &dir, std::uint32_t number) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::size_t dot = name.find('.');
        if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) continue;
        if (!ascii::equal_ignoring_case(std::string_view(name).substr(dot + 1), "msg") ||
            name.find_first_not_of("0123456789") != dot)
            continue;
        if (std::strtoul(name.substr(0, dot).c_str(), nullptr, 10) == number) return name;
    }
    return "";
}

} // namespace

std::int32_t dir_stored_message(const std::string &path, std::uint32_t number, std::uint8_t *out, std::uint32_t size) {
    const std::string dir = path.empty() ? "." : path;
    platform::Directory *d = platform::open_directory(dir.c_str());
    if (d == nullptr || number == 0) {
        if (d != nullptr) platform::close_directory(d);
        return -1;
    }
    platform::File f = platform::open_in(d, (std::to_string(number) + ".msg").c_str(), platform::kRead);
    if (f == platform::kNoFile) {
        const std::string name = other_spelling(dir, number);
        if (!name.empty()) f = platform::open_in(d, name.c_str(), platform::kRead);
    }
    platform::close_directory(d);
    if (f == platform::kNoFile) return -1;
    const std::int32_t length = read_start(f, out, size);
    platform::close_file(f);
    return length;
}

int base_data_file_plausible(const std::string &path) {
    const platform::File f = platform::open_file((path + ".fbd").c_str(), platform::kRead);
    if (f == platform::kNoFile) return -1;
    std::uint8_t image[base::kBaseHeaderSize] = {};
    const std::int32_t length = read_start(f, image, sizeof image);
    platform::close_file(f);
    if (length < 0) return -1;
    // An empty data file is a base no program has written yet, as the
    // library takes it.
    return length == 0 || base::plausible_base_header(image, length) ? 1 : 0;
}

bool base_stored_header(const std::string &path, base::BaseHeader *header) {
    std::uint8_t bytes[base::kBaseHeaderSize];
    if (!read_range(path + ".fbd", 0, sizeof bytes, bytes)) return false;
    base::decode_base_header(bytes, header);
    return true;
}

std::int32_t base_stored_message(const std::string &path, std::uint32_t number, std::uint8_t *out,
                                 std::uint32_t size) {
    using namespace base;
    BaseHeader header;
    std::uint8_t entry_bytes[kIndexEntrySize], frame_bytes[kFrameHeaderSize];
    if (number == 0 || !base_stored_header(path, &header) ||
        !read_range(path + ".fbi", std::uint64_t{kIndexEntrySize} * (number - 1), kIndexEntrySize, entry_bytes))
        return -1;
    IndexEntry entry;
    decode_index_entry(entry_bytes, &entry);
    if (entry.frame_offset == 0 || !read_range(path + ".fbd", entry.frame_offset, kFrameHeaderSize, frame_bytes))
        return -1;
    FrameHeader frame;
    decode_frame_header(frame_bytes, &frame);
    if (frame.frame_id != kFrameId || frame.used_length > frame.frame_capacity || frame.used_length > 0x7FFFFFFFu)
        return -1;
    const std::uint32_t count = frame.used_length < size ? frame.used_length : size;
    if (count != 0 && !read_range(path + ".fbd", std::uint64_t{entry.frame_offset} + header.frame_header_size, count, out))
        return -1;
    return static_cast<std::int32_t>(frame.used_length);
}

} // namespace tessaly::maint
