/*
 * Routes a command's lines to standard output or standard error and copies them to the log file
 * and syslog. start() opens both logs, so it must precede the first line meant for them. The
 * printing methods write their line first and then pass it to log(). finish() belongs at the end:
 * it prints the gathered JSON, closes the log and tells of write failures recorded along the way.
 */
#include "prog/tessaly/report.h"

#include <cerrno>
#include <cstring>

#include "prog/tessaly/command.h"
#include "prog/tessaly/log_sink.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

// An area given in where wins over the current one; with neither area nor number known the result
// is "- #-".
std::string where_text(const Where &where, const std::string &current_area) {
    const std::string &area = where.area.empty() ? current_area : where.area;
    return (area.empty() ? std::string("-") : area) + " #" +
           (where.number ? std::to_string(*where.number) : std::string("-"));
}

} // namespace

void Report::start(const ReportOptions &options, const std::string &command) {
    options_ = options;
    command_ = command;
    if (!options.log_file.empty()) log_fd_ = open_log(options.log_file);
    if (options.syslog) open_system_log();
}

void Report::log(const Where &where, const std::string &line, bool failure) {
    if (log_fd_ < 0 && !options_.syslog) return;
    // One line each, whatever the text holds.
    std::string text = command_ + " " + where_text(where, current_area_) + ": " + (failure ? "error: " : "") + line;
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    // A failed write does not stop the command; it is only remembered, and finish() reports it
    // once.
    if (log_fd_ >= 0 && !append_log(log_fd_, log_timestamp() + " tessaly[" + std::to_string(process_id()) + "] " + text + "\n"))
        log_failed_ = true;
    if (options_.syslog) system_log(failure, text);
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
        // A message without a number appears as 0 in the JSON. The event's own fields are merged
        // afterwards, so a key of the same name there would replace the one set here.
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
        // The first object follows a plain line break and later ones a comma, so no comma trails;
        // an empty list comes out as "[]".
        const char *separator = "\n";
        for (const auto &object : gathered_) {
            std::printf("%s  %s", separator, shown_json(stdout, object.dump()).c_str());
            separator = ",\n";
        }
        std::fputs(gathered_.empty() ? "]\n" : "\n]\n", stdout);
        gathered_.clear();
    }
    if (log_fd_ >= 0) {
        // Closing can fail as well and counts as a lost line. The descriptor is then reset so that
        // a later log() does not write to a closed file.
        if (!close_log(log_fd_)) log_failed_ = true;
        log_fd_ = -1;
    }
    if (log_failed_) print_line(stderr, "tessaly: the log file " + options_.log_file + " could not take every line");
    // Lines are written as a command goes: a full disk or a closed reader
    // is seen here, after the last of them.
    errno = 0;
    // An earlier write may have failed and left only the stream's error flag, so ferror is asked
    // too; errno can then still be 0, and the message gives no reason.
    const bool output_failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (output_failed)
        print_line(stderr, std::string("tessaly: standard output could not take every line") +
                               (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
    return !log_failed_ && !output_failed;
}

Report &report() {
    static Report the_report;
    return the_report;
}

} // namespace toolkit
