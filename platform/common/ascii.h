// ASCII letter case, for every layer of the tree (header only, no OS): only
// A-Z and a-z change; every other byte, the letters of code pages from 0x80
// up among them, stays as it is.
#pragma once

namespace tessaly::ascii {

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

} // namespace tessaly::ascii
