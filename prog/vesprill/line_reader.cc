/*
 * Handles each character before storing it, so CR LF takes one place in the buffer and Ctrl-Z
 * takes none.
 */
#include "prog/vesprill/line_reader.h"

namespace {

constexpr int CTRL_Z = 0x1A;

} // namespace

char *read_text_line(char *buffer, int size, TextFile &in, int *length) {
    if (size <= 0) return nullptr;
    int count = 0;
    while (count < size - 1 && !in.ended) {
        int c = std::getc(in.file);
        if (c == EOF) break;
        if (c == CTRL_Z) {
            in.ended = true;
            break;
        }
        if (c == '\r') {
            // Looks one character ahead: CR CR LF puts the second CR back and gives a CR, then an
            // LF.
            int next = std::getc(in.file);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                std::ungetc(next, in.file);
        }
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (count == 0) return nullptr;
    buffer[count] = '\0';
    if (length != nullptr) *length = count;
    return buffer;
}
