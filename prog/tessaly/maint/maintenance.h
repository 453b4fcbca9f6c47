// The maintenance operations as the toolkit's commands run them: check of
// either storage type, repair and pack of an indexed base under its region
// lock. Each returns what it found or did as lines for people, and a status
// the command turns into its exit status.
#pragma once

#include <string>
#include <vector>

#include "prog/tessaly/maint/finding.h"

namespace tessaly::maint {

enum class Outcome {
    kDone,    // the work was done (or there was none to do)
    kFailed,  // the area could not be opened, read or written, or stays damaged
    kRefused, // another process holds the base's lock, or the base is damaged (pack)
};

struct CheckReport {
    Outcome outcome = Outcome::kDone;
    std::string error; // when not kDone
    Findings findings;
};

// path: the area's directory, or the base's path without .fbd/.fbi.
// Each shows progress on standard error when it is a terminal.
CheckReport check_area(const std::string &path, bool indexed);

struct ChangeReport {
    Outcome outcome = Outcome::kDone;
    std::vector<std::string> lines; // what was changed, or why not
};

// Makes a damaged base whole (see base_repair.h); a healthy base is left
// untouched. Like every change, it refuses a data file that does not start
// with a plausible base header; the forced repair writes into it all the
// same.
ChangeReport repair_base(const std::string &path);
ChangeReport force_repair_base(const std::string &path);
// Packs a healthy base (see base_pack.h); refuses a damaged one.
ChangeReport pack_base(const std::string &path);

} // namespace tessaly::maint
