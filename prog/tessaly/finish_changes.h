// The end of a command that changed an area: its lock given back and the
// area closed, each failure reported.
#pragma once

#include <string>

#include "tessaly/tessaly.hpp"

namespace toolkit {

// Unlocks area when it is locked, then closes it. False, with a line on
// standard error, when either fails: for an indexed base the changes of the
// batch could not all be stored (a full disk, a failing write); its journal
// keeps them and the next program to lock the base completes them.
[[nodiscard]] bool finish_changes(tessaly::Area &area, const std::string &name);

} // namespace toolkit
