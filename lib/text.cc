// String helpers shared by the library and its callers: a case-blind search
// that keeps Big5 two-byte characters whole, word lookup and trailing-char strip.
#include "tessaly/text.h"

#include <cstdint>
#include <cstring>

#include "platform/common/ascii.h"

namespace {

namespace ascii = tessaly::ascii;

bool is_lead_byte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

bool is_trail_byte(unsigned char b) {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
}

// Only A-Z fold; bytes from 0x80 up are other code pages' letters and stay.
unsigned char fold(unsigned char b) { return ascii::to_lower(b); }

std::size_t char_size(const char *p) { return is_two_byte_char(p) ? 2 : 1; }

bool is_delimiter(char c, const char *delimiters) {
    return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

// True when no byte of the n bytes at t has its top bit set: then the text
// holds no two-byte character and every position is a character boundary.
bool all_ascii(const unsigned char *t, std::size_t n) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, t + i, 8);
        high |= word;
    }
    for (; i < n; ++i) high |= t[i];
    return (high & 0x8080808080808080u) == 0;
}

// The search in a text without two-byte characters: a plain substring
// search that folds A-Z, candidates found with memchr for both cases of the
// pattern's first byte.
const char *search_ascii(const unsigned char *t, std::size_t n, const unsigned char *pat, std::size_t m) {
    const unsigned char first = fold(pat[0]);
    const unsigned char other = ascii::to_upper(first);
    if (m > n) return nullptr;
    const unsigned char *last = t + (n - m); // the last place a match can start
    auto find = [last](const unsigned char *from, unsigned char b) {
        return from > last ? nullptr
                           : static_cast<const unsigned char *>(std::memchr(from, b, static_cast<std::size_t>(last - from) + 1));
    };
    const unsigned char *a = find(t, first);
    const unsigned char *b = other != first ? find(t, other) : nullptr;
    while (a != nullptr || b != nullptr) {
        const unsigned char *c = (a == nullptr || (b != nullptr && b < a)) ? b : a;
        std::size_t i = 1;
        while (i < m && fold(c[i]) == fold(pat[i])) ++i;
        if (i == m) return reinterpret_cast<const char *>(c);
        if (c == a) a = find(c + 1, first);
        if (c == b) b = find(c + 1, other);
    }
    return nullptr;
}

} // namespace

extern "C" {

TESSALY_API int is_two_byte_char(const char *p) {
    if (p == nullptr) return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    // The trail byte is read only after a lead byte, so never past a terminator.
    return is_lead_byte(b[0]) && is_trail_byte(b[1]) ? 1 : 0;
}

// Matches start only at character boundaries and hold single-byte
// characters only, both in the text and in the pattern; after a failed
// partial match the search goes on one byte after its start, which is a
// boundary. This is the purge's inner loop.
TESSALY_API const char *text_search(const char *text, const char *pattern) {
    if (text == nullptr || *text == '\0' || pattern == nullptr) return nullptr;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    const auto *pat = reinterpret_cast<const unsigned char *>(pattern);
    const std::size_t m = std::strlen(pattern);
    // An empty pattern never compares equal to a text byte: it is reported
    // after the first character.
    if (m == 0) return text + char_size(text);
    // A two-byte character never compares equal, so such a pattern never matches.
    for (std::size_t j = 0; j < m; ++j)
        if (is_lead_byte(pat[j]) && is_trail_byte(pat[j + 1])) return nullptr;

    const std::size_t n = std::strlen(text);
    if (all_ascii(t, n)) return search_ascii(t, n, pat, m);

    const unsigned char first = fold(pat[0]);
    const unsigned char first_upper = ascii::to_upper(first);
    for (std::size_t s = 0; s < n; ++s) {
        const unsigned char b = t[s];
        if (is_lead_byte(b) && is_trail_byte(t[s + 1])) {
            ++s; // a two-byte character: its trail byte is never compared
        } else if (b == first || b == first_upper) {
            std::size_t i = 1;
            for (; i < m; ++i) {
                const unsigned char x = t[s + i];
                // The terminator and a two-byte character both end the match.
                if (fold(x) != fold(pat[i]) || (is_lead_byte(x) && is_trail_byte(t[s + i + 1]))) break;
            }
            if (i == m) return text + s;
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
