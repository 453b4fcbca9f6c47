// The purge program's configuration: the message areas to clean and, for
// each, the patterns that mark a message for deletion.
#pragma once

#include <cstddef>
#include <cstdint>

// The fields a pattern is looked for in.
enum : std::uint8_t {
    FIELD_TO = 1,
    FIELD_FROM = 2,
    FIELD_SUBJECT = 4,
    FIELD_BODY = 8
};

struct KillPattern {
    std::uint8_t fields; // FIELD_* bits
    char *text;          // never null, never empty
    KillPattern *next;
};

struct ConfigArea {
    char *spec; // the area as written: a path, "$" first for an indexed base
    KillPattern *patterns;
    ConfigArea *next;
};

// One read takes at most CONFIG_LINE_MAX - 1 characters, newline included.
constexpr int CONFIG_LINE_MAX = 120;

// Word separators of the configuration file.
constexpr const char *DELIMITERS = " \t\r\n";

// Reads the file into *head. New areas and patterns go to the front of their
// lists, so both lists hold their entries in the reverse order of the file.
// A file that cannot be opened gives an empty list after its message. Ends
// the program (status 1) when memory runs out.
void read_config(const char *file_name, ConfigArea **head);

// Zeroed memory, or "Not enough memory for malloc!" and exit status 1.
void *alloc_or_exit(std::size_t size);
// A copy of s, or "Not enough memory for strdup!" and exit status 1.
char *dup_or_exit(const char *s);
