// A command line that names a command or an option the toolkit does not
// have, told in a short message that names the nearest one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace toolkit {

// The name of candidates nearest to typed, letter case aside: one edit (a
// letter added, dropped or changed, or two neighbours swapped) away from a
// typed name of three to five characters, up to two from a longer one; else
// the only candidate that a typed name of three or more characters begins.
// nullopt when none is near.
std::optional<std::string> nearest_name(const std::string &typed, const std::vector<std::string> &candidates);

// The first unknown command or option of the command line for app (whose
// subcommands are the commands): "unknown command 'lsit'; did you mean
// 'list'?", "unknown option '--jsno' of list; did you mean '--json'?".
// nullopt when every name is known.
std::optional<std::string> unknown_name(CLI::App &app, int argc, const char *const *argv);

} // namespace toolkit
