// The library's run-time state as seen from inside the library: the setup
// copy, the memory hooks, lib_error and the handle checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessaly/tessaly.h"

namespace tessaly {

// The library's copy of the last LibrarySetup given to open_api.
const LibrarySetup &setup();

// Takes the caller's setup (null: the defaults) as open_api describes.
void start_runtime(const LibrarySetup *caller);

// The memory hooks. Sizes are 16-bit: a request above 65,535 bytes is
// refused (null) instead of being cut to its low bits.
[[nodiscard]] void *near_alloc(std::size_t size);
void near_free(void *block);
[[nodiscard]] void *near_realloc(void *block, std::size_t size);
[[nodiscard]] void *far_alloc(std::size_t size);
void far_free(void *block);
[[nodiscard]] void *far_realloc(void *block, std::size_t size);

// near_alloc followed by zero fill.
[[nodiscard]] void *near_alloc_zeroed(std::size_t size);

// The library's internal convention: a function that can fail returns 0, or
// -1 after set_error, and is [[nodiscard]]; one that returns a number, uid or
// length gives kAllOnes on failure (also "leave unchanged" for
// set_base_limits, and the marker of a value not known yet); one that
// returns a handle or block gives null; a question returns bool. Public
// entry points keep the results their documentation gives.
inline constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

inline void set_error(std::uint16_t code) { lib_error = code; }

// 0 when the handle is valid; otherwise lib_error = LIB_BAD_HANDLE and -1.
[[nodiscard]] int check_area_handle(const AreaHandle *area);
[[nodiscard]] int check_msg_handle(const MessageHandle *msg);

} // namespace tessaly
