// File helpers of the storage types: existence tests, directory listings in
// the FileFind record, trailing separators, and the number sort. Everything
// below them is the platform layer.
#include "lib/files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/common/ascii.h"

namespace tessaly {
namespace {

// Selects directories (and read-only and hidden ones) besides plain files.
constexpr std::uint16_t kDirectoryMask =
    platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrDirectory;

void fill_from_entry(FileFind *find, const platform::FindEntry &entry) {
    find->attributes = entry.attributes;
    find->created = DateStamp{entry.date, entry.time};
    find->accessed = find->created; // the file system keeps one date and time
    find->written = find->created;
    find->size = entry.size;
    std::memset(find->name, 0, sizeof find->name);
    std::memcpy(find->name, entry.name, sizeof find->name - 1);
    for (char &c : find->name) c = ascii::to_upper(c);
}

} // namespace

FileFind *find_first(const char *pattern, std::uint16_t attr_mask) {
    auto *find = static_cast<FileFind *>(std::malloc(sizeof(FileFind)));
    if (find == nullptr) return nullptr;
    platform::FindEntry entry{};
    find->state = platform::find_first(pattern, attr_mask, &entry);
    if (find->state == nullptr) {
        std::free(find);
        return nullptr;
    }
    fill_from_entry(find, entry);
    return find;
}

int find_next(FileFind *find) {
    if (find == nullptr) return -1;
    platform::FindEntry entry{};
    const int result = platform::find_next(find->state, &entry);
    if (result != 0) return result;
    fill_from_entry(find, entry);
    return 0;
}

void find_close(FileFind *find) {
    if (find == nullptr) return;
    platform::find_close(find->state);
    std::free(find);
}

bool file_exists(const char *path) {
    // Mask 0: plain files only, no directories, hidden or system entries.
    FileFind *find = find_first(path, 0);
    if (find == nullptr) return false;
    find_close(find);
    return true;
}

bool dir_exists(const char *path) {
    if (path == nullptr) return false;
    const std::size_t length = std::strlen(path);
    auto *copy = static_cast<char *>(std::malloc(length + 2)); // a separator and the NUL
    if (copy == nullptr) return false;
    std::memcpy(copy, path, length + 1);

    add_trailing_char(copy, platform::kPathSeparator);
    bool result = false;
    if (platform::is_root_path(copy)) {
        result = true; // a root exists without asking the system
    } else {
        strip_trailing_char(copy, platform::kPathSeparator);
        if (FileFind *find = find_first(copy, kDirectoryMask)) {
            result = (find->attributes & platform::kAttrDirectory) != 0;
            find_close(find);
        }
    }
    std::free(copy);
    return result;
}

char *add_trailing_char(char *s, char ch) {
    if (s == nullptr || *s == '\0') return s;
    const std::size_t length = std::strlen(s);
    if (s[length - 1] != ch) {
        s[length] = ch;
        s[length + 1] = '\0';
    }
    return s;
}

void flush_file(platform::File f) { platform::flush_file(f); }

void sort_numbers(std::uint16_t *numbers, std::uint16_t count) {
    if (numbers == nullptr || count < 2) return;
    std::sort(numbers, numbers + count);
}

} // namespace tessaly
