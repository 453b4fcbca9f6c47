// The check of a directory area: the *.msg files as the library's listing
// would take them.
#pragma once

#include <cstddef>
#include <string>

#include "lib/maintenance/finding.h"

namespace tessaly::maint {

// Damage: message files shorter than a message header, symbolic links,
// two files for one number (names that differ in case or in leading
// zeros), a high-water mark in 1.msg beyond the highest message. Warnings:
// *.msg names that are not message numbers, and a 1.msg that holds an
// ordinary message where tossers keep their high-water mark. Also damage:
// a directory that cannot be listed (reported without a number), and more
// message files than the library can open an area with (65,535, or, a
// warning, more than the 32,512 a program keeping the library's default
// opens).
Findings check_dir_area(const std::string &directory);

// The message files the library's listing takes into the area's number
// list: plain files named N.msg in any case (N from 1 to 65535, leading
// zeros or not) no shorter than a message header. 0 when the directory
// cannot be listed.
std::size_t count_message_files(const std::string &directory);

} // namespace tessaly::maint
