/*
 * Counts raw directory entries, including the dot entries and the listing's own descriptor, so
 * compare two calls.
 */
#include "support/descriptors.h"

#include <dirent.h>

namespace testing_support {

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

} // namespace testing_support
