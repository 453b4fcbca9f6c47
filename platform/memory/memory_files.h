// The in-memory platform layer: files and directories held in this process,
// for programs that run the library millions of times (the fuzz targets),
// where real files would cost a system call per operation. It implements
// every operation of platform/platform.h with the same meaning as the
// system layers; this header adds the calls that set up and inspect the
// memory file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// The files as they stand: every name (directories too) with the file it
// names, and every named file's bytes. Files keep their numbers (what
// file_identity reports) when an image is installed again, as a disk keeps
// its inodes across a restart.
struct ImageFile {
    bool directory = false;
    std::string bytes;
};
struct Image {
    std::map<std::string, std::uint64_t> names; // path -> file number
    std::map<std::uint64_t, ImageFile> files;
};
Image image();
// Forgets everything (as reset) and puts the image in place.
void install(const Image &image);

// Every change of the files, in the order made, while recording: what a
// power-loss harness needs to build the states a crash could leave.
struct Change {
    enum class Kind {
        kWrite,     // bytes at offset of file inode
        kLength,    // file inode cut or grown to offset bytes
        kCreate,    // the new file or directory inode named path
        kRename,    // inode's name path became to
        kDelete,    // the name path (of inode) removed
        kSyncFile,  // file inode's data synced
        kSyncEntry, // the directory entry of path synced (its directory)
    };
    Kind kind = Kind::kWrite;
    std::uint64_t inode = 0;
    std::string path, to;
    std::uint64_t offset = 0;
    std::string bytes;
};
// Starts an empty record; stop_recording hands it over and stops.
void start_recording();
std::vector<Change> stop_recording();
std::size_t changes_recorded();

} // namespace tessaly::platform::memory
