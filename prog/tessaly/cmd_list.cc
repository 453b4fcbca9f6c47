// Placeholder for `tessaly list`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_list(CLI::App &app) { add_placeholder_command(app, "list"); }

} // namespace toolkit
