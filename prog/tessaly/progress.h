// Progress of long work on standard error, only when it is a terminal (so
// cron mail stays clean).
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
