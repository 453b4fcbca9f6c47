// A fresh, empty directory for one test, removed with everything in it at
// the end of the test.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool path_exists(const std::string &path);

// A file's bytes and its time of last change, to show that nothing wrote it
// (not even the bytes it held).
struct FileState {
    std::string bytes;
    std::filesystem::file_time_type changed;
    bool operator==(const FileState &) const = default;
};
// Every regular file under dir, by name relative to it.
std::map<std::string, FileState> file_states(const std::string &dir);

} // namespace testing_support
