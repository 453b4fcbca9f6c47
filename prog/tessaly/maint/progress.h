// A progress line on standard error, shown only when standard error is a
// terminal (so that cron mail stays clean) and cleared when the work ends.
#pragma once

#include <cstdint>

namespace tessaly::maint {

class Progress {
public:
    // what: a word for the work, such as "checking".
    explicit Progress(const char *what);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(std::uint64_t done, std::uint64_t total);

private:
    const char *what_;
    bool enabled_;
    bool printed_ = false;
    int last_percent_ = -1;
};

} // namespace tessaly::maint
