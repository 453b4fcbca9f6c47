/*
 * Tries the pattern from each character of the text in turn, stepping over two-byte characters
 * whole; these never match.
 */
#include "support/reference_search.h"

#include <cstddef>
#include <cstring>

#include "tessaly/text.h"

namespace testing_support {

const char *reference_search(const char *text, const char *pattern) {
    if (text == nullptr || *text == '\0' || pattern == nullptr) return nullptr;
    auto size = [](const char *p) { return is_two_byte_char(p) ? std::size_t{2} : std::size_t{1}; };
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    const std::size_t m = std::strlen(pattern);
    std::size_t j = 0;
    const char *p = text;
    while (*p != '\0') {
        const std::size_t c = size(p);
        if (c == 1 && size(pattern + j) == 1 && fold(*p) == fold(pattern[j])) {
            ++j;
            ++p;
            if (j == m) return p - j;
        } else if (j > 0) {
            // The j matched characters were one byte each, so this lands on a character start:
            // "aab" in "aaab" fails at 2 and restarts at 1.
            p = p - j + 1;
            j = 0;
        } else {
            p += c;
            // An empty pattern yields the position after the first character.
            if (m == 0) return p;
        }
    }
    return nullptr;
}

} // namespace testing_support
