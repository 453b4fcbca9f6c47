// Messages read whole and written new through an area's operation table.
#pragma once

#include <cstdint>
#include <string>

#include "tessaly/tessaly.h"

namespace testing_support {

struct ReadBack {
    MessageHeader header{};
    std::string control;
    std::string text;
};

// False when open_msg fails (lib_error kept); a read that gives other than
// the text length, or a close that fails, is a test failure.
bool read_back(AreaHandle *area, std::uint32_t number, ReadBack *out);

// A new message with the header, its whole text in one call and the
// control information (a block, without its NUL); 0, or -1 when open,
// write or close failed (lib_error says why).
int write_new_message(AreaHandle *area, const MessageHeader &header, const std::string &text,
                      const std::string &control);

} // namespace testing_support
