// The size the library's directory listing reports for a path.
#pragma once

#include <cstdint>

namespace testing_support {

// The size of the first plain file that find_first lists for path; all ones
// when none matches.
std::uint32_t file_size(const char *path);

} // namespace testing_support
