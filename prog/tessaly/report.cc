#include "prog/tessaly/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <syslog.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>

#include "prog/tessaly/command.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

#ifdef _WIN32
// Windows has no system log, and its opens have no way to refuse a link
// under the log's name: both options are refused rather than followed.
[[noreturn]] int open_log(const std::string &) {
    throw UsageError("--log is not available on Windows");
}
void open_syslog() { throw UsageError("--syslog is not available on Windows"); }
void to_syslog(bool, const std::string &) {}
std::string timestamp() { return {}; }
#else
void open_syslog() { openlog("tessaly", LOG_PID, LOG_USER); }
void to_syslog(bool failure, const std::string &text) { syslog(failure ? LOG_ERR : LOG_INFO, "%s", text.c_str()); }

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

// 2026-12-31T20:45:00+0100, local time.
std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &t);
    return text;
}
#endif

std::string where_text(const Where &where, const std::string &current_area) {
    const std::string &area = where.area.empty() ? current_area : where.area;
    return (area.empty() ? std::string("-") : area) + " #" +
           (where.number ? std::to_string(*where.number) : std::string("-"));
}

bool write_all(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void Report::start(const ReportOptions &options, const std::string &command) {
    options_ = options;
    command_ = command;
    if (!options.log_file.empty()) log_fd_ = open_log(options.log_file);
    if (options.syslog) open_syslog();
}

void Report::log(const Where &where, const std::string &line, bool failure) {
    if (log_fd_ < 0 && !options_.syslog) return;
    // One line each, whatever the text holds.
    std::string text = command_ + " " + where_text(where, current_area_) + ": " + (failure ? "error: " : "") + line;
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    if (log_fd_ >= 0 && !write_all(log_fd_, timestamp() + " tessaly[" + std::to_string(getpid()) + "] " + text + "\n"))
        log_failed_ = true;
    if (options_.syslog) to_syslog(failure, text);
}

void Report::say(const Where &where, const std::string &line) {
    if (!options_.quiet && !json_) print_line(stdout, line);
    log(where, line, false);
}

void Report::error(const Where &where, const std::string &line) {
    print_line(stderr, "tessaly: " + line);
    log(where, line, true);
}

void Report::error_line(const Where &where, const std::string &line) {
    print_line(stderr, line);
    log(where, line, true);
}

void Report::message(const MessageEvent &event) {
    if (json_) {
        nlohmann::ordered_json object = {{"area", event.where.area}, {"number", event.where.number.value_or(0)},
                                         {"result", event.result}};
        object.update(event.fields);
        gathered_.push_back(std::move(object));
    } else if (!options_.quiet || event.failed) {
        print_line(stdout, event.line);
    }
    log(event.where, event.line, event.failed);
}

bool Report::finish() {
    if (json_) {
        std::fputs("[", stdout);
        const char *separator = "\n";
        for (const auto &object : gathered_) {
            std::printf("%s  %s", separator, shown_json(stdout, object.dump()).c_str());
            separator = ",\n";
        }
        std::fputs(gathered_.empty() ? "]\n" : "\n]\n", stdout);
        gathered_.clear();
    }
    if (log_fd_ >= 0) {
        if (close(log_fd_) != 0) log_failed_ = true;
        log_fd_ = -1;
    }
    if (log_failed_) print_line(stderr, "tessaly: the log file " + options_.log_file + " could not take every line");
    return !log_failed_;
}

Report &report() {
    static Report the_report;
    return the_report;
}

} // namespace toolkit
