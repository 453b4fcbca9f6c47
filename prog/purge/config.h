// The purge's configuration: the message areas to clean and, for each, the
// patterns that mark a message for deletion. Read by vesprill as its own
// file and by `tessaly purge`, which reports what is wrong in it by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
    char *spec; // the area's name as written: a path, "$" first for an indexed base (a JAM base's without ".jhr")
    KillPattern *patterns;
    ConfigArea *next;
    bool jam; // the area line's third word is "jam" (any case): the name is a JAM base's
};

// One read takes at most CONFIG_LINE_MAX - 1 characters, newline included.
constexpr int CONFIG_LINE_MAX = 120;

// Word separators of the configuration file.
constexpr const char *DELIMITERS = " \t\r\n";

// Reads the file into *head. New areas and patterns go to the front of their
// lists, so both lists hold their entries in the reverse order of the file.
// A file that cannot be opened gives an empty list after its message. What
// is wrong in a line is printed as "Invalid line: `...'" on standard output.
// Ends the program (status 1) when memory runs out.
void read_config(const char *file_name, ConfigArea **head);

// What the reader finds wrong in a line. The first four make vesprill print
// "Invalid line"; it reads the last three without a word, as they stand.
enum class ConfigProblem {
    not_an_area_line,     // outside a block: no comment, no empty line, no area line
    area_without_spec,    // an area line without its area: the block is skipped
    pattern_without_text, // a field word alone
    zero_byte,            // the line holds a zero byte and is skipped
    no_field,             // a field word with none of T, F, S, B: never matches
    other_letters,        // a field word with letters besides T, F, S, B: ignored
    long_line,            // longer than the reader's line: read in stretches
};

struct ConfigLine {
    int number;              // from 1
    std::string_view text;   // the line as read, without its newline
    std::string_view shown;  // what vesprill prints inside "Invalid line: `...'"
    std::string_view word;   // the field word, for no_field and other_letters
};

// Told of every problem as the reader meets it.
class ConfigListener {
public:
    virtual void problem(ConfigProblem problem, const ConfigLine &line) = 0;

protected:
    ~ConfigListener() = default;
};

// Reads the configuration held in bytes (a file's whole contents) into
// *head as read_config does, telling listener of each problem.
void read_config_text(std::string_view bytes, ConfigArea **head, ConfigListener &listener);

// Gives the lists back (vesprill keeps them until it ends).
void free_config(ConfigArea *areas);

// Zeroed memory, or "Not enough memory for malloc!" and exit status 1.
[[nodiscard]] void *alloc_or_exit(std::size_t size);
// A copy of s, or "Not enough memory for strdup!" and exit status 1.
[[nodiscard]] char *dup_or_exit(const char *s);
