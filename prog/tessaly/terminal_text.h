// What the toolkit prints, made safe to show on a terminal: a message, a
// kludge or a file name may hold bytes that a terminal acts on (ESC starts a
// sequence that may move the cursor, retitle the window or answer back), so
// every character that is a control is shown visibly instead, as less and
// git show them. Only where the stream is a terminal: scripts reading a pipe
// or a file get the bytes as before.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace toolkit {

// A message's text keeps its TAB and LF characters; a single-line field (a
// name, a subject, a kludge, a file name, an error message) escapes them too.
enum class Shape { field, text };

// bytes with every control written visibly, all other bytes as they are:
//   C0 (0x00-0x1F) and DEL    ^@ ... ^_ and ^? (caret notation: ESC is ^[)
//   C1, U+0080-U+009F         <U+009B> (as a UTF-8 character)
//   a byte that is no part of valid UTF-8   <9B> (its value in hexadecimal)
// Valid UTF-8 characters beyond these are kept, so names and texts in any
// script read as before.
std::string escape_controls(std::string_view bytes, Shape shape = Shape::field);

// A JSON text (C0 controls already escaped by the writer) with DEL and the
// C1 characters as \u escapes too: the same JSON values, safe on a terminal.
std::string escape_json_controls(std::string_view json);

// True when stream is a terminal; asked of the system once for each of
// standard output and standard error.
bool is_terminal(std::FILE *stream);

// The text as it goes to stream: escaped when stream is a terminal, as it is
// otherwise.
std::string shown(std::FILE *stream, std::string_view field);
std::string shown_text(std::FILE *stream, std::string_view text);
std::string shown_json(std::FILE *stream, std::string_view json);

// Writes line and a new line to stream, escaped as a field when it is a
// terminal.
void print_line(std::FILE *stream, std::string_view line);

} // namespace toolkit
