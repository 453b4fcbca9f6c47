// The code pages of message texts: CP437, CP850, CP866, Latin-1 and UTF-8,
// decoded to and encoded from Unicode, and the case folding the purge's
// character search uses.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace toolkit {

enum class Charset { cp437, cp850, cp866, latin1, utf8 };

// The names the command line takes: cp437, cp850, cp866, latin-1, utf-8
// (any case; also iso-8859-1 and utf8).
std::optional<Charset> charset_by_name(std::string_view name);
// The name as the CHRS kludge writes it, level included ("CP437 2").
const char *chrs_name(Charset cs);

// The code page a message's control information names in a CHRS or
// CODEPAGE kludge; nullopt when it names none this program knows.
std::optional<Charset> charset_of_control(std::string_view control);

bool is_valid_utf8(std::string_view bytes);
// The character of the valid UTF-8 sequence at s[i], its length in len;
// U+FFFD and length 1 when none starts there (overlong forms, surrogates and
// values above U+10FFFF included). A U+FFFD in the text has length 3.
char32_t next_utf8(std::string_view s, std::size_t i, std::size_t &len);

// Bytes of the code page to code points. Invalid UTF-8 gives U+FFFD for
// each byte that starts no valid sequence.
std::u32string decode(std::string_view bytes, Charset cs);
// decode and fold_case in one pass into out, whose storage is reused.
void decode_folded(std::string_view bytes, Charset cs, std::u32string &out);
// Code points to the code page; a character it cannot hold becomes '?',
// counted in *lost when given.
std::string encode(std::u32string_view text, Charset cs, std::size_t *lost = nullptr);

std::string to_utf8(std::string_view bytes, Charset cs);
std::string from_utf8(std::string_view utf8, Charset cs, std::size_t *lost = nullptr);

// Lower case of the letters of these code pages: ASCII, Latin-1 and Latin
// Extended-A, Greek and Cyrillic; every other character as it is.
char32_t fold_case(char32_t c);
std::u32string fold_case(std::u32string text);

// For each byte of a text in the code page: the ASCII character it stands
// for after fold_case, or 0 when it stands for none (NUL, and every byte that
// decodes to a character beyond ASCII). No character beyond ASCII folds to
// one within it, and in UTF-8 a byte from 0x80 up is never part of an ASCII
// character, so a pattern of ASCII characters other than NUL is found in the
// folded decoded text exactly where its bytes equal these, byte for byte.
using AsciiFold = std::array<unsigned char, 256>;
const AsciiFold &ascii_fold(Charset cs);

} // namespace toolkit
