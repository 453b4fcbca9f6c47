/*
 * Control information: a message's kludge lines held apart from its text,
 * as one NUL-terminated block in which every field starts with 0x01.
 * Memory returned here comes from the near-allocation hook and goes back
 * through the matching free function.
 */
#ifndef TESSALY_CONTROL_H
#define TESSALY_CONTROL_H

#include <stdint.h>

#include "tessaly/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct NetAddress;

#define CONTROL_SEPARATOR '\x01'

/* Every byte below 0x20 becomes a blank; returns s. */
TESSALY_API char *blank_control_chars(char *s);

/* Cuts the leading control lines of text into a new block. body (optional)
 * receives the first byte of the remaining text; length (optional) is
 * lowered by the bytes the control lines took. Null when out of memory. */
TESSALY_API char *extract_control_info(const char *text, const char **body, uint16_t *length);
TESSALY_API void free_control_info(char *block);

/* Turns a block back into kludge lines, each ended by CR. */
TESSALY_API char *control_info_to_text(const char *block);
TESSALY_API void free_control_text(char *text);

/* A new copy of the field that starts with name, or null. */
TESSALY_API char *get_control_field(const char *block, const char *name);
/* Removes every field that starts with name, in place. */
TESSALY_API void remove_control_field(char *block, const char *name);
/* Moves INTL, FMPT and TOPT into the addresses and out of the block. */
TESSALY_API void apply_address_kludges(char *block, struct NetAddress *origin,
                                       struct NetAddress *destination);
/* The number of 0x01 bytes in the block. */
TESSALY_API uint16_t count_control_fields(const char *block);

#ifdef __cplusplus
}
#endif

#endif
