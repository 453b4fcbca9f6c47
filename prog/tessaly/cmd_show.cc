// Placeholder for `tessaly show`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_show(CLI::App &app) { add_placeholder_command(app, "show"); }

} // namespace toolkit
