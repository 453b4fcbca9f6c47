// Placeholder for `tessaly trim`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_trim(CLI::App &app) { add_placeholder_command(app, "trim"); }

} // namespace toolkit
