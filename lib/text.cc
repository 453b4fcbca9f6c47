// String helpers shared by the library and its callers: a case-blind search
// that keeps Big5 two-byte characters whole, word lookup and trailing-char strip.
#include "tessaly/text.h"

#include <cstring>

namespace {

bool is_lead_byte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

bool is_trail_byte(unsigned char b) {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
}

// Only A-Z fold; bytes from 0x80 up are other code pages' letters and stay.
unsigned char fold(unsigned char b) {
    return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

std::size_t char_size(const char *p) { return is_two_byte_char(p) ? 2 : 1; }

bool is_delimiter(char c, const char *delimiters) {
    return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

} // namespace

extern "C" {

TESSALY_API int is_two_byte_char(const char *p) {
    if (p == nullptr) return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    // The trail byte is read only after a lead byte, so never past a terminator.
    return is_lead_byte(b[0]) && is_trail_byte(b[1]) ? 1 : 0;
}

TESSALY_API const char *text_search(const char *text, const char *pattern) {
    if (text == nullptr || *text == '\0' || pattern == nullptr) return nullptr;
    const std::size_t m = std::strlen(pattern);
    std::size_t j = 0; // pattern bytes matched so far
    const char *p = text;
    while (*p != '\0') {
        const std::size_t c = char_size(p);
        const std::size_t d = char_size(pattern + j);
        const bool equal = c == 1 && d == 1 &&
                           fold(static_cast<unsigned char>(*p)) ==
                               fold(static_cast<unsigned char>(pattern[j]));
        if (equal) {
            j += c;
            p += c;
            if (j == m) return p - j;
        } else if (j > 0) {
            // A partial match holds single-byte characters only, so one byte
            // after its start is always a character boundary.
            p = p - j + 1;
            j = 0;
        } else {
            p += c;
            // An empty pattern never compares equal to a text byte: it is
            // reported after the first character.
            if (m == 0) return p;
        }
    }
    return nullptr;
}

TESSALY_API const char *nth_word(const char *s, const char *delimiters, uint16_t n) {
    if (s == nullptr || *s == '\0' || delimiters == nullptr) return nullptr;
    while (is_delimiter(*s, delimiters)) ++s;
    if (*s == '\0' || n < 1) return nullptr;
    const char *word = s;
    for (uint16_t count = 1; count < n; ++count) {
        // Past this word, then past the run of delimiters that ends it.
        while (*word != '\0' && !is_delimiter(*word, delimiters)) ++word;
        while (is_delimiter(*word, delimiters)) ++word;
        if (*word == '\0') return nullptr; // trailing delimiters begin no word
    }
    return word;
}

TESSALY_API char *strip_trailing_char(char *s, char ch) {
    if (s == nullptr || *s == '\0') return s;
    const std::size_t len = std::strlen(s);
    if (s[len - 1] == ch) s[len - 1] = '\0';
    return s;
}

} // extern "C"
