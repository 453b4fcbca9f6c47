// Placeholder for `tessaly purge`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_purge(CLI::App &app) { add_placeholder_command(app, "purge"); }

} // namespace toolkit
