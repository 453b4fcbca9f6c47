// The storage kinds, asked in order. A new kind: one folder beside
// lib/dirarea/ and lib/base/, and one row here.
#include "lib/kinds.h"

#include <iterator>

#include "lib/base/base.h"
#include "lib/dirarea/dirarea.h"
#include "lib/jam/jam.h"

namespace tessaly {
namespace {

bool indexed(std::uint16_t type) { return is_indexed_type(type); }
bool jam(std::uint16_t type) { return is_jam_type(type); }
bool any_type(std::uint16_t) { return true; }

const StorageKind kKinds[] = {
    {.serves = indexed, .open_area = base::base_open_area, .validate_area = base::base_validate_area},
    {.serves = jam, .open_area = jam::jam_open_area, .validate_area = jam::jam_validate_area},
    {.serves = any_type, .open_area = dirarea::dir_open_area, .validate_area = dirarea::dir_validate_area},
};

} // namespace

const StorageKind &kind_for(std::uint16_t type) {
    for (const StorageKind &kind : kKinds) {
        if (kind.serves(type)) return kind;
    }
    return kKinds[std::size(kKinds) - 1];
}

} // namespace tessaly
