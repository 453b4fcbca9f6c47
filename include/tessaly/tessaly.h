/*
 * tessaly: one interface to FidoNet message areas of three storage types,
 * the directory area (one numbered *.msg file per message), the indexed
 * base (a .fbd data file with a .fbi index) and the JAM base.
 *
 * Callers start the library with open_api, open areas with open_area and do
 * everything else through the AreaOperations table of the open area.
 * Every failure leaves its reason in lib_error.
 *
 * Threads: the library keeps process-wide state without locks (lib_error,
 * the setup record and its memory hooks, settings such as the index limit).
 * Use it from one thread at a time: hold one mutex around every call into
 * the library and every read of lib_error. Handles may pass between threads
 * under that rule. Two threads that open the same indexed base exclude each
 * other through its lock as two processes do.
 */
#ifndef TESSALY_TESSALY_H
#define TESSALY_TESSALY_H

#include <stdint.h>

#include "tessaly/attributes.h"
#include "tessaly/export.h"
#include "tessaly/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes (lib_error) ---- */
enum {
    LIB_OK = 0,
    LIB_BAD_HANDLE = 1,
    LIB_FILE_ERROR = 2,
    LIB_NO_MEMORY = 3,
    LIB_WRITE_FAILED = 4,
    LIB_NOT_FOUND = 5,
    LIB_BAD_CHAIN = 6,
    LIB_STILL_OPEN = 7,
    /* A journal that did not belong to the base, or failed its checks, was
       set aside (NAME.fbj.foreign, NAME.fbj.damaged); the call went on with
       the base as it was. */
    LIB_JOURNAL_SET_ASIDE = 8
};

/* The number of the last failure; the library only writes it. */
TESSALY_API extern uint16_t lib_error;

/* ---- Area types, open modes, message numbers, look-up kinds ---- */
/* AREA_JAM: a JAM base (NAME.jhr, .jdt, .jdx, .jlr), for every type with
 * bit value 4 and neither bit value 1 nor 2, so that every type that named
 * a directory area or an indexed base before still does. */
enum {
    AREA_DIRECTORY = 1, /* every type without bit value 2, except AREA_JAM's */
    AREA_INDEXED = 2,   /* every type with bit value 2 */
    AREA_JAM = 4,       /* every type with bit value 4 and neither 1 nor 2 */
    AREA_ECHO = 0x80    /* may be added to any */
};

/* AREA_MODE_READ_ONLY opens an existing area to read it and never writes a
 * byte to any of its files: they are opened for reading only (an area the
 * caller may only read opens), no journal is made, no recovery is run and
 * close_area stores nothing. Every call that would change the area fails
 * with -1: open_msg in any mode but MODE_READ, kill_msg, lock_area and
 * set_high_water with LIB_FILE_ERROR, write_msg with LIB_WRITE_FAILED.
 * An indexed base that a dead process left in the middle of a change (a
 * journal, NAME.fbj, that is not empty while no process holds the base's
 * lock) is not opened: its chains are not whole until a program opening it
 * in another mode recovers it, and open_area fails with LIB_BAD_CHAIN. */
enum {
    AREA_MODE_EXISTING = 0,
    AREA_MODE_CREATE = 1,
    AREA_MODE_OPEN_OR_CREATE = 2,
    AREA_MODE_READ_ONLY = 3
};

enum {
    MODE_CREATE = 0,
    MODE_READ = 1,
    MODE_WRITE = 2,
    MODE_READ_WRITE = 3
};

#define NUM_CURRENT 0xFFFFFFFFu
#define NUM_PREVIOUS 0xFFFFFFFEu
#define NUM_NEXT 0xFFFFFFFDu

enum {
    LOOKUP_EXACT = 0,
    LOOKUP_NEXT = 1,
    LOOKUP_PREVIOUS = 2
};

#define AREA_ID 0x0201414Du
#define MESSAGE_ID 0x0302484Du

/* ---- Setup record and memory hooks ---- */
typedef void *(*tessaly_alloc_fn)(uint16_t size);
typedef void (*tessaly_free_fn)(void *block);
typedef void *(*tessaly_realloc_fn)(void *block, uint16_t size);

typedef struct LibrarySetup {
    uint16_t version;         /* 0: hooks ignored; 1 or more: non-null hooks taken */
    uint16_t default_zone;    /* zone of addresses that carry none */
    uint16_t sharing_present; /* ignored on input; the library's copy holds detect_sharing() */
    tessaly_alloc_fn near_alloc;
    tessaly_free_fn near_free;
    tessaly_realloc_fn near_realloc;
    tessaly_alloc_fn far_alloc;
    tessaly_free_fn far_free;
    tessaly_realloc_fn far_realloc;
} LibrarySetup;

/* ---- Message records ---- */
typedef struct NetAddress {
    uint16_t zone;
    uint16_t net;
    uint16_t node;
    uint16_t point;
} NetAddress;

/* Date and time packed as in a DOS directory entry: date word, then time word. */
typedef struct DateStamp {
    uint16_t date; /* bits 0-4 day, 5-8 month, 9-15 year - 1980 */
    uint16_t time; /* bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours */
} DateStamp;

/* The library's message header. Its stored form is 238 bytes
 * (MESSAGE_HEADER_SIZE), little-endian, fields in this order. */
#define MESSAGE_HEADER_SIZE 238

typedef struct MessageHeader {
    uint32_t attributes;
    char from[36];
    char to[36];
    char subject[72];
    NetAddress origin;
    NetAddress destination;
    DateStamp date_written;
    DateStamp date_arrived;
    uint16_t reserved;
    uint32_t reply_to;
    uint32_t replies[10];
    char date_text[20];
} MessageHeader;

/* ---- Handles and the operation table ---- */
typedef struct AreaHandle AreaHandle;
typedef struct MessageHandle MessageHandle;

typedef struct AreaOperations {
    int16_t (*close_area)(AreaHandle *area);
    MessageHandle *(*open_msg)(AreaHandle *area, uint16_t mode, uint32_t number);
    int16_t (*close_msg)(MessageHandle *msg);
    uint32_t (*read_msg)(MessageHandle *msg, MessageHeader *header, uint32_t offset,
                         uint32_t text_count, char *text, uint32_t control_count,
                         char *control);
    int16_t (*write_msg)(MessageHandle *msg, uint16_t append, const MessageHeader *header,
                         const char *text, uint32_t text_count, uint32_t text_total,
                         uint32_t control_count, const char *control);
    int16_t (*kill_msg)(AreaHandle *area, uint32_t number);
    int16_t (*lock_area)(AreaHandle *area);
    int16_t (*unlock_area)(AreaHandle *area);
    int16_t (*set_position)(MessageHandle *msg, uint32_t position);
    uint32_t (*get_position)(MessageHandle *msg);
    uint32_t (*number_to_uid)(AreaHandle *area, uint32_t number);
    uint32_t (*uid_to_number)(AreaHandle *area, uint32_t uid, uint16_t kind);
    uint32_t (*get_high_water)(AreaHandle *area);
    int16_t (*set_high_water)(AreaHandle *area, uint32_t number);
    uint32_t (*get_text_length)(MessageHandle *msg);
    uint32_t (*get_control_length)(MessageHandle *msg);
} AreaOperations;

struct AreaHandle {
    uint32_t id;          /* AREA_ID while open */
    uint16_t record_size; /* sizeof(AreaHandle) on this platform */
    uint16_t type;
    uint32_t msg_count;
    uint32_t current_msg; /* 0 = none */
    uint32_t highest_msg;
    uint32_t high_water;
    uint16_t header_size; /* MESSAGE_HEADER_SIZE */
    uint8_t locked;
    uint8_t echo_area;
    AreaOperations *operations; /* the area's own copy of its store's table */
    void *driver_data;
};

/* The common head of every open message; each store continues the record. */
struct MessageHandle {
    AreaHandle *area;
    uint32_t id; /* MESSAGE_ID while open */
};

/* ---- Entry points ---- */
TESSALY_API int16_t open_api(const LibrarySetup *setup);
TESSALY_API int16_t close_api(void);
TESSALY_API AreaHandle *open_area(const char *name, uint16_t mode, uint16_t type);
TESSALY_API int16_t validate_area(uint16_t type, const char *name);

/* Indexed base only: all ones leaves a value unchanged. */
TESSALY_API void set_base_limits(AreaHandle *area, uint32_t message_limit,
                                 uint32_t protected_count, uint32_t age_limit_days);

/* Indexed base only: on (nonzero) makes every change, and every locked batch
   at unlock_area, last through a power loss by waiting for the disk; off
   (the default) they last through the death of any process. 0, or -1 for a
   handle that is not an open indexed base. */
TESSALY_API int16_t set_base_durability(AreaHandle *area, int16_t on);

/* Indexed base only: the most index entries a locked base may hold in
 * memory, for the whole process. The default, 5,425, is what the 16-bit
 * memory hooks can give; lock_area on a base with a longer index fails with
 * LIB_NO_MEMORY. A program may raise it (never below the default, at most
 * what a data file's 32-bit offsets can hold); an index buffer larger than
 * 65,535 bytes then comes from the system allocator instead of the far
 * hooks. Returns the limit now in force. */
TESSALY_API uint32_t set_index_limit(uint32_t entries);

/* Directory areas only: the most message files a directory area may hold,
 * for the whole process. The default, 32,512, is what a number list within
 * one block of the 16-bit memory hooks can hold; open_area on a directory
 * with more fails with LIB_NO_MEMORY. A program may raise it up to 65,535,
 * the highest message number (a value below the default gives the
 * default); a number list larger than 65,535 bytes then comes from the
 * system allocator instead of the near hooks. Returns the limit now in
 * force, or 0 for a value above 65,535, which leaves the limit as it was. */
TESSALY_API uint32_t set_directory_limit(uint32_t messages);

/* Nonzero when byte-range locks can be asked for on this system. */
TESSALY_API int16_t detect_sharing(void);

#ifdef __cplusplus
}
#endif

#include "tessaly/control.h"
#include "tessaly/dates.h"
#include "tessaly/text.h"

#endif
