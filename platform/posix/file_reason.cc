/*
 * Turns the reasons a path cannot be used into text, with no value when no obstacle was found. The
 * checks ask the system itself and keep nothing open, so an answer describes only that moment and
 * a later open can still fail. A file still to be made is judged as a file if its name is taken,
 * otherwise by its parent directory.
 */
#include "platform/file_reason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaly::platform {

namespace {

// The error number comes in as an argument, so errno is read before the string building here can
// change it.
std::string refused(const char *what, const std::string &path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives "", which the caller must turn into ".".
std::string parent_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::optional<std::string> file_refusal(const std::string &path, Access access) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return refused("cannot open", path, errno);
    if (S_ISLNK(st.st_mode)) return "cannot open " + path + ": it is a symbolic link";
    if (S_ISDIR(st.st_mode)) return refused("cannot open", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return "cannot open " + path + ": it is not a plain file";
    // Non-blocking: a FIFO put in place since the lstat does not hang the open.
    int flags = (access == Access::kWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Without O_CREAT or O_TRUNC this tests permission and leaves the contents alone.
    int fd = open(path.c_str(), flags);
    if (fd < 0) return refused("cannot open", path, errno);
    close(fd);
    if (access == Access::kWrite && st.st_nlink > 1)
        return "cannot change " + path + ": it has " + std::to_string(st.st_nlink) + " hard links";
    return std::nullopt;
}

std::optional<std::string> directory_refusal(const std::string &path, Access access) {
    const std::string shown = path.empty() ? "." : path;
    struct stat st;
    // Unlike the lstat for files, stat follows links, so a link to a directory passes.
    if (stat(shown.c_str(), &st) != 0) return refused("cannot open", shown, errno);
    if (!S_ISDIR(st.st_mode)) return refused("cannot open", shown, ENOTDIR);
    int fd = open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return refused("cannot list", shown, errno);
    close(fd);
    // Adding an entry takes both write and search permission; AT_EACCESS tests the effective ids,
    // as open does.
    if (access == Access::kWrite && faccessat(AT_FDCWD, shown.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return refused("cannot write in", shown, errno);
    return std::nullopt;
}

std::optional<std::string> made_file_refusal(const std::string &path) {
    struct stat st;
    // Since lstat sees the link itself, a dangling link counts as existing and is refused.
    if (lstat(path.c_str(), &st) == 0) return file_refusal(path, Access::kWrite);
    const std::string parent = parent_of(path);
    if (faccessat(AT_FDCWD, parent.empty() ? "." : parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return refused("cannot create", path, errno);
    return std::nullopt;
}

} // namespace tessaly::platform
