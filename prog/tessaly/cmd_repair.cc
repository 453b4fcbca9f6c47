// Placeholder for `tessaly repair`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_repair(CLI::App &app) { add_placeholder_command(app, "repair"); }

} // namespace toolkit
