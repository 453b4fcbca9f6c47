// A child process that reports, line by line through a pipe, the changes
// that returned 0 before it was ended (the platform's crash fault) or ran
// to its end: for the crash sweeps.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ChildEnd {
    bool crashed = false; // ended by the crash fault
    bool failed = false;  // neither crashed nor ended with status 0
    std::vector<std::string> lines;
};

// Runs body(report) in a child, which must end with _exit; report is the
// pipe's writing end (report_line writes one line there).
ChildEnd run_reporting_child(const std::function<void(int report)> &body);
// Writes line and a newline with the system's write, which no fault counts;
// ends the child (status 3) when it cannot.
void report_line(int report, const std::string &line);

} // namespace testing_support
