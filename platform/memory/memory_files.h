// The in-memory platform layer: files and directories held in this process,
// for programs that run the library millions of times (the fuzz targets),
// where real files would cost a system call per operation. It implements
// every operation of platform/platform.h with the same meaning as the
// system layers; this header adds the calls that set up and inspect the
// memory file system.
#pragma once

#include <cstddef>
#include <string>

namespace tessaly::platform::memory {

// Forgets every file, directory, open handle and lock.
void reset();
// Creates or replaces a file (its directory need not exist) or a directory.
void put_file(const std::string &path, const std::string &bytes);
void put_directory(const std::string &path);
// A file's bytes; false when no plain file has that exact name.
bool file_bytes(const std::string &path, std::string *bytes);
// Open handles at the moment (a closed area holds none).
int open_handles();

// Files grow to at most this size: a write past it fails as on a full disk.
inline constexpr std::size_t kDiskSize = std::size_t{16} << 20;
// The furthest byte any write since reset asked to reach, by path (as
// opened), whether or not the write was made.
std::size_t furthest_write(const std::string &path);

} // namespace tessaly::platform::memory
