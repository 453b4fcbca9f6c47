// Progress of long work on standard error, only when it is a terminal (so
// cron mail stays clean), cleared when the object goes: the toolkit's one
// progress line, as a count ("Scanning 120/5000", at most five times a
// second) or as a percentage ("checking:  42%", when it changes).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace toolkit {

class Progress {
public:
    enum class Shape { count, percent };

    explicit Progress(std::string what, std::uint64_t total = 0, Shape shape = Shape::count);
    ~Progress(); // clears the line
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(std::uint64_t done);
    // The same where the total is learnt as the work goes (as the
    // maintenance calls tell it).
    void update(std::uint64_t done, std::uint64_t total) {
        total_ = total;
        update(done);
    }

private:
    std::string what_;
    std::uint64_t total_;
    Shape shape_;
    bool shown_ = false;
    bool active_;
    std::chrono::steady_clock::time_point last_{};
    int last_percent_ = -1;
};

} // namespace toolkit
