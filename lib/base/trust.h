// Whether the files open as an indexed base may be changed: both have one
// name only (a hard link would carry every write into the file of that
// other name too) and the data file starts with a header a base can have.
// The library asks before its first change of an open base (a lock, a
// write, a kill, the rollback of a journal); the toolkit's maintenance asks
// before it changes or rolls back anything.
#pragma once

#include <cstdint>

#include "lib/base/records.h"
#include "platform/platform.h"

namespace tessaly::base {

enum class Distrust {
    kNone,        // the files may be changed
    kOtherNames,  // a file of the base has another name (a hard link)
    kNotABase,    // the data file does not start with a base header
    kUnreadable,  // the files could not be asked
};

// A base's header is plausible when the record and frame header sizes are
// the format's and its frames start after the header. Nothing else is
// asked: a base damaged anywhere else is still a base, to be changed (and
// repaired) as one.
// data_length: the file's length, or at least as many of its first bytes
// as image holds.
bool plausible_base_header(const std::uint8_t image[kBaseHeaderSize], std::int64_t data_length);

enum class HeaderCheck { kAsk, kSkip };

// Asks both files (index may be kNoFile: not asked); the header, unless
// skipped, is read from the data file itself.
Distrust distrust_of(platform::File data, platform::File index, HeaderCheck header = HeaderCheck::kAsk);

} // namespace tessaly::base
