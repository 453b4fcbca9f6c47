#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "prog/tessaly/command.h"
#include "prog/tessaly/log_sink.h"

namespace toolkit {

// The log is appended to, never followed through a symbolic link, and must
// be a plain file of one name: a FIFO or a device would hang or misdirect
// the lines, a hard link would carry them into another file. O_NONBLOCK
// keeps the open of a FIFO from waiting for a reader.
int open_log(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
                  0640);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) throw UsageError("the log file " + path + " is a symbolic link: not written through");
        // A FIFO that nobody reads, or a device without its driver.
        if (error == ENXIO) throw UsageError("the log file " + path + " is not a plain file: not written");
        throw UsageError("cannot open the log file " + path + ": " + std::strerror(error));
    }
    struct stat st;
    std::string refusal;
    if (fstat(fd, &st) != 0)
        refusal = std::string("cannot open the log file ") + path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "the log file " + path + " is not a plain file: not written";
    else if (st.st_nlink != 1)
        refusal = "the log file " + path + " has another name (a hard link): not written";
    if (!refusal.empty()) {
        close(fd);
        throw UsageError(refusal);
    }
    return fd;
}

bool append_log(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool close_log(int fd) { return close(fd) == 0; }

void open_system_log() { openlog("tessaly", LOG_PID, LOG_USER); }

void system_log(bool failure, const std::string &line) { syslog(failure ? LOG_ERR : LOG_INFO, "%s", line.c_str()); }

std::string log_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &t);
    return text;
}

long process_id() { return static_cast<long>(getpid()); }

} // namespace toolkit
