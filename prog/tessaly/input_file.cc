#include "prog/tessaly/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstring>

#include "prog/tessaly/command.h"

namespace toolkit {

namespace {

// A file opened to read its bytes: on Windows in binary mode (no CR LF
// translation), elsewhere without becoming the controlling terminal.
#ifdef _WIN32
constexpr int kInputFlags = O_RDONLY | O_BINARY;
#else
constexpr int kInputFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
#endif

// All bytes of fd; the errno of the failure otherwise. A directory is
// refused before reading: some systems read one as bytes.
int read_all(int fd, std::string *out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out->append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::string read_input_file(const std::string &path, const std::string &what) {
    std::string bytes;
    int fd = open(path.c_str(), kInputFlags);
    int error = fd < 0 ? errno : read_all(fd, &bytes);
    if (fd >= 0) close(fd);
    if (error != 0) throw UsageError("cannot read the " + what + " " + path + ": " + std::strerror(error));
    return bytes;
}

std::string read_standard_input() {
    std::string bytes;
#ifdef _WIN32
    _setmode(STDIN_FILENO, O_BINARY); // a message's bytes, CR LF untranslated
#endif
    if (int error = read_all(STDIN_FILENO, &bytes); error != 0)
        throw UsageError(std::string("cannot read standard input: ") + std::strerror(error));
    return bytes;
}

} // namespace toolkit
