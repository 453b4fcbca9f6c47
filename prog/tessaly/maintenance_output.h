// What check, repair and pack print: the findings as a table or as JSON
// (their percentage while an area is read is a toolkit::Progress).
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

} // namespace toolkit
