// How a toolkit command plugs into the program: its cmd_NAME.cc defines
// register_NAME, which declares the command's options with CLI11 and hands
// add_command the function that does the work.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace toolkit {

// Exit statuses of every command.
enum Status : int {
    STATUS_OK = 0,     // the work was done and nothing failed
    STATUS_FAILED = 1, // something failed, or damage was found
    STATUS_USAGE = 2,  // bad usage or an unreadable configuration
};

// Thrown by a command for a usage mistake found after parsing; the program
// prints the text and ends with STATUS_USAGE.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Adds the subcommand name to app. When it is chosen, run is called after
// the whole command line has been parsed, with the library started and its
// limits raised (area_limits.h); its result is the exit status. A tessaly::Error that
// escapes it is printed and gives STATUS_FAILED.
CLI::App *add_command(CLI::App &app, const std::string &name, const std::string &description,
                      std::function<int()> run);

// The check of a number on the command line: decimal digits only, from
// min to max. A failure reads "NAME must be a number from MIN to MAX: TEXT".
CLI::Validator whole_number(std::uint32_t min, std::uint32_t max);

// A command not built yet: takes AREA and fails with a message.
void add_placeholder_command(CLI::App &app, const std::string &name);

#define TESSALY_COMMAND(name) void register_##name(CLI::App &app);
#include "prog/tessaly/commands.def"
#undef TESSALY_COMMAND

// Builds the whole command line (every command registered) and runs it.
int run_toolkit(int argc, const char *const *argv);

} // namespace toolkit
