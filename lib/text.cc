// Placeholder until the string helpers are written.
#include "tessaly/text.h"

extern "C" {
TESSALY_API int is_two_byte_char(const char *) { return 0; }
TESSALY_API const char *text_search(const char *, const char *) { return nullptr; }
TESSALY_API const char *nth_word(const char *, const char *, uint16_t) { return nullptr; }
TESSALY_API char *strip_trailing_char(char *s, char) { return s; }
}
