/*
 * Turns message bytes into code points and back, and supplies the case folding that text search
 * relies on. Decoding runs through each_char, which steps with next_utf8 for UTF-8 and otherwise
 * maps one byte to one character; encode goes the other way, and to_utf8 and from_utf8 chain the
 * two. ascii_fold condenses the same tables and fold_case into one entry per byte, so a search on
 * raw bytes agrees with one on decoded text. The only lasting state is the lookup data built at
 * first use.
 */
#include "prog/tessaly/charset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "tessaly/ascii.hpp"
#include "prog/tessaly/code_page_tables.h"

namespace toolkit {

namespace {

using Table = CodePageTable;

// Latin-1 and UTF-8 have no table and would get the CP437 one here, so callers must deal with both
// before asking.
const Table &table_of(Charset cs) {
    switch (cs) {
    case Charset::cp850: return kCp850;
    case Charset::cp866: return kCp866;
    default: return kCp437;
    }
}

// Lower-cased ASCII copy of s.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = tessaly::ascii::to_lower(c);
    return out;
}

// The range of c picks the length, and the bits go out six at a time from the top. U+0416 takes
// the two-byte branch: 0xC0 | 0x10 gives D0, then 0x80 | 0x16 gives 96.
void put_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

// i must be below s.size(), since s[i] is read unchecked.
char32_t next_utf8(std::string_view s, std::size_t i, std::size_t &len) {
    auto b = static_cast<unsigned char>(s[i]);
    // Set before any test, so that every failure return moves the caller on by one byte and its
    // loop cannot stall.
    len = 1;
    if (b < 0x80) return b;
    // A continuation byte (0x80 to 0xBF) gets n = 0 here: it cannot start a character.
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || b > 0xF4 || i + n > s.size()) return U'\uFFFD';
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t c = b & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) {
        auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) return U'\uFFFD';
        c = (c << 6) | (t & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by length and catches overlong forms: C1 81 works out to 0x41, below the
    // 0x80 that two bytes must reach, so it is rejected.
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'\uFFFD';
    len = n;
    return c;
}

std::optional<Charset> charset_by_name(std::string_view name) {
    static const std::map<std::string, Charset> names = {
        {"cp437", Charset::cp437},   {"ibmpc", Charset::cp437},      {"ibm437", Charset::cp437},
        {"cp850", Charset::cp850},   {"cp866", Charset::cp866},      {"+7_fido", Charset::cp866},
        {"latin-1", Charset::latin1}, {"latin1", Charset::latin1},   {"iso-8859-1", Charset::latin1},
        {"utf-8", Charset::utf8},    {"utf8", Charset::utf8},
    };
    // The keys are stored in lower case, so a new name must be too or it will never be found.
    auto it = names.find(lower(name));
    if (it == names.end()) return std::nullopt;
    return it->second;
}

const char *chrs_name(Charset cs) {
    switch (cs) {
    case Charset::cp850: return "CP850 2";
    case Charset::cp866: return "CP866 2";
    case Charset::latin1: return "LATIN-1 2";
    case Charset::utf8: return "UTF-8 4";
    default: return "CP437 2";
    }
}

std::optional<Charset> charset_of_control(std::string_view control) {
    // Fields start with 0x01; CHRS: NAME LEVEL or CODEPAGE: NUMBER.
    std::size_t at = 0;
    // at moves just past each 0x01, and a field runs to the next 0x01, a carriage return or the
    // end.
    while ((at = control.find('\x01', at)) != std::string_view::npos) {
        ++at;
        std::string_view field = control.substr(at);
        field = field.substr(0, std::min(field.find('\x01'), field.find('\r')));
        auto value_of = [&field](std::string_view key) -> std::optional<std::string_view> {
            // key must be given in lower case, as only the field is lowered. "CHRS: CP866 2"
            // yields "CP866": the colon and spaces are stripped and the level is cut at the next
            // space.
            if (field.size() < key.size() || lower(field.substr(0, key.size())) != key) return std::nullopt;
            std::string_view v = field.substr(key.size());
            while (!v.empty() && (v.front() == ' ' || v.front() == ':')) v.remove_prefix(1);
            return v.substr(0, v.find(' '));
        };
        // The first CHRS field settles the answer even when its name is unknown; later fields are
        // then not consulted.
        if (auto v = value_of("chrs")) return charset_by_name(*v);
        if (auto v = value_of("codepage")) {
            if (*v == "437") return Charset::cp437;
            if (*v == "850") return Charset::cp850;
            if (*v == "866") return Charset::cp866;
            return charset_by_name(*v);
        }
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len;
        // U+FFFD is both the failure value and a real character. Only the real one has length 3,
        // so the length tells them apart.
        if (next_utf8(bytes, i, len) == U'\uFFFD' && !(len == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD"))
            return false;
        i += len;
    }
    return true;
}

namespace {

// Calls put with each character of bytes in the code page, in order.
template <typename Put> void each_char(std::string_view bytes, Charset cs, Put &&put) {
    if (cs == Charset::utf8) {
        for (std::size_t i = 0; i < bytes.size();) {
            std::size_t len;
            put(next_utf8(bytes, i, len));
            i += len;
        }
        return;
    }
    // A null table stands for Latin-1, where each byte is its own code point.
    const Table *t = cs == Charset::latin1 ? nullptr : &table_of(cs);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        put((b < 0x80 || t == nullptr) ? char32_t{b} : (*t)[b - 0x80]);
    }
}

} // namespace

std::u32string decode(std::string_view bytes, Charset cs) {
    std::u32string out;
    out.reserve(bytes.size());
    each_char(bytes, cs, [&out](char32_t c) { out += c; });
    return out;
}

void decode_folded(std::string_view bytes, Charset cs, std::u32string &out) {
    out.resize(bytes.size()); // never more characters than bytes
    std::size_t n = 0;
    each_char(bytes, cs, [&out, &n](char32_t c) { out[n++] = fold_case(c); });
    // Multi-byte sequences leave n below the byte count, so the unused tail is cut off.
    out.resize(n);
}

std::string encode(std::u32string_view text, Charset cs, std::size_t *lost) {
    std::string out;
    out.reserve(text.size());
    if (cs == Charset::utf8) {
        for (char32_t c : text) put_utf8(out, c);
        return out;
    }
    std::map<char32_t, char> reverse;
    if (cs != Charset::latin1) {
        const Table &t = table_of(cs);
        // Runs downwards so that, if several bytes decode to one character, the lowest is written
        // last and wins.
        for (int b = 0xFF; b >= 0x80; --b) reverse[t[b - 0x80]] = static_cast<char>(b);
    }
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (cs == Charset::latin1 && c <= 0xFF) {
            out += static_cast<char>(c);
        } else if (auto it = reverse.find(c); cs != Charset::latin1 && it != reverse.end()) {
            out += it->second;
        } else {
            out += '?';
            // Adds to the caller's counter without resetting it, so it must start from a set
            // value. The UTF-8 branch returns earlier and leaves it untouched.
            if (lost != nullptr) ++*lost;
        }
    }
    return out;
}

std::string to_utf8(std::string_view bytes, Charset cs) {
    // ASCII reads the same in every code page.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(bytes);
    if (cs == Charset::utf8 && is_valid_utf8(bytes)) return std::string(bytes);
    // Reached for UTF-8 only when it is invalid: 41 FF becomes 41 EF BF BD.
    return encode(decode(bytes, cs), Charset::utf8);
}

std::string from_utf8(std::string_view utf8, Charset cs, std::size_t *lost) {
    return encode(decode(utf8, Charset::utf8), cs, lost);
}

char32_t fold_case(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c < 0x80) return c;
    // 0xD7, the multiplication sign, sits among the capitals but has no case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;                  // Latin-1 letters
    if (c == 0x178) return 0xFF;
    // Without the exclusions the pairing below would turn U+0130 into U+0131 and U+0138 into
    // U+0139, which are different letters.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A: pairs upper/lower, except a stretch that starts on an odd code.
        bool odd_start = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // Here capitals are odd: U+0139 becomes U+013A. Elsewhere in the block they are even:
        // U+0100 becomes U+0101.
        if (odd_start) return (c % 2 == 1) ? c + 1 : c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;                  // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;                                // Cyrillic
    // These capitals lie 0x50 below their small letters: U+0401 becomes U+0451.
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

std::u32string fold_case(std::u32string text) {
    for (char32_t &c : text) c = fold_case(c);
    return text;
}

namespace {

AsciiFold make_ascii_fold(Charset cs) {
    AsciiFold f{};
    // Starts at 1 so that NUL keeps 0, the mark for no ASCII character.
    for (int b = 1; b < 0x80; ++b) f[b] = static_cast<unsigned char>(fold_case(static_cast<char32_t>(b)));
    if (cs == Charset::utf8 || cs == Charset::latin1) return f; // the upper half is never ASCII there
    const Table &t = table_of(cs);
    for (int b = 0x80; b <= 0xFF; ++b) {
        const char32_t c = fold_case(t[b - 0x80]);
        if (c != 0 && c < 0x80) f[b] = static_cast<unsigned char>(c); // none does in these tables
    }
    return f;
}

// Made when first asked for, as the tables are.
template <Charset cs> const AsciiFold &fold_for() {
    // Each template instance owns its own static, so every code page gets one table, and
    // references to it stay valid for the rest of the run.
    static const AsciiFold f = make_ascii_fold(cs);
    return f;
}

} // namespace

// Turns the runtime code page into the template argument that selects its table.
const AsciiFold &ascii_fold(Charset cs) {
    switch (cs) {
    case Charset::cp850: return fold_for<Charset::cp850>();
    case Charset::cp866: return fold_for<Charset::cp866>();
    case Charset::latin1: return fold_for<Charset::latin1>();
    case Charset::utf8: return fold_for<Charset::utf8>();
    default: return fold_for<Charset::cp437>();
    }
}

} // namespace toolkit
