/*
 * Rewrites control characters as visible text in one pass over the bytes. The shown functions
 * choose the escaping that fits their input, and is_terminal() decides whether it runs at all.
 * print_line() treats its argument as a field, so a line feed inside it shows as ^J on a terminal.
 */
#include "prog/tessaly/terminal_text.h"

#include <unistd.h>

#include "prog/tessaly/charset.h"

namespace toolkit {

namespace {

void put_hex_byte(std::string &out, unsigned b, const char *digits = "0123456789ABCDEF") {
    out += digits[(b >> 4) & 15];
    out += digits[b & 15];
}

bool is_c1(char32_t c) { return c >= 0x80 && c <= 0x9F; }

} // namespace

std::string escape_controls(std::string_view bytes, Shape shape) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            const bool kept = b >= 0x20 || (shape == Shape::text && (b == '\t' || b == '\n'));
            if (kept && b != 0x7F) {
                out += static_cast<char>(b);
            } else {
                out += '^';
                // Adding 0x40 gives the caret letter: ESC, 0x1B, becomes 0x5B, which is '['. DEL
                // would leave the ASCII range that way, so it has its own sign.
                out += b == 0x7F ? '?' : static_cast<char>(b + 0x40);
            }
            ++i;
            continue;
        }
        std::size_t len = 1;
        const char32_t c = next_utf8(bytes, i, len);
        // The length tells a failed decoding from a real U+FFFD in the text, which takes three
        // bytes and is kept.
        if (c == U'\uFFFD' && len == 1) { // no valid sequence starts here
            out += '<';
            put_hex_byte(out, b);
            out += '>';
        } else if (is_c1(c)) {
            // The two zeros can be fixed because a C1 character is at most 0x9F and fits in two
            // digits.
            out += "<U+00";
            put_hex_byte(out, static_cast<unsigned>(c));
            out += '>';
        } else {
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string escape_json_controls(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        const bool c1 = b == 0xC2 && i + 1 < json.size() && is_c1(static_cast<unsigned char>(json[i + 1]));
        if (b == 0x7F || c1) {
            out += "\\u00"; // lower case, as the JSON writer spells the C0 controls
            put_hex_byte(out, c1 ? static_cast<unsigned char>(json[++i]) : b, "0123456789abcdef");
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

bool is_terminal(std::FILE *stream) {
    // The answers are kept for the whole run, so redirecting either descriptor after the first
    // call goes unnoticed.
    static const bool out = isatty(STDOUT_FILENO) == 1;
    static const bool err = isatty(STDERR_FILENO) == 1;
    if (stream == stdout) return out;
    if (stream == stderr) return err;
    return isatty(fileno(stream)) == 1;
}

std::string shown(std::FILE *stream, std::string_view field) {
    return is_terminal(stream) ? escape_controls(field, Shape::field) : std::string(field);
}

std::string shown_text(std::FILE *stream, std::string_view text) {
    return is_terminal(stream) ? escape_controls(text, Shape::text) : std::string(text);
}

std::string shown_json(std::FILE *stream, std::string_view json) {
    return is_terminal(stream) ? escape_json_controls(json) : std::string(json);
}

void print_line(std::FILE *stream, std::string_view line) {
    std::string out = shown(stream, line);
    // The line feed is added after the escaping, which would otherwise turn it into ^J.
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stream);
}

} // namespace toolkit
