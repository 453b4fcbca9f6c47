// The shape shared by repair and pack: a command on one indexed or JAM base
// that changes it under its lock and prints what it did.
#pragma once

#include <functional>
#include <string>

#include "prog/tessaly/command.h"
#include "tessaly/maintenance.hpp"

namespace toolkit {

// not_indexed: the usage error given for a directory area. Returns the
// command, for options of its own.
CLI::App *add_base_change_command(CLI::App &app, const std::string &name, const std::string &description,
                                  const std::string &not_indexed,
                                  std::function<tessaly::Changed(const std::string &path, tessaly::Kind kind)> work);

} // namespace toolkit
