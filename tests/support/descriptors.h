// The number of files this process holds open, for tests that check an
// operation gives back every file it opened.
#pragma once

namespace testing_support {

// Entries of /proc/self/fd; 0 where the system has no such directory.
int open_descriptors();

} // namespace testing_support
