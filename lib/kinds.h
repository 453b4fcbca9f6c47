// The table of storage kinds: how open_area and validate_area find the store
// that serves an area type. Each store supplies one row; lib/kinds.cc lists
// them.
#pragma once

#include <cstdint>

#include "tessaly/tessaly.h"

namespace tessaly {

// The area types each store serves, asked in this order: every type with
// bit value 2 is an indexed base; a type with bit value 4 and neither 1 nor
// 2 a JAM base; every other type a directory area.
inline bool is_indexed_type(std::uint16_t type) { return (type & AREA_INDEXED) != 0; }
inline bool is_jam_type(std::uint16_t type) {
    return (type & (AREA_DIRECTORY | AREA_INDEXED | AREA_JAM)) == AREA_JAM;
}

struct StorageKind {
    // True when areas of this type are this kind's.
    bool (*serves)(std::uint16_t type);
    AreaHandle *(*open_area)(const char *name, std::uint16_t mode, std::uint16_t type);
    std::int16_t (*validate_area)(const char *name);
};

// The first kind in the table that serves type; the last row serves every
// type, so there is always one.
const StorageKind &kind_for(std::uint16_t type);

} // namespace tessaly
