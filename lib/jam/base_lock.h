// The JAM base's side of sharing, for the store and for maintenance
// (lib/maintenance/jam_files.*): the lock byte every JAM program takes,
// the files' one-name test before a change, and the modification counter a
// change raises before it writes anything else.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/platform.h"

namespace tessaly::jam {

// The lock byte (byte 0 of .jhr), as crashmail takes it: 0, or -1 when
// another process holds it.
[[nodiscard]] int lock_base_file(platform::File header);
void unlock_base_file(platform::File header);

// True when no file has a second name (a hard link), so that a change
// reaches these files only.
[[nodiscard]] bool files_of_one_name(std::initializer_list<platform::File> files);

// Writes value as the base header's modification counter; true when written.
[[nodiscard]] bool write_mod_counter(platform::File header, std::uint32_t value);

} // namespace tessaly::jam
