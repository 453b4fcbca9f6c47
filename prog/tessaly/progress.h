// Progress of long work on standard error ("WHAT DONE/TOTAL", at most five
// times a second), only when it is a terminal (so cron mail stays clean):
// the toolkit's one progress line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace toolkit {

class Progress {
public:
    Progress(std::string what, std::uint64_t total);
    ~Progress(); // clears the line
    void update(std::uint64_t done);
    // The same where the total is learnt as the work goes (as the
    // maintenance calls tell it).
    void update(std::uint64_t done, std::uint64_t total) {
        total_ = total;
        update(done);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

private:
    std::string what_;
    std::uint64_t total_;
    bool shown_ = false;
    bool active_;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace toolkit
