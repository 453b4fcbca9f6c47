#include "prog/tessaly/stored.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/base/records.h"
#include "platform/common/ascii.h"
#include "platform/common/exact_io.h"
#include "platform/platform.h"

namespace toolkit {

namespace {

namespace fs = std::filesystem;

// count bytes at offset (kWholeFile: the file's bytes), read through the
// platform's open: no link is followed and nothing but a plain file is
// opened (a FIFO in a base's place never makes a read wait).
constexpr std::uint64_t kWholeFile = ~std::uint64_t{0};

std::optional<std::string> read_range(const fs::path &path, std::uint64_t offset, std::uint64_t count) {
    namespace platform = tessaly::platform;
    const platform::File f = platform::open_file(path.string().c_str(), platform::kRead);
    if (f == platform::kNoFile) return std::nullopt;
    if (count == kWholeFile) count = static_cast<std::uint64_t>(platform::file_length(f)); // -1: too long below
    std::optional<std::string> bytes;
    if (count <= platform::kLastAddressable) {
        bytes.emplace(count, '\0');
        if (platform::read_exact(f, offset, bytes->data(), static_cast<std::uint32_t>(count)) != 0) bytes.reset();
    }
    platform::close_file(f);
    return bytes;
}

// The message file of the number, whatever the case of its name or the
// zeros in front of its number.
std::optional<fs::path> msg_file(const std::string &dir, std::uint32_t number) {
    std::error_code ec;
    fs::path exact = fs::path(dir) / (std::to_string(number) + ".msg");
    if (fs::is_regular_file(exact, ec)) return exact;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::size_t dot = name.find('.');
        if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) continue;
        std::string ext = name.substr(dot + 1);
        for (char &c : ext) c = tessaly::ascii::to_lower(c);
        if (ext != "msg" || name.find_first_not_of("0123456789") != dot) continue;
        if (std::strtoul(name.substr(0, dot).c_str(), nullptr, 10) == number && it->is_regular_file(ec)) return it->path();
    }
    return std::nullopt;
}

std::optional<tessaly::base::BaseHeader> base_header(const std::string &path) {
    using namespace tessaly::base;
    auto bytes = read_range(path + ".fbd", 0, kBaseHeaderSize);
    if (!bytes) return std::nullopt;
    BaseHeader header;
    decode_base_header(reinterpret_cast<const std::uint8_t *>(bytes->data()), &header);
    return header;
}

std::optional<std::string> raw_base_message(const std::string &path, std::uint32_t number) {
    using namespace tessaly::base;
    if (number == 0) return std::nullopt;
    auto header = base_header(path);
    auto entry_bytes = read_range(path + ".fbi", std::uint64_t{kIndexEntrySize} * (number - 1), kIndexEntrySize);
    if (!header || !entry_bytes) return std::nullopt;
    IndexEntry entry;
    decode_index_entry(reinterpret_cast<const std::uint8_t *>(entry_bytes->data()), &entry);
    if (entry.frame_offset == 0) return std::nullopt;
    auto frame_bytes = read_range(path + ".fbd", entry.frame_offset, kFrameHeaderSize);
    if (!frame_bytes) return std::nullopt;
    FrameHeader frame;
    decode_frame_header(reinterpret_cast<const std::uint8_t *>(frame_bytes->data()), &frame);
    if (frame.frame_id != kFrameId || frame.used_length > frame.frame_capacity) return std::nullopt;
    return read_range(path + ".fbd", std::uint64_t{entry.frame_offset} + header->frame_header_size, frame.used_length);
}

} // namespace

std::optional<std::string> raw_message(const AreaArg &area, std::uint32_t number) {
    if (area.kind == tessaly::Kind::indexed) return raw_base_message(area.path, number);
    auto file = msg_file(area.path.empty() ? "." : area.path, number);
    if (!file) return std::nullopt;
    return read_range(*file, 0, kWholeFile);
}

MessageFiles::~MessageFiles() {
    if (dir_ != nullptr) tessaly::platform::close_directory(dir_);
}

std::optional<std::string> MessageFiles::start(std::uint32_t number, std::uint32_t limit) {
    namespace platform = tessaly::platform;
    if (dir_ == nullptr) dir_ = platform::open_directory(path_.empty() ? "." : path_.c_str());
    if (dir_ == nullptr) return std::nullopt;
    const platform::File f = platform::open_in(dir_, (std::to_string(number) + ".msg").c_str(), platform::kRead);
    if (f == platform::kNoFile) return std::nullopt;
    std::string bytes(limit, '\0');
    const std::int32_t got = platform::read_at(f, 0, bytes.data(), limit);
    platform::close_file(f);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

std::optional<BaseLimits> stored_base_limits(const std::string &path) {
    auto header = base_header(path);
    if (!header) return std::nullopt;
    return BaseLimits{header->message_limit, header->protected_count, header->age_limit_days};
}

} // namespace toolkit
