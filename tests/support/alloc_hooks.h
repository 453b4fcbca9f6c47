// Memory hooks for tests: count every block the library holds and make the
// k-th allocation fail, through the library's own LibrarySetup seam.
#pragma once

#include <cstdint>

#include "tessaly/tessaly.h"

namespace testing_support {

struct AllocStats {
    long allocations = 0; // successful calls of an allocating hook
    long outstanding = 0; // blocks handed out and not yet freed
};

// Starts the library (open_api, version 1, default zone 1 unless given)
// with counting hooks for all six slots. fail_at k > 0 makes the k-th
// allocating call (near or far, alloc or realloc) fail; 0 never fails.
void start_counting_library(long fail_at = 0, std::uint16_t default_zone = 1);
// Starts the library with its default hooks.
void start_default_library(std::uint16_t default_zone = 1);
const AllocStats &alloc_stats();
// Allocating calls seen so far, failed ones included.
long alloc_calls();

} // namespace testing_support
