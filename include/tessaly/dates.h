/*
 * Message dates: the FidoNet date text of a stored message ("05 Mar 91
 * 14:07:30", with two blanks before the time) and the packed DateStamp
 * of the message header.
 */
#ifndef TESSALY_DATES_H
#define TESSALY_DATES_H

#include <stdint.h>

#include "tessaly/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DateStamp;

/* Reads a date text into *stamp. Understood forms: "05 Mar 91 14:07:30",
 * "05 Mar 91 14:07", "Tue 05 Mar 91 14:07" and "03/05/91 14:07:30" (month
 * first); blanks may be runs, month names any case. Two-digit years 80-99
 * are 1980-1999 and 00-79 are 2000-2079; three-digit years count from 1900
 * and four-digit years are taken as written. Returns 0; -1 when the text is
 * in none of the forms (or empty), with *stamp the default stamp, 1 January
 * 1980 00:00:00. Fields are not range-checked: each keeps its low bits. The
 * text is not changed, lib_error neither; null arguments give -1. */
TESSALY_API int16_t date_text_to_stamp(const char *text, struct DateStamp *stamp);

/* Writes the stamp as "DD Mon YY  HH:MM:SS" into text, which must hold 20
 * bytes; the result is always 19 characters and the terminator, the form
 * the library itself writes into message files (day 0 is written as 01, a
 * month outside 1-12 as Jan). Returns text; null when either is null. */
TESSALY_API char *stamp_to_date_text(const struct DateStamp *stamp, char *text);

#ifdef __cplusplus
}
#endif

#endif
