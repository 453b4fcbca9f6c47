// Read-ahead for a program that reads many small files of one directory in
// a known order: a helper of the system brings the files' pages into memory
// ahead of the reader, so that the reads of a cold cache overlap instead of
// waiting for the disk one by one. It writes nothing, reads nothing into
// the program, and never calls the message-base library, so it needs none
// of the library's thread rules. Not part of the library: programs link it
// on its own (the tessaly_read_ahead target).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tessaly::platform {

struct ReadAhead; // system-defined

// Starts reading ahead names (entries of directory, in the order the
// program will read them), at most window files past the last one the
// program reported (read_ahead_reached). A name that does not exist is
// also tried in upper case; a symbolic link is never followed. Null when
// the system has no helper for it or none could be started: the program
// then reads as it would without.
[[nodiscard]] ReadAhead *start_read_ahead(const char *directory, std::vector<std::string> names, std::size_t window);
// The program has reached names[index].
void read_ahead_reached(ReadAhead *r, std::size_t index);
// Ends the helper and waits for it; null is allowed.
void stop_read_ahead(ReadAhead *r);

} // namespace tessaly::platform
