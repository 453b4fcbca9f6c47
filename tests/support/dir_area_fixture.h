// Shared set-up of the directory-area tests: a temporary area directory,
// the library started with counting hooks, and helpers to place message
// files in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/alloc_hooks.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.h"

namespace testing_support {

inline MsgFile plain_message(const std::string &subject = "Hello",
                             const std::string &text = std::string("Some text.\r") + '\0') {
    MsgFile m;
    m.from = "Ada Quill";
    m.to = "All";
    m.subject = subject;
    m.date_text = "05 Mar 91  14:07:30";
    m.written_date = m.arrived_date = dos_date(1991, 3, 5);
    m.written_time = m.arrived_time = dos_time(14, 7, 30);
    m.body = text;
    return m;
}

// zone:net/node.point, for comparing addresses in one expectation.
inline std::string address_text(const NetAddress &a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
}

class DirAreaTest : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }

    // A message file "<number>.msg" (or another name) of the area.
    void put(unsigned number, const MsgFile &msg = plain_message()) {
        write_msg_file(dir.file(std::to_string(number) + ".msg"), msg);
    }
    void put_named(const std::string &name, const MsgFile &msg = plain_message()) {
        write_msg_file(dir.file(name), msg);
    }
    std::string file(unsigned number) const {
        return read_file(dir.file(std::to_string(number) + ".msg"));
    }
    bool exists(unsigned number) const {
        return path_exists(dir.file(std::to_string(number) + ".msg"));
    }

    AreaHandle *open(std::uint16_t type = AREA_DIRECTORY, std::uint16_t mode = AREA_MODE_EXISTING) {
        return open_area(dir.path().c_str(), mode, type);
    }

    TempDir dir;
};

} // namespace testing_support
