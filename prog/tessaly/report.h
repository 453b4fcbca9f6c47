// Where a command's lines go: one object that every command tells what it
// did and what failed, so that --quiet, --json, --log FILE and --syslog mean
// the same in each. Lines for people go to standard output (left out under
// --quiet), errors to standard error; every line also goes, timestamped and
// with its area and message number, to the log and to syslog when asked.
// Under --json the messages a command acted on are gathered as objects and
// printed as one JSON array by finish().
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace toolkit {

struct ReportOptions {
    bool quiet = false;
    std::string log_file; // empty: no log
    bool syslog = false;
};

// What a line is about: an area as named on the command line, and a
// message of it. The log shows "-" for what is not known.
struct Where {
    std::string area;
    std::optional<std::uint32_t> number;
};

// Something done to (or tried on) one message. line is what people read
// ("Trimmed #12 - written 2026-01-02"); fields are the JSON object's keys
// after "area", "number" and "result".
struct MessageEvent {
    Where where;
    std::string result; // "trimmed", "would trim", "failed" ...
    std::string line;
    bool failed = false; // the line is printed under --quiet too
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

class Report {
public:
    // Opens the log (appending) and syslog. The log file is refused when it
    // is a symbolic link or not a plain file; one it makes gets mode 0640.
    // Throws UsageError naming the file and the system's reason.
    void start(const ReportOptions &options, const std::string &command);
    // The command prints its messages as one JSON array.
    void gather_json() { json_ = true; }
    bool json() const { return json_; }
    bool quiet() const { return options_.quiet; }

    // The area the command works on now: what a line without an area of
    // its own (an error that ends the command) is logged with.
    void working_on(const std::string &area) { current_area_ = area; }

    // A line for people: on standard output unless --quiet (or --json,
    // which keeps standard output for the JSON alone), and logged.
    void say(const Where &where, const std::string &line);
    // An error: on standard error always ("tessaly: " is put in front), and
    // logged as such.
    void error(const Where &where, const std::string &line);
    // The same for a line that names its subject itself: printed as it is.
    void error_line(const Where &where, const std::string &line);
    // A message acted on: its line as say() prints it (a failure's even under
    // --quiet), its object gathered under --json.
    void message(const MessageEvent &event);
    // Prints the gathered JSON array; true when the log and standard output
    // took every line.
    [[nodiscard]] bool finish();
    // Whether lines go to a log or to syslog: a line made only for them
    // need not be made otherwise.
    bool logs() const { return log_fd_ >= 0 || options_.syslog; }
    // A line only for the log and syslog (the command printed it itself).
    void log(const Where &where, const std::string &line, bool failure);

private:

    ReportOptions options_;
    std::string command_, current_area_;
    int log_fd_ = -1;
    bool log_failed_ = false;
    bool json_ = false;
    std::vector<nlohmann::ordered_json> gathered_;
};

// The one report of this run of the program.
Report &report();

} // namespace toolkit
