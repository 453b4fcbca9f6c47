// `tessaly repair AREA`: brings a damaged indexed or JAM base back to one that
// check passes, keeping every intact message.
#include <memory>

#include "prog/tessaly/base_change_command.h"

namespace toolkit {

// Adds the repair command through add_base_change_command, as a callback that passes path, kind
// and the --force setting to tessaly::repair_area and returns its result. The flag is added
// afterwards to the command the helper returns; callback and option share one bool, which parsing
// sets and the callback reads later.
void register_repair(CLI::App &app) {
    // On the heap and shared because the callback and the option are used after this function has
    // returned, when a local bool would be gone. It starts false, so a run without --force passes
    // false.
    auto force = std::make_shared<bool>(false);
    CLI::App *cmd = add_base_change_command(
        app, "repair",
        "Repair a damaged indexed base so that `tessaly check` passes, keeping every\n"
        "intact message (a frame with a whole frame header and message header). Messages\n"
        "keep their unique ids wherever the index still names their frame, in the order\n"
        "of those ids; intact messages that no index entry names, or whose id is repeated\n"
        "or 4294967295, follow, in file order, with new ids above every id in use (all\n"
        "are numbered afresh from 1 when none are left); frames holding no intact message go to the\n"
        "free chain. Only frame headers, the base's header and the index are written:\n"
        "no message moves. Works under the base's lock and refuses while another\n"
        "process holds it; prints what it changed. A healthy base is left untouched.\n"
        "A data file that does not start with a base header (record size 256, frame\n"
        "header size 28) is not written unless --force is given; a base whose files\n"
        "have other names (hard links) never is.\n"
        "A JAM base (NAME with NAME.jhr) is repaired from what its files hold: the\n"
        "index rebuilt from the headers (each names its own number), a subfield\n"
        "length crashmail's maintenance wrote back put back, a text or subfields past\n"
        "their file cut to what is there, the active count counted again; under the\n"
        "lock byte crashmail takes, which --force does not change.\n"
        "Exit status 0 when the base is healthy afterwards, 1 when it could not be\n"
        "opened, locked or made healthy, 2 for a directory area.",
        "repair works on indexed bases ($NAME) and JAM bases; for a directory area, `tessaly check` names the files to look at",
        [force](const std::string &path, tessaly::Kind kind) {
            // Read when the command runs, not when the lambda is made, so it sees what parsing
            // stored.
            return tessaly::repair_area(path, kind, *force);
        });
    // CLI11 keeps only a reference to the bool; the callback's copy of the pointer keeps it alive,
    // so that capture must stay by value.
    cmd->add_flag("--force", *force, "write into a data file whose header is not a base's");
}

} // namespace toolkit
