// The configuration reader. The file is read line by line into a 120-byte
// buffer; the grammar:
//
//   ; comment            (";" in the first column, anywhere, ends nothing)
//   area <spec>          ("area" in any case, from the first column)
//   <fields> <text>      (pattern lines, up to the next empty line)
//
// A field word is read letter by letter: T To, F From, S Subject, B text.
// The pattern text runs from the second word to the end of the line, blanks
// included.
#include "prog/vesprill/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessaly/ascii.hpp"
#include "prog/vesprill/line_reader.h"
#include "tessaly/text.h"

namespace {

namespace ascii = tessaly::ascii;

[[noreturn]] void out_of_memory(const char *what) {
    std::printf("Not enough memory for %s!\n", what);
    std::exit(1);
}

// Cuts the first word out of *rest in place: skips leading delimiters, ends
// the word with a zero at the next delimiter and leaves *rest just after it.
// Null when no word is left.
char *cut_word(char **rest) {
    char *start = *rest + std::strspn(*rest, DELIMITERS);
    if (*start == '\0') return nullptr;
    char *end = start + std::strcspn(start, DELIMITERS);
    if (*end != '\0') *end++ = '\0';
    *rest = end;
    return start;
}

std::uint8_t field_bits(const char *word) {
    std::uint8_t fields = 0;
    for (; *word != '\0'; ++word) {
        switch (ascii::to_upper(*word)) {
        case 'T': fields |= FIELD_TO; break;
        case 'F': fields |= FIELD_FROM; break;
        case 'S': fields |= FIELD_SUBJECT; break;
        case 'B': fields |= FIELD_BODY; break;
        default: break;
        }
    }
    return fields;
}

void report_invalid(const char *text) { std::printf("Invalid line: `%s'\n", text); }

class ConfigReader {
public:
    explicit ConfigReader(ConfigArea **head) : head_(head) {}

    // length: the characters read, more than strlen(line) when the line
    // holds a zero byte.
    void line(char *line, std::size_t length) {
        std::strcpy(copy_, line);
        if (line[0] == ';') return;
        if (std::strlen(line) < length) {
            zero_byte_line(line);
            return;
        }
        if (in_block_)
            pattern_line(line);
        else
            line_outside_block(line);
    }

private:
    // A line cut short by a zero byte is never used as what is left of it: a
    // pattern line is reported and skipped, an area line is reported and its
    // block skipped, like an area line without a spec.
    void zero_byte_line(char *line) {
        if (in_block_) {
            report_invalid(copy_);
            return;
        }
        char *rest = line;
        if (cut_word(&rest) == nullptr || !ascii::equal_ignoring_case(line, "area")) {
            report_invalid(line); // not an area line: invalid as it stands
            return;
        }
        report_invalid(copy_);
        in_block_ = true;
        current_ = nullptr;
    }

    void line_outside_block(char *line) {
        if (line[0] == '\n') return;
        char *rest = line;
        char *keyword = cut_word(&rest);
        // The keyword must start in the first column: the comparison takes
        // the line from its first character, leading blanks included.
        if (keyword == nullptr || !ascii::equal_ignoring_case(line, "area")) {
            report_invalid(line);
            return;
        }
        in_block_ = true;
        const char *spec = cut_word(&rest);
        if (spec == nullptr) {
            // No area to hold the block's patterns: the whole block is
            // skipped.
            report_invalid(strip_trailing_char(copy_, '\n'));
            current_ = nullptr;
            return;
        }
        auto *area = static_cast<ConfigArea *>(alloc_or_exit(sizeof(ConfigArea)));
        area->spec = dup_or_exit(spec);
        area->next = *head_;
        *head_ = area;
        current_ = area;
    }

    void pattern_line(char *line) {
        if (line[0] == '\n') {
            in_block_ = false;
            return;
        }
        if (current_ == nullptr) return;
        strip_trailing_char(copy_, '\n');
        char *rest = line;
        const char *field_word = cut_word(&rest);
        if (field_word == nullptr) return;
        const char *text = nth_word(copy_, DELIMITERS, 2);
        if (text == nullptr) {
            // A field word alone: a pattern needs a text to look for.
            report_invalid(copy_);
            return;
        }
        auto *pattern = static_cast<KillPattern *>(alloc_or_exit(sizeof(KillPattern)));
        pattern->fields = field_bits(field_word);
        pattern->text = dup_or_exit(text);
        pattern->next = current_->patterns;
        current_->patterns = pattern;
    }

    ConfigArea **head_;
    bool in_block_ = false;
    ConfigArea *current_ = nullptr; // null in a block whose area line had no spec
    char copy_[CONFIG_LINE_MAX];
};

// Opens the file for reading; null when it cannot be opened or read at all
// (a directory opens on some systems but gives nothing but a read error).
std::FILE *open_config(const char *file_name) {
    // Binary: read_text_line takes DOS line ends itself, on every system.
    std::FILE *file = std::fopen(file_name, "rb");
    if (file == nullptr) return nullptr;
    int first = std::getc(file);
    if (first == EOF && std::ferror(file)) {
        std::fclose(file);
        return nullptr;
    }
    if (first != EOF) std::ungetc(first, file);
    return file;
}

} // namespace

void *alloc_or_exit(std::size_t size) {
    void *block = std::calloc(1, size);
    if (block == nullptr) out_of_memory("malloc");
    return block;
}

char *dup_or_exit(const char *s) {
    std::size_t size = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr) out_of_memory("strdup");
    return static_cast<char *>(std::memcpy(copy, s, size));
}

void read_config(const char *file_name, ConfigArea **head) {
    *head = nullptr;
    TextFile in{open_config(file_name)};
    if (in.file == nullptr) {
        std::printf("Error opening `%s'!\n", file_name);
        return;
    }
    ConfigReader reader(head);
    char line[CONFIG_LINE_MAX];
    int length = 0;
    while (read_text_line(line, CONFIG_LINE_MAX, in, &length) != nullptr)
        reader.line(line, static_cast<std::size_t>(length));
    std::fclose(in.file);
}
