/*
 * Thin wrappers over the platform layer's file calls; they keep no state, and the caller supplies
 * files already open.
 */
#include "lib/jam/base_lock.h"

#include "lib/coding.h"
#include "lib/jam/records.h"

namespace tessaly::jam {

int lock_base_file(platform::File header) { return platform::lock_region(header, 0, 1); }

void unlock_base_file(platform::File header) { (void)platform::unlock_region(header, 0, 1); }

bool files_of_one_name(std::initializer_list<platform::File> files) {
    for (platform::File f : files)
        if (platform::link_count(f) != 1) return false;
    return true;
}

bool write_mod_counter(platform::File header, std::uint32_t value) {
    std::uint8_t bytes[4];
    coding::put_u32(bytes, value);
    // Anything but a count of 4 is false, so a partial write is reported too.
    return platform::write_at(header, kModCounterAt, bytes, sizeof bytes) == std::int32_t{sizeof bytes};
}

} // namespace tessaly::jam
