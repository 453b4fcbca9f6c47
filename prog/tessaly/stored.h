// What the files of an area hold beyond the library's interface, read with
// the library's own record codecs: a message's stored bytes (show --raw)
// and an indexed base's stored limits (trim).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "prog/tessaly/area_arg.h"

namespace toolkit {

// The whole N.msg file of a directory area, or the used part of the frame
// after its frame header in an indexed base (message header, control
// information and text), found through the index; nullopt when the bytes
// cannot be found or read.
std::optional<std::string> raw_message(const AreaArg &area, std::uint32_t number);

// The first bytes of message file N.msg (N.MSG) of a directory area, up to
// limit: opened within the area's directory, never through a link nor as
// anything but a plain file; nullopt when there is none such.
std::optional<std::string> message_file_start(const std::string &dir, std::uint32_t number, std::uint32_t limit);

struct BaseLimits {
    std::uint32_t message_limit;   // 0: none
    std::uint32_t protected_count; // messages at the start never trimmed
    std::uint16_t age_limit_days;  // 0: none
};
// The limits in the header of the base at path (without $).
std::optional<BaseLimits> stored_base_limits(const std::string &path);

} // namespace toolkit
