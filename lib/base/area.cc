// Placeholder until the indexed base is written: every open fails.
#include "lib/base/base.h"
#include "lib/frame.h"

namespace tessaly::base {
AreaHandle *base_open_area(const char *, std::uint16_t, std::uint16_t) {
    set_error(LIB_NOT_FOUND);
    return nullptr;
}
int16_t base_validate_area(const char *) { return 0; }
void set_base_limits(AreaHandle *, std::uint32_t, std::uint32_t, std::uint32_t) {}
} // namespace tessaly::base
