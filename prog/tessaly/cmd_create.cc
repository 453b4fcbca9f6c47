// tessaly create AREA: a new, empty area of either kind. Nothing that exists
// under the area's names is overwritten, followed or emptied: each name is
// made exclusively, and a name that is taken in any way (a file, a
// directory, a symbolic link, a dangling one) stops the command with
// nothing changed.
#include <stdexcept>
#include <string>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/report.h"
#include "tessaly/maintenance.hpp"

namespace toolkit {

namespace {

// The library makes the area's names exclusively and deletes those it made
// when a later step fails.
void create_area(const AreaArg &arg) {
    const std::string &path = arg.path;
    const bool indexed = arg.kind == tessaly::Kind::indexed;
    if (indexed && path.size() >= MAINT_BASE_PATH_SIZE)
        throw UsageError("the path of a base holds at most " + std::to_string(MAINT_BASE_PATH_SIZE - 1) +
                         " characters: " + path);
    if (indexed && (path.empty() || path.back() == '/')) throw UsageError("$" + path + " names no base: it ends in /");
    const tessaly::Changed made = tessaly::create_area(path, arg.kind);
    if (made.result != MAINT_DONE) throw std::runtime_error(made.lines.at(0));
    if (indexed)
        report().say({"$" + path, {}}, "Created the indexed base " + path + " (" + path + ".fbd, " + path + ".fbi)");
    else if (arg.kind == tessaly::Kind::jam)
        report().say({path + ".jhr", {}}, "Created the JAM base " + path + " (" + path + ".jhr, .jdt, .jdx, .jlr)");
    else
        report().say({path, {}}, "Created the directory area " + path);
}

} // namespace

void register_create(CLI::App &app) {
    static std::string area;
    CLI::App *cmd = add_command(
        app, "create",
        "Create a new, empty area: $NAME makes the indexed base NAME.fbd and NAME.fbi, any other AREA a "
        "directory area (one level: its parent must exist), NAME.jhr the JAM base NAME (NAME.jhr, .jdt, .jdx and "
        ".jlr). Nothing is overwritten: when a file, directory or symbolic link of one of the names exists "
        "(NAME.fbd, NAME.fbi or the journal NAME.fbj for a base; the four files of a JAM base), nothing is "
        "created and the exit status is 1.",
        [] {
            create_area(parse_area_arg(area));
            return int{STATUS_OK};
        });
    cmd->add_option("AREA", area, "the new area: a directory, $NAME for an indexed base or NAME.jhr for a JAM base")->required();
}

} // namespace toolkit
