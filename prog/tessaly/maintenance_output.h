// What check, repair and pack print: the findings as a table or as JSON,
// and a percentage on standard error while the area is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessaly/maintenance.hpp"

namespace toolkit {

// The findings as a table for people: severity, message, frame and text in
// aligned columns ("-" where a finding names no message or frame).
std::vector<std::string> finding_table(const std::vector<tessaly::Finding> &findings);
// A JSON array of {"severity", "message", "frame", "text"} objects.
std::string findings_json(const std::vector<tessaly::Finding> &findings);

// "what: NN%" on standard error, only when it is a terminal (so that cron
// mail stays clean), cleared when the object goes.
class PercentLine {
public:
    explicit PercentLine(const char *what);
    ~PercentLine();
    PercentLine(const PercentLine &) = delete;
    PercentLine &operator=(const PercentLine &) = delete;

    void update(std::uint64_t done, std::uint64_t total);
    // The update as the maintenance calls take it; valid while this is.
    tessaly::MaintProgress callback() {
        return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
    }

private:
    const char *what_;
    bool enabled_;
    bool printed_ = false;
    int last_percent_ = -1;
};

} // namespace toolkit
