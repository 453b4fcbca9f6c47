// Where the report's log lines go, as each system provides it: the --log
// file (appended to, refused unless a plain file of one name) and the
// system's log (--syslog).
#pragma once

#include <string>

namespace toolkit {

// The log file path, opened to append; throws UsageError when it is a
// symbolic link, not a plain file, has a second name or cannot be opened.
int open_log(const std::string &path);
// All of bytes appended; false when they could not be.
[[nodiscard]] bool append_log(int fd, const std::string &bytes);
[[nodiscard]] bool close_log(int fd);

// The system's log; throws UsageError where the system has none.
void open_system_log();
void system_log(bool failure, const std::string &line);

// 2026-12-31T20:45:00+0100, local time.
std::string log_timestamp();
long process_id();

} // namespace toolkit
