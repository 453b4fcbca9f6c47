// Placeholder for `tessaly check`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_check(CLI::App &app) { add_placeholder_command(app, "check"); }

} // namespace toolkit
