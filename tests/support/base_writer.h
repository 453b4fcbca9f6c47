// Helpers for tests that write indexed-base messages through the library:
// building headers, writing a message in one call, reading one back, and
// asking a child process whether the region lock of a base is free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessaly/tessaly.h"

namespace testing_support {

struct NewMessage {
    std::string from = "Writer";
    std::string to = "Reader";
    std::string subject = "Subject";
    std::uint32_t attributes = 0;
    std::string control;            // passed with control_count below (0: its size)
    std::uint32_t control_count = 0;
    std::string text = "Text.\r";
    std::uint32_t total = 0xFFFFFFFFu; // all ones: the text's size
};

MessageHeader make_header(const std::string &from, const std::string &to,
                          const std::string &subject, std::uint32_t attributes = 0);

// Opens message number (0: a new one) with MODE_CREATE, writes it in one
// call and closes it. Returns write_msg's result (-2 when the open failed).
int write_message(AreaHandle *area, const NewMessage &m, std::uint32_t number = 0);

struct ReadBack {
    bool ok = false;
    MessageHeader header{};
    std::string control; // control_length bytes as stored
    std::string text;
};
// Opens message number with MODE_READ and reads header, control and text.
ReadBack read_message(AreaHandle *area, std::uint32_t number);

// True when a separate process can take the region lock of the base at
// path (the first byte of path.fbd) right now.
bool region_lock_free(const std::string &path);

// A child process opens the base at path, locks it, writes the messages
// and dies without ending the batch, leaving its journal behind. True when
// it got that far.
bool leave_dead_batch(const std::string &path, const std::vector<NewMessage> &messages);

} // namespace testing_support
