#include "lib/set_aside.h"

#include <new>

#include "lib/runtime.h"
#include "platform/platform.h"

namespace tessaly {

std::string set_aside_name(const std::string &path, const char *reason, unsigned n) {
    // Appended piece by piece: GCC 12's -Wrestrict misreads the chain of
    // operator+ calls in a Release build.
    std::string name(path);
    name.append(".").append(reason);
    if (n != 0) name.append(".").append(std::to_string(n));
    return name;
}

int set_aside(const std::string &path, const char *reason, std::string *moved_to) {
    try {
        // Enough tries for any number a sysop lets pile up; past them the
        // file stays where it is.
        for (unsigned n = 0; n < 10000; ++n) {
            const std::string name = set_aside_name(path, reason, n);
            const int moved = platform::rename_no_replace(path.c_str(), name.c_str());
            if (moved == 0) {
                *moved_to = name;
                return 0;
            }
            if (moved < 0) break;
        }
    } catch (const std::bad_alloc &) {
        set_error(LIB_NO_MEMORY);
        return -1;
    }
    set_error(LIB_FILE_ERROR);
    return -1;
}

} // namespace tessaly
