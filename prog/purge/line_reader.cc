/*
 * Reads lines from a stdio stream or from bytes in memory through one pair of character helpers,
 * so both sources follow the same line-end and Ctrl-Z rules.
 */
#include "prog/purge/line_reader.h"

namespace {

constexpr int CTRL_Z = 0x1A;

int next_char(TextFile &in) {
    if (in.file != nullptr) return std::getc(in.file);
    if (in.at == in.size) return EOF;
    // Without the cast, a byte 0xFF could be taken for EOF where char is signed.
    return static_cast<unsigned char>(in.bytes[in.at++]);
}

// Gives back c, the character next_char just returned.
void put_back(int c, TextFile &in) {
    if (in.file != nullptr)
        std::ungetc(c, in.file);
    else
        --in.at;
}

} // namespace

char *read_text_line(char *buffer, int size, TextFile &in, int *length) {
    if (size <= 0) return nullptr;
    int count = 0;
    // A longer line comes back in stretches, and only the last holds the newline.
    while (count < size - 1 && !in.ended) {
        int c = next_char(in);
        if (c == EOF) break;
        if (c == CTRL_Z) {
            in.ended = true;
            break;
        }
        if (c == '\r') {
            int next = next_char(in);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                put_back(next, in);
        }
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (count == 0) return nullptr;
    buffer[count] = '\0';
    // Left untouched when null is returned.
    if (length != nullptr) *length = count;
    return buffer;
}
