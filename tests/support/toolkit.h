// Running the toolkit program `tessaly` in tests, and snapshots of a
// directory's files for byte-for-byte comparisons.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace testing_support {

// Runs tessaly with args in cwd; output is standard output and error. A
// time limit as for run_program.
ProgramResult run_tessaly(const std::vector<std::string> &args, const std::string &cwd,
                          unsigned time_limit_seconds = 0);
// The same with standard input read from the file input.
ProgramResult run_tessaly_with_input(const std::vector<std::string> &args, const std::string &cwd,
                                     const std::string &input, unsigned time_limit_seconds = 0);

// The path of a copy of tessaly that every user may run, for tests that
// run it as another user: the build tree may lie where that user cannot
// reach (a package build's private directory). Made once per process.
const std::string &toolkit_for_any_user();

// Every regular file under dir (relative name -> contents).
std::map<std::string, std::string> snapshot(const std::string &dir);

// s with every from replaced by to ("Would delete" lines into "Nuked").
std::string replace_all(std::string s, const std::string &from, const std::string &to);

} // namespace testing_support
