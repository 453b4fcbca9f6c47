// The limits of the library that the toolkit raises, and what it says when
// an area is beyond them.
#pragma once

#include <string>

#include "tessaly/tessaly.hpp"

namespace toolkit {

// Raises, for the rest of the run, the index a locked base may hold as far
// as a data file's offsets go, and the message files of a directory area
// to the highest message number.
void raise_area_limits();

// A directory area with more message files than the library can hold in
// its number list. The library reports that as LIB_NO_MEMORY, which code()
// keeps; the text says what the limit is.
class AreaTooLarge : public tessaly::Error {
public:
    AreaTooLarge(const std::string &path, std::size_t files);
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// tessaly::Area::open, except that a directory area refused for want of
// memory while it holds more message files than the limit throws
// AreaTooLarge.
tessaly::Area open_within_limits(const std::string &path, tessaly::Kind kind,
                                 tessaly::OpenMode mode = tessaly::OpenMode::existing, bool echo = false);

} // namespace toolkit
