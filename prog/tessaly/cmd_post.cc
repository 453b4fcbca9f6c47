// Placeholder for `tessaly post`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_post(CLI::App &app) { add_placeholder_command(app, "post"); }

} // namespace toolkit
