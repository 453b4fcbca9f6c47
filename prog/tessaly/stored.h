// What the files of an area hold beyond the message interface, as the
// library's stored-form calls (tessaly/maintenance.h) read them: a
// message's stored bytes (show --raw) and an indexed base's stored limits
// (trim).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "prog/tessaly/area_arg.h"

namespace toolkit {

// The whole N.msg file of a directory area, or the used part of the frame
// after its frame header in an indexed base (message header, control
// information and text), found through the index; nullopt when the bytes
// cannot be found or read.
std::optional<std::string> raw_message(const AreaArg &area, std::uint32_t number);

// The message files of a directory area as stored, never read through a
// link nor as anything but a plain file.
class MessageFiles {
public:
    explicit MessageFiles(std::string dir) : path_(std::move(dir)) {}
    // The first bytes of N.msg (N.MSG, 00N.msg), up to limit; nullopt when
    // there is no such plain file or it cannot be read.
    std::optional<std::string> start(std::uint32_t number, std::uint32_t limit);

private:
    std::string path_;
};

struct BaseLimits {
    std::uint32_t message_limit;   // 0: none
    std::uint32_t protected_count; // messages at the start never trimmed
    std::uint16_t age_limit_days;  // 0: none
};
// The limits in the header of the base at path (without $).
std::optional<BaseLimits> stored_base_limits(const std::string &path);

} // namespace toolkit
