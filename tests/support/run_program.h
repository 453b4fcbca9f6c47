// Runs one of the built programs and captures what it prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramResult {
    int exit_status = -1; // -1 when the program did not exit normally
    std::string output;   // standard output and standard error together
};

// Runs program with args in working directory cwd. With a time limit the
// program is ended (SIGALRM) when it runs longer: exit_status is then -1.
ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &cwd, unsigned time_limit_seconds = 0);
// The same, with in_child called in the child before the program starts (to
// set its environment or take another user's identity); it may _exit.
ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &cwd, const std::function<void()> &in_child,
                          unsigned time_limit_seconds = 0);

// The two builds of the purge program: linked statically, and bound to the
// shared library.
std::vector<std::string> purge_programs();

} // namespace testing_support
