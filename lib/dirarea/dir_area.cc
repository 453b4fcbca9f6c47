// Placeholder until the directory area is written: every open fails.
#include "lib/dirarea/dirarea.h"
#include "lib/frame.h"

namespace tessaly::dirarea {
AreaHandle *dir_open_area(const char *, std::uint16_t, std::uint16_t) {
    set_error(LIB_NOT_FOUND);
    return nullptr;
}
int16_t dir_validate_area(const char *) { return 0; }
} // namespace tessaly::dirarea
