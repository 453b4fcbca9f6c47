/*
 * Gives a test its own directory under the system's temporary path, plus helpers that handle whole
 * files as byte strings. The object's lifetime bounds the directory's, so names from file() are
 * useful only while it exists.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tessaly-test-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so templ holds the real name only after this call.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string.
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool path_exists(const std::string &path) { return std::filesystem::exists(path); }

std::map<std::string, FileState> file_states(const std::string &dir) {
    namespace fs = std::filesystem;
    std::map<std::string, FileState> files;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = {read_file(e.path().string()), e.last_write_time()};
    return files;
}

} // namespace testing_support
