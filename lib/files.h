// File helpers of the storage types, above the platform layer.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "tessaly/tessaly.h"

namespace tessaly {

// One directory listing in progress (standard allocator, not the hooks).
struct FileFind {
    std::uint16_t attributes;
    DateStamp created;
    DateStamp accessed;
    DateStamp written;
    std::uint32_t size;
    char name[13];
    platform::FindState *state;
};

// Questions: whether path names a plain file (a pattern: whether one
// matches), or a directory.
[[nodiscard]] bool file_exists(const char *path);
[[nodiscard]] bool dir_exists(const char *path);
// Appends ch unless s is empty or already ends with it. The caller provides
// room for one more character.
char *add_trailing_char(char *s, char ch);
[[nodiscard]] FileFind *find_first(const char *pattern, std::uint16_t attr_mask);
[[nodiscard]] int find_next(FileFind *find); // 0 with the record filled, -1 when no entry is left
void find_close(FileFind *find);
void flush_file(platform::File f);
void sort_numbers(std::uint16_t *numbers, std::uint16_t count);

} // namespace tessaly
