// The check of a directory area: the *.msg files as the library's listing
// would take them.
#pragma once

#include <string>

#include "prog/tessaly/maint/finding.h"

namespace tessaly::maint {

// Damage: message files shorter than a message header, symbolic links,
// two files for one number (names that differ in case or in leading
// zeros), a high-water mark in 1.msg beyond the highest message. Warnings:
// *.msg names that are not message numbers, and a 1.msg that holds an
// ordinary message where tossers keep their high-water mark. Also damage:
// a directory that cannot be listed (reported without a number).
Findings check_dir_area(const std::string &directory);

} // namespace tessaly::maint
