/* Maintenance of an area as a whole: check it, repair it, pack it.
 *
 * Each call takes an area's name and type as open_area does (a directory
 * of *.msg files, or an indexed base's path without .fbd/.fbi with
 * AREA_INDEXED in the type) and opens the area's files itself; no
 * AreaHandle is needed, and none of the area may be open in this process
 * for a repair or a pack. Repair and pack work under the base's region
 * lock, the lock every writer takes, and make their change as one step of
 * the base's rollback journal: a crash at any moment leaves the base as it
 * was or as changed, once the next taker of the lock has rolled back. They
 * refuse while another process holds the lock.
 *
 * What a call finds or does goes to the caller through callbacks (any of
 * them may be null): each finding of a check, each line of text for people
 * (what a repair or pack changed, or why an operation failed), and how far
 * the reading of the area has got. Texts are valid during the callback
 * only; they name the area's files and may hold any bytes the area does.
 *
 * lib_error is left as it is: the result and the lines say what happened.
 * A kind of area that has no such operation gives MAINT_UNSUPPORTED. */
#ifndef TESSALY_MAINTENANCE_H
#define TESSALY_MAINTENANCE_H

#include <stdint.h>

#include "tessaly/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---- */
#define MAINT_DONE 0        /* the work was done, or there was none to do */
#define MAINT_DAMAGED 1     /* check: at least one finding is damage */
#define MAINT_FAILED 2      /* the area could not be opened, read or written, or stays damaged */
#define MAINT_REFUSED 3     /* another process holds the lock; or pack of a damaged base */
#define MAINT_UNSUPPORTED 4 /* this kind of area has no such operation */

/* ---- Findings of a check ---- */
#define MAINT_DAMAGE 0  /* the area is not as the library keeps it */
#define MAINT_WARNING 1 /* nothing is broken, but something may go wrong */

/* Which of message and frame a finding names (bits of place). */
#define MAINT_AT_MESSAGE 1u /* message: the message number */
#define MAINT_AT_FRAME 2u   /* frame: the frame's offset in the data file */

typedef struct MaintFinding {
    uint16_t kind;  /* MAINT_DAMAGE or MAINT_WARNING */
    uint16_t place; /* MAINT_AT_MESSAGE | MAINT_AT_FRAME, or 0 */
    uint32_t message;
    uint32_t frame;
    const char *text; /* what is wrong, one line */
} MaintFinding;

typedef struct MaintCallbacks {
    void (*finding)(void *context, const MaintFinding *finding);
    void (*line)(void *context, const char *line);
    /* done of total bytes read; called as the reading moves on. */
    void (*progress)(void *context, uint64_t done, uint64_t total);
    void *context;
} MaintCallbacks;

/* Checks every invariant of the area, reading only. Indexed base: every
 * frame on exactly one chain, links agreeing both ways, the index in the
 * order of the message chain, counts, unique ids, frame lengths, To hashes,
 * the free chain, and (warnings) a journal holding an unfinished change or
 * journals set aside. Directory area: short message files, names that are
 * not message numbers, links, two files for one number, the high-water
 * mark. MAINT_DONE (nothing or only warnings found), MAINT_DAMAGED, or
 * MAINT_FAILED with the reason as a line. */
TESSALY_API int16_t maint_check_area(const char *name, uint16_t type, const MaintCallbacks *callbacks);

/* repair: also write into a data file that does not start with a base's
 * header (a base whose files have other names is never written). */
#define MAINT_FORCE 1u

/* Makes a damaged area whole, keeping every intact message; a healthy one
 * is left untouched. The lines say what was changed. MAINT_DONE when the
 * area is healthy afterwards, MAINT_FAILED when it could not be opened or
 * made healthy (nothing written), MAINT_REFUSED while another process holds
 * the lock. */
TESSALY_API int16_t maint_repair_area(const char *name, uint16_t type, uint16_t flags,
                                      const MaintCallbacks *callbacks);

/* Rewrites a healthy area without free space, every message kept byte for
 * byte with its number and unique id. MAINT_DONE (packed, or packed
 * already), MAINT_FAILED, or MAINT_REFUSED (lock held, or the area is
 * damaged: repair it first). */
TESSALY_API int16_t maint_pack_area(const char *name, uint16_t type, const MaintCallbacks *callbacks);

/* Why the system refuses the area's files, asked after an open failed:
 * for access MAINT_READ the files opened to read, for MAINT_WRITE opened
 * to change them (and the journal or a file made beside them). 1 with the
 * reason ("cannot open PATH: REASON") in reason, cut to size - 1 bytes and
 * ended by a zero byte; 0 when the files open now (reason then ""). */
#define MAINT_READ 0
#define MAINT_WRITE 1
TESSALY_API int16_t maint_area_refusal(const char *name, uint16_t type, uint16_t access, char *reason,
                                       uint32_t size);

/* The message files of the directory area name that the library's listing
 * takes into the number list: plain files named N.msg in any case (N from
 * 1 to 65535, leading zeros or not) no shorter than a message header; two
 * files for one number count twice. Tells why an open failed for want of
 * room in the number list. 0 when the directory cannot be listed. */
TESSALY_API uint32_t maint_message_files(const char *name);

/* ---- The stored form ---- */

/* The message number as its area stores it: the whole N.msg file of a
 * directory area (its name in any case, or with leading zeros), or the used
 * part of an indexed base's frame after its frame header (message header,
 * control information and text), found through the index. At most size
 * bytes go to out. Returns the stored length (more than size: call again
 * with more room), or -1 when the message cannot be found or read. No link
 * is followed and nothing but a plain file is opened. */
TESSALY_API int32_t maint_stored_message(const char *name, uint16_t type, uint32_t number, void *out,
                                         uint32_t size);

/* The limits the header of the indexed base name stores (each pointer may
 * be null): 0, or -1 when the header cannot be read. */
TESSALY_API int16_t maint_stored_base_limits(const char *name, uint32_t *message_limit, uint32_t *protected_count,
                                             uint32_t *age_limit_days);

/* Whether NAME.fbd is the data file of an indexed base: 1 when it is empty
 * (a base no program has written yet) or starts with a plausible base header
 * (the format's record and frame header sizes, frames after the header), 0
 * when it does not (a file of something else, or a base whose header was
 * damaged: repair with MAINT_FORCE), -1 when it cannot be read. */
TESSALY_API int16_t maint_is_base(const char *name);

/* ---- Files made, patched in place, and the lock asked ----
 *
 * These calls give the reason for a failure in reason, "PATH ...: REASON"
 * naming the file and the system's words, cut to size - 1 bytes and ended
 * by a zero byte ("" on success). No link is followed: only a plain file
 * that has no second name (hard link) is changed. */

/* The path of an indexed base holds at most MAINT_BASE_PATH_SIZE - 1
 * characters: the base keeps it in a field of its header. So does the NAME
 * of a JAM base (without its extensions): crashmail cuts a longer one. */
#define MAINT_BASE_PATH_SIZE 80

/* Makes a new, empty area: for AREA_INDEXED in type the base's data file,
 * index and (empty) journal NAME.fbd, NAME.fbi and NAME.fbj, for AREA_JAM
 * the JAM base's NAME.jhr, NAME.jdt, NAME.jdx and NAME.jlr, each made
 * exclusively, then the base's header written through open_area; else the
 * directory name (one level). Nothing that exists under one of the names
 * (a file, a directory, a link, a dangling link) is overwritten, followed
 * or emptied. MAINT_DONE; MAINT_REFUSED when a name is taken ("PATH exists;
 * nothing created"); MAINT_FAILED with the reason (for a header that open_area
 * could not write: "opening area NAME: " and lib_error's text, lib_error
 * left as open_area set it). On a failure the files made are deleted again. */
TESSALY_API int16_t maint_create_area(const char *name, uint16_t type, char *reason, uint32_t size);

/* Who holds the region lock of the indexed base name (the lock every
 * writer takes), or, when there is no NAME.fbd, the lock byte of the JAM
 * base name (byte 0 of NAME.jhr): 0 when nobody does or neither can be
 * opened, the
 * holder's process id when the system can tell, -1 when it cannot (a lock
 * of an open file description names no process; Windows never says). */
TESSALY_API int64_t maint_lock_holder(const char *name);

/* The two reply words of the message file NUMBER.msg of the directory
 * area directory (reply_to and the next reply, 16 bits each at offsets 184
 * and 188), set to reply_to and next_reply in place, every other byte left
 * as it is. The words must still be reply_to_was and next_reply_was, as the
 * caller read them: otherwise another program has changed the message
 * since, and nothing is written. 0, or -1 with the reason. */
TESSALY_API int16_t maint_set_reply_words(const char *directory, uint32_t number, uint16_t reply_to_was,
                                          uint16_t next_reply_was, uint16_t reply_to, uint16_t next_reply,
                                          char *reason, uint32_t size);

/* A tosser's high-water mark in 1.msg of the directory area directory (a
 * message from "CrashMail II" with the subject "HighWater mark", the mark in
 * its reply word) lowered to highest when it lies above it. 1.msg is read
 * first, so an area whose 1.msg cannot be written but need not change is no
 * failure, and read again once opened to write. 0 (lowered, or nothing to
 * lower), or -1 with the reason ("cannot lower the high-water mark in
 * DIRECTORY/1.msg: REASON"). */
TESSALY_API int16_t maint_lower_tosser_mark(const char *directory, uint32_t highest, char *reason, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
