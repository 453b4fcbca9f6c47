/*
 * Stores and reads back whole messages through an area's operations table, and forks children to
 * act as a second process on a base. The header that write_message stores comes from make_header,
 * and leave_dead_batch runs write_message inside its child. Children end with _exit, so the test
 * program's exit handlers and buffered output do not run a second time; the parent learns the
 * outcome from the exit status alone.
 */
#include "support/base_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace testing_support {
namespace {

// Zero-fills the field, then copies at most size bytes: a string that fills or exceeds it leaves
// no terminating zero.
void put(char *field, std::size_t size, const std::string &s) {
    std::memset(field, 0, size);
    std::memcpy(field, s.data(), std::min(size, s.size()));
}

} // namespace

MessageHeader make_header(const std::string &from, const std::string &to,
                          const std::string &subject, std::uint32_t attributes) {
    MessageHeader h{};
    h.attributes = attributes;
    put(h.from, sizeof h.from, from);
    put(h.to, sizeof h.to, to);
    put(h.subject, sizeof h.subject, subject);
    return h;
}

// Returns -2 when the message cannot be opened, otherwise write_msg's own result; the result of
// closing is dropped.
int write_message(AreaHandle *area, const NewMessage &m, std::uint32_t number) {
    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, number);
    if (msg == nullptr) return -2;
    const MessageHeader h = make_header(m.from, m.to, m.subject, m.attributes);
    // 0xFFFFFFFF selects the text's real size; any other total is passed on even if it disagrees
    // with the text.
    const std::uint32_t total =
        m.total == 0xFFFFFFFFu ? static_cast<std::uint32_t>(m.text.size()) : m.total;
    const std::uint32_t control_count =
        m.control_count != 0 ? m.control_count : static_cast<std::uint32_t>(m.control.size());
    const int rc = area->operations->write_msg(
        msg, 0, &h, m.text.data(), static_cast<std::uint32_t>(m.text.size()), total,
        control_count, m.control.empty() ? nullptr : m.control.data());
    area->operations->close_msg(msg);
    return rc;
}

ReadBack read_message(AreaHandle *area, std::uint32_t number) {
    ReadBack r;
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, number);
    if (msg == nullptr) return r;
    const std::uint32_t length = area->operations->get_text_length(msg);
    const std::uint32_t control_length = area->operations->get_control_length(msg);
    std::vector<char> text(length + 1u, '\0');
    std::vector<char> control(control_length + 1u, '\0');
    std::uint32_t got = 0;
    bool ok = true;
    // Whole texts in pieces: one call moves at most 65,535 bytes.
    do {
        // A text of 70,000 bytes goes as 65,535 and then 4,465. An empty text still makes one
        // pass, which fetches the header and control information.
        const std::uint32_t piece = std::min<std::uint32_t>(length - got, 0xFFFF);
        const std::uint32_t n = area->operations->read_msg(
            msg, got == 0 ? &r.header : nullptr, got, piece, text.data() + got,
            got == 0 ? control_length : 0, got == 0 ? control.data() : nullptr);
        // Zero bytes for a non-empty piece must end the loop too, or got would never advance.
        if (n == 0xFFFFFFFFu || (piece != 0 && n == 0)) {
            ok = false;
            break;
        }
        got += n;
    } while (got < length);
    area->operations->close_msg(msg);
    r.ok = ok;
    r.text.assign(text.data(), got);
    r.control.assign(control.data(), control_length);
    return r;
}

// False also covers a failed fork or open, not just a lock held elsewhere. A lock the child gains
// ends with it.
bool region_lock_free(const std::string &path) {
    const std::string name = path + ".fbd";
    const pid_t child = fork();
    if (child == 0) {
        // A fresh open: its own file description, its own lock table entry.
        const tessaly::platform::File f =
            tessaly::platform::open_file(name.c_str(), tessaly::platform::kReadWrite);
        const bool granted = f != tessaly::platform::kNoFile &&
                             tessaly::platform::lock_region(f, 0, 1) == 0;
        _exit(granted ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool leave_dead_batch(const std::string &path, const std::vector<NewMessage> &messages) {
    const pid_t child = fork();
    if (child == 0) {
        open_api(nullptr);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        // Locking before the first write puts all the messages in one batch.
        if (area == nullptr || area->operations->lock_area(area) != 0) _exit(2);
        for (const NewMessage &m : messages)
            if (write_message(area, m) != 0) _exit(3);
        _exit(0); // dies holding the lock: the batch never ends
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace testing_support
