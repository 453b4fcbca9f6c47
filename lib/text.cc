// String helpers shared by the library and its callers: a case-blind search
// that keeps Big5 two-byte characters whole, word lookup and trailing-char strip.
#include "tessaly/text.h"

#include <cstdint>
#include <cstring>

#include "lib/byte_commonness.h"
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

// One pattern byte as the scan tests a text byte b: (b | bits) == value.
// A letter matches both of its cases (they differ only in bit 0x20); any
// other byte matches only itself.
struct ByteTest {
    unsigned char bits, value;
};

ByteTest test_for(unsigned char p) {
    const unsigned char lower = fold(p);
    if (ascii::is_letter(lower)) return {0x20, lower};
    return {0, p};
}

bool passes(unsigned char b, ByteTest test) { return static_cast<unsigned char>(b | test.bits) == test.value; }

// Character boundaries of a text, found on demand from a boundary already
// known: a byte that cannot lead a two-byte character ends a character, so
// the byte after it starts one; from there the characters are stepped over
// up to the place asked about. Places are asked about in increasing order,
// so every byte is looked at a bounded number of times.
class Boundaries {
public:
    explicit Boundaries(const unsigned char *text) : t_(text) {}

    bool at(std::size_t s) {
        std::size_t from = s;
        while (from > known_ && is_lead_byte(t_[from - 1])) --from;
        while (from < s) from += is_lead_byte(t_[from]) && is_trail_byte(t_[from + 1]) ? 2 : 1;
        known_ = from;
        return from == s;
    }

private:
    const unsigned char *t_;
    std::size_t known_ = 0;
};

unsigned commonness(unsigned char b) { return tessaly::byte_commonness(b); }

// The place of the pattern whose byte is the rarest in ordinary text, and
// the next rarest (the same place for a pattern of one byte).
void choose_probes(const unsigned char *pat, std::size_t m, std::size_t *rarest, std::size_t *second) {
    std::size_t r = 0;
    for (std::size_t i = 1; i < m; ++i)
        if (commonness(pat[i]) < commonness(pat[r])) r = i;
    std::size_t q = r == m - 1 ? 0 : m - 1;
    for (std::size_t i = 0; i < m; ++i)
        if (i != r && commonness(pat[i]) < commonness(pat[q])) q = i;
    *rarest = r;
    *second = q;
}

// The places of a text of n bytes holding a byte that passes a test, in
// increasing order: memchr for each byte that passes (both cases of a letter).
class Occurrences {
public:
    Occurrences(const unsigned char *t, std::size_t n, ByteTest test)
        : end_(t + n), lower_(test.value),
          upper_(test.bits != 0 ? static_cast<unsigned char>(test.value & ~0x20) : test.value) {
        at_lower_ = find(t, lower_);
        at_upper_ = upper_ != lower_ ? find(t, upper_) : nullptr;
    }

    // The next place, or null when there is none.
    const unsigned char *next() {
        const unsigned char *c =
            (at_lower_ == nullptr || (at_upper_ != nullptr && at_upper_ < at_lower_)) ? at_upper_ : at_lower_;
        if (c == nullptr) return nullptr;
        if (c == at_lower_) at_lower_ = find(c + 1, lower_);
        if (c == at_upper_) at_upper_ = find(c + 1, upper_);
        return c;
    }

private:
    const unsigned char *find(const unsigned char *from, unsigned char b) const {
        return from >= end_ ? nullptr
                            : static_cast<const unsigned char *>(std::memchr(from, b, static_cast<std::size_t>(end_ - from)));
    }

    const unsigned char *end_;
    unsigned char lower_, upper_;
    const unsigned char *at_lower_, *at_upper_;
};

// A match at s needs the pattern's bytes there, s on a character boundary,
// and its last byte not the lead byte of a two-byte character with the byte
// after it (the bytes before the last cannot be: the pattern holds no such
// pair).
bool matches_at(const unsigned char *t, std::size_t s, const unsigned char *pat, std::size_t m,
                Boundaries *boundaries) {
    for (std::size_t i = 0; i < m; ++i)
        if (!passes(t[s + i], test_for(pat[i]))) return false;
    if (is_lead_byte(t[s + m - 1]) && is_trail_byte(t[s + m])) return false;
    return boundaries->at(s);
}

// The search proper, for a pattern of single-byte characters only, in a
// text of n bytes. The places to test are those where the pattern's rarest
// byte would fall; a second byte is tested before the whole pattern.
const char *search_single_bytes(const unsigned char *t, std::size_t n, const unsigned char *pat, std::size_t m) {
    if (m > n) return nullptr;
    std::size_t rarest, second;
    choose_probes(pat, m, &rarest, &second);
    const ByteTest second_test = test_for(pat[second]);
    Boundaries boundaries(t);
    // The rarest byte of a match starting at 0 .. n - m lies at rarest .. n - m + rarest.
    Occurrences found(t + rarest, n - m + 1, test_for(pat[rarest]));
    for (const unsigned char *c = found.next(); c != nullptr; c = found.next()) {
        const std::size_t s = static_cast<std::size_t>(c - t) - rarest;
        if (passes(t[s + second], second_test) && matches_at(t, s, pat, m, &boundaries))
            return reinterpret_cast<const char *>(t + s);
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

    return search_single_bytes(t, std::strlen(text), pat, m);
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
