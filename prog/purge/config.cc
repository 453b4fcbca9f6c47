// The configuration reader. The file is read line by line into a 120-byte
// buffer; the grammar:
//
//   ; comment            (";" in the first column, anywhere, ends nothing)
//   area <name> [jam]    ("area" in any case, from the first column; a third
//                         word "jam", in any case, makes name a JAM base,
//                         NAME or NAME.jhr; any other third word and the
//                         words after it are ignored)
//   <fields> <text>      (pattern lines, up to the next empty line)
//
// A field word is read letter by letter: T To, F From, S Subject, B text.
// The pattern text runs from the second word to the end of the line, blanks
// included.
#include "prog/purge/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prog/purge/line_reader.h"
#include "tessaly/ascii.hpp"
#include "tessaly/text.h"

namespace {

[[noreturn]] void out_of_memory(const char *what) {
    std::printf("Not enough memory for %s!\n", what);
    std::exit(1);
}

namespace ascii = tessaly::ascii;

bool is_area_keyword(const char *word) { return ascii::equal_ignoring_case(word, "area"); }

// The third word of an area line that names a JAM base: a word after the
// spec, which the reader ignored before JAM areas, so that no configuration
// written without it changes meaning.
bool is_jam_keyword(const char *word) { return word != nullptr && ascii::equal_ignoring_case(word, "jam"); }

// A JAM base's name written as its header file's, NAME.jhr (in any case):
// the ending is cut off in place, so that the name is the base's, NAME, as
// the library takes it. A name that is the ending alone stays as written,
// as on the toolkit's command line.
void cut_header_extension(char *spec) {
    constexpr std::size_t kLength = 4;
    const std::size_t length = std::strlen(spec);
    if (length > kLength && ascii::equal_ignoring_case(spec + length - kLength, ".jhr")) spec[length - kLength] = '\0';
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

// The FIELD_* bits of a field word; *other set when it holds any other letter.
std::uint8_t field_bits(const char *word, bool *other) {
    std::uint8_t fields = 0;
    *other = false;
    for (; *word != '\0'; ++word) {
        switch (ascii::to_upper(*word)) {
        case 'T': fields |= FIELD_TO; break;
        case 'F': fields |= FIELD_FROM; break;
        case 'S': fields |= FIELD_SUBJECT; break;
        case 'B': fields |= FIELD_BODY; break;
        default: *other = true; break;
        }
    }
    return fields;
}

class ConfigReader {
public:
    ConfigReader(ConfigArea **head, ConfigListener &listener) : head_(head), listener_(listener) {}

    // length: the characters read, more than strlen(line) when the line
    // holds a zero byte. number: the line's number in the file.
    void line(char *line, std::size_t length, int number) {
        number_ = number;
        std::memcpy(raw_, line, length);
        raw_length_ = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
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

    // The line being read goes on past the buffer: its next stretch follows.
    void long_line() { report(ConfigProblem::long_line, ""); }

private:
    void report(ConfigProblem problem, std::string_view shown, std::string_view word = {}) {
        listener_.problem(problem, {number_, std::string_view(raw_, raw_length_), shown, word});
    }

    // A line cut short by a zero byte is never used as what is left of it: a
    // pattern line is reported and skipped, an area line is reported and its
    // block skipped, like an area line without a spec.
    void zero_byte_line(char *line) {
        if (in_block_) {
            report(ConfigProblem::zero_byte, copy_);
            return;
        }
        char *rest = line;
        if (cut_word(&rest) == nullptr || !is_area_keyword(line)) {
            report(ConfigProblem::zero_byte, line); // not an area line: invalid as it stands
            return;
        }
        report(ConfigProblem::zero_byte, copy_);
        in_block_ = true;
        current_ = nullptr;
    }

    void line_outside_block(char *line) {
        if (line[0] == '\n') return;
        char *rest = line;
        char *keyword = cut_word(&rest);
        // The keyword must start in the first column: the comparison takes
        // the line from its first character, leading blanks included.
        if (keyword == nullptr || !is_area_keyword(line)) {
            report(ConfigProblem::not_an_area_line, line);
            return;
        }
        in_block_ = true;
        char *spec = cut_word(&rest);
        if (spec == nullptr) {
            // No area to hold the block's patterns: the whole block is
            // skipped.
            report(ConfigProblem::area_without_spec, strip_trailing_char(copy_, '\n'));
            current_ = nullptr;
            return;
        }
        auto *area = static_cast<ConfigArea *>(alloc_or_exit(sizeof(ConfigArea)));
        area->jam = is_jam_keyword(cut_word(&rest));
        if (area->jam) cut_header_extension(spec);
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
            report(ConfigProblem::pattern_without_text, copy_);
            return;
        }
        bool other = false;
        auto *pattern = static_cast<KillPattern *>(alloc_or_exit(sizeof(KillPattern)));
        pattern->fields = field_bits(field_word, &other);
        if (pattern->fields == 0)
            report(ConfigProblem::no_field, copy_, field_word);
        else if (other)
            report(ConfigProblem::other_letters, copy_, field_word);
        pattern->text = dup_or_exit(text);
        pattern->next = current_->patterns;
        current_->patterns = pattern;
    }

    ConfigArea **head_;
    ConfigListener &listener_;
    bool in_block_ = false;
    ConfigArea *current_ = nullptr; // null in a block whose area line had no spec
    int number_ = 0;
    char copy_[CONFIG_LINE_MAX];
    char raw_[CONFIG_LINE_MAX];
    std::size_t raw_length_ = 0;
};

void read_lines(TextFile &in, ConfigArea **head, ConfigListener &listener) {
    *head = nullptr;
    ConfigReader reader(head, listener);
    char line[CONFIG_LINE_MAX];
    int length = 0;
    int number = 1;
    bool line_ended = true; // the last read ended with its line's newline
    while (read_text_line(line, CONFIG_LINE_MAX, in, &length) != nullptr) {
        if (!line_ended) reader.long_line();
        // Asked first: the reader cuts words out of the line in place.
        line_ended = line[length - 1] == '\n';
        reader.line(line, static_cast<std::size_t>(length), number);
        if (line_ended) ++number;
    }
}

// vesprill's report: "Invalid line" on standard output for what it cannot
// use, nothing for a field word it reads as it stands or a long line.
class InvalidLinePrinter : public ConfigListener {
public:
    void problem(ConfigProblem problem, const ConfigLine &line) override {
        switch (problem) {
        case ConfigProblem::not_an_area_line:
        case ConfigProblem::area_without_spec:
        case ConfigProblem::pattern_without_text:
        case ConfigProblem::zero_byte:
            std::printf("Invalid line: `%.*s'\n", static_cast<int>(line.shown.size()), line.shown.data());
            break;
        case ConfigProblem::no_field:
        case ConfigProblem::other_letters:
        case ConfigProblem::long_line: break;
        }
    }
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
    InvalidLinePrinter printer;
    read_lines(in, head, printer);
    std::fclose(in.file);
}

void read_config_text(std::string_view bytes, ConfigArea **head, ConfigListener &listener) {
    TextFile in{nullptr, bytes.data(), bytes.size()};
    read_lines(in, head, listener);
}

void free_config(ConfigArea *areas) {
    while (areas != nullptr) {
        ConfigArea *next_area = areas->next;
        for (KillPattern *p = areas->patterns; p != nullptr;) {
            KillPattern *next = p->next;
            std::free(p->text);
            std::free(p);
            p = next;
        }
        std::free(areas->spec);
        std::free(areas);
        areas = next_area;
    }
}
