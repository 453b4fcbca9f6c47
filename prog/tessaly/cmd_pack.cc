// Placeholder for `tessaly pack`, replaced by the command's own file.
#include "prog/tessaly/command.h"

namespace toolkit {

void register_pack(CLI::App &app) { add_placeholder_command(app, "pack"); }

} // namespace toolkit
