/*
 * Supplies the library with malloc-based hooks that count blocks and can make one chosen call
 * fail. Near and far hooks share the same functions and counters, which start_counting_library
 * resets before it opens the library.
 */
#include "support/alloc_hooks.h"

#include <cstdlib>

namespace testing_support {
namespace {

AllocStats stats;
long calls = 0;
long fail_at_call = 0;

// Failed calls count too, and the match is exact: with fail_at_call 3, only the third call fails.
bool should_fail() {
    ++calls;
    return fail_at_call > 0 && calls == fail_at_call;
}

void *counting_alloc(std::uint16_t size) {
    if (should_fail()) return nullptr;
    // Asking for at least one byte keeps null as a sign of failure alone.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        ++stats.allocations;
        ++stats.outstanding;
    }
    return p;
}

void counting_free(void *p) {
    if (p == nullptr) return;
    --stats.outstanding;
    std::free(p);
}

void *counting_realloc(void *p, std::uint16_t size) {
    if (should_fail()) return nullptr;
    void *q = std::realloc(p, size == 0 ? 1 : size);
    if (q != nullptr) {
        ++stats.allocations;
        // Resizing an existing block leaves the number held unchanged.
        if (p == nullptr) ++stats.outstanding;
    }
    return q;
}

} // namespace

void start_counting_library(long fail_at, std::uint16_t default_zone) {
    stats = AllocStats{};
    calls = 0;
    fail_at_call = fail_at;
    LibrarySetup s{};
    s.version = 1;
    s.default_zone = default_zone;
    s.near_alloc = counting_alloc;
    s.near_free = counting_free;
    s.near_realloc = counting_realloc;
    s.far_alloc = counting_alloc;
    s.far_free = counting_free;
    s.far_realloc = counting_realloc;
    open_api(&s);
}

void start_default_library(std::uint16_t default_zone) {
    LibrarySetup s{};
    s.version = 1;
    s.default_zone = default_zone;
    open_api(&s);
}

const AllocStats &alloc_stats() { return stats; }
long alloc_calls() { return calls; }

} // namespace testing_support
