// The repair of a JAM base, under its lock byte, from what its files still
// hold: each header the index names or a walk of the header file finds
// carries its own message number, so the index is rebuilt from them (for a
// number the index names a sound header of, that one; else the last header
// of that number not marked deleted; else a hole). A subfield length a
// signed-byte reader wrote back is put back where the original makes the
// subfields whole; subfields or a text reaching past their file are cut to
// what is there; the active count is counted again. Only the headers' two
// length words, the index and the base header's counts are written: no
// message moves. A healthy base is left untouched.
#pragma once

#include <string>

#include "lib/maintenance/maintenance.h"

namespace tessaly::maint {

// force: a header file of at least a base header's size that does not start
// with one gets the signature (its other fields kept).
[[nodiscard]] ChangeReport repair_jam_area(const std::string &path, bool force, const Progress &progress);

} // namespace tessaly::maint
