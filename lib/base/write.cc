// Placeholder until writing is built: every write fails.
#include "lib/base/base_internal.h"
#include "lib/frame.h"

namespace tessaly::base {

int16_t write_msg(MessageHandle *msg, std::uint16_t, const MessageHeader *, const char *,
                  std::uint32_t, std::uint32_t, std::uint32_t, const char *) {
    if (check_msg_handle(msg) != 0) return -1;
    set_error(LIB_WRITE_FAILED);
    return -1;
}

} // namespace tessaly::base
