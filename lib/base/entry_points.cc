// The public entry points that only the indexed base serves.
#include "lib/base/base.h"

extern "C" {

TESSALY_API void set_base_limits(AreaHandle *area, uint32_t message_limit,
                                 uint32_t protected_count, uint32_t age_limit_days) {
    tessaly::base::set_base_limits(area, message_limit, protected_count, age_limit_days);
}

TESSALY_API int16_t set_base_durability(AreaHandle *area, int16_t on) {
    return tessaly::base::set_base_durability(area, on != 0);
}

} // extern "C"
