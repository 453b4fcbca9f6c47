// Reading and writing whole messages through the operation table (message_io.h).
#include "support/message_io.h"

#include <gtest/gtest.h>

namespace testing_support {

bool read_back(AreaHandle *area, std::uint32_t number, ReadBack *out) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_READ, number);
    if (msg == nullptr) return false;
    const std::uint32_t text_length = ops->get_text_length(msg);
    const std::uint32_t control_length = ops->get_control_length(msg);
    std::string text(text_length, '\0');
    // The extra byte guarantees a NUL for the c_str() below, which cuts the control information at
    // its first NUL.
    std::string control(control_length + 1, '\0');
    // An EXPECT lets the function go on after a mismatch, so the message is still closed.
    EXPECT_EQ(ops->read_msg(msg, &out->header, 0, text_length, text.data(), control_length, control.data()),
              text_length);
    out->text = text;
    out->control = control.c_str();
    EXPECT_EQ(ops->close_msg(msg), 0);
    return true;
}

int write_new_message(AreaHandle *area, const MessageHeader &header, const std::string &text,
                      const std::string &control) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
    if (msg == nullptr) return -1;
    const auto n = static_cast<std::uint32_t>(text.size());
    // The length passed includes the NUL: a control string of 10 characters gives 11, an empty one
    // gives 0 and a null pointer.
    const auto c = static_cast<std::uint32_t>(control.empty() ? 0 : control.size() + 1);
    const int r = ops->write_msg(msg, 0, &header, text.data(), n, n, c, control.empty() ? nullptr : control.c_str());
    // The message is closed even after a failed write; a failed close turns the result into -1.
    return ops->close_msg(msg) == 0 ? r : -1;
}

} // namespace testing_support
