// File-name patterns the DOS way.
#include "platform/common/wildcards.h"

#include <cstring>

#include "platform/common/ascii.h"

namespace tessaly::platform {

// Tests for * and ? and matches a name against a pattern in one loop, without recursion or
// allocation.
bool has_wildcards(const char *s) { return std::strpbrk(s, "*?") != nullptr; }

bool wildcard_match(const char *pattern, const char *name) {
    // Greedy match with one backtracking point: the last * seen.
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '?' || ascii::to_upper(*pattern) == ascii::to_upper(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            // Lets the last * take one more character and tries again: for *ab against aab, b
            // fails on the second a, so * takes the first a.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

} // namespace tessaly::platform
