#include "prog/tessaly/stored.h"

#include "tessaly/maintenance.h"

namespace toolkit {

namespace {

// The stored bytes of the message, the first limit of them at most; the
// whole length in *length.
std::optional<std::string> stored(const std::string &path, tessaly::Kind kind, std::uint32_t number,
                                  std::uint32_t limit, std::uint32_t *whole = nullptr) {
    const auto type = static_cast<std::uint16_t>(kind);
    std::string bytes(limit, '\0');
    std::int32_t length = maint_stored_message(path.c_str(), type, number, bytes.data(), limit);
    if (length < 0) return std::nullopt;
    if (whole != nullptr) *whole = static_cast<std::uint32_t>(length);
    bytes.resize(static_cast<std::size_t>(length) < bytes.size() ? static_cast<std::size_t>(length) : bytes.size());
    return bytes;
}

} // namespace

std::optional<std::string> raw_message(const AreaArg &area, std::uint32_t number) {
    // A first read for the common length, a second when the message is longer.
    constexpr std::uint32_t kFirst = 0x10000;
    std::uint32_t length = 0;
    auto first = stored(area.path, area.kind, number, kFirst, &length);
    if (!first || length <= kFirst) return first;
    auto whole = stored(area.path, area.kind, number, length);
    if (!whole || whole->size() != length) return std::nullopt;
    return whole;
}

std::optional<std::string> MessageFiles::start(std::uint32_t number, std::uint32_t limit) {
    return stored(path_, tessaly::Kind::directory, number, limit);
}

std::optional<BaseLimits> stored_base_limits(const std::string &path) {
    std::uint32_t message_limit = 0, protected_count = 0, age_limit_days = 0;
    if (maint_stored_base_limits(path.c_str(), &message_limit, &protected_count, &age_limit_days) != 0)
        return std::nullopt;
    return BaseLimits{message_limit, protected_count, static_cast<std::uint16_t>(age_limit_days)};
}

} // namespace toolkit
