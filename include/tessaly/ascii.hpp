// ASCII letter case, for every layer of the tree and for programs (header
// only, C++, no OS, nothing added to the library's binary interface): only
// A-Z and a-z change; every other byte, the letters of code pages from 0x80
// up among them, stays as it is.
#pragma once

#include <string_view>

namespace tessaly::ascii {

constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_letter(unsigned char c) { return is_letter(static_cast<char>(c)); }


constexpr char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr unsigned char to_upper(unsigned char c) {
    return static_cast<unsigned char>(to_upper(static_cast<char>(c)));
}
constexpr unsigned char to_lower(unsigned char c) {
    return static_cast<unsigned char>(to_lower(static_cast<char>(c)));
}

// True when the two strings differ at most in the case of ASCII letters.
constexpr bool equal_ignoring_case(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (to_upper(*a) != to_upper(*b)) return false;
    }
    return *a == *b;
}
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_upper(a[i]) != to_upper(b[i])) return false;
    }
    return true;
}

} // namespace tessaly::ascii
