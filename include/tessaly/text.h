/*
 * String helpers shared by the library and its callers. Two-byte characters
 * are recognised by their Big5 byte ranges: lead 0x81-0xFE, trail 0x40-0x7E
 * or 0xA1-0xFE.
 */
#ifndef TESSALY_TEXT_H
#define TESSALY_TEXT_H

#include <stdint.h>

#include "tessaly/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when the byte at p and the next one form a two-byte character. */
TESSALY_API int is_two_byte_char(const char *p);

/* First occurrence of pattern in text, ignoring the case of A-Z only, or
 * null. Two-byte characters are stepped over whole and never match. */
TESSALY_API const char *text_search(const char *text, const char *pattern);

/* Where the n-th word of s (words separated by runs of delimiters) begins, or null. */
TESSALY_API const char *nth_word(const char *s, const char *delimiters, uint16_t n);

/* Removes the last character of s when it is ch; returns s. */
TESSALY_API char *strip_trailing_char(char *s, char ch);

#ifdef __cplusplus
}
#endif

#endif
