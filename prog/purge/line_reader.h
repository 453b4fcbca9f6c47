// Line-by-line reading of a text file written on DOS or on Linux.
#pragma once

#include <cstddef>
#include <cstdio>

// A file opened in binary mode, or (file null) bytes held in memory.
struct TextFile {
    std::FILE *file;
    const char *bytes = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;  // the next byte of bytes to read
    bool ended = false;  // the end-of-file mark Ctrl-Z was read
};

// Reads like fgets, but takes the line ends of a DOS text file as a DOS
// text-mode read takes them: CR LF arrives as a single LF (one character, so
// a line fills the buffer exactly as it would with LF alone), and Ctrl-Z ends
// the file. A lone CR stays a CR. Reads at most size - 1 characters, stops
// after a newline and puts a zero after what it read. Returns buffer, or null
// at the end of the file or on a read error when nothing was read. *length,
// when given, receives the characters read: more than strlen(buffer) when
// the line holds a zero byte.
[[nodiscard]] char *read_text_line(char *buffer, int size, TextFile &in, int *length = nullptr);
