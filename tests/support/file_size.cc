/*
 * Takes the size from the first match of a directory search, which it closes before returning.
 */
#include "support/file_size.h"

#include "lib/files.h"

namespace testing_support {

std::uint32_t file_size(const char *path) {
    tessaly::FileFind *find = tessaly::find_first(path, 0);
    if (find == nullptr) return 0xFFFFFFFFu;
    const std::uint32_t size = find->size;
    tessaly::find_close(find);
    return size;
}

} // namespace testing_support
