#include "prog/tessaly/base_change_command.h"

#include <memory>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

// Prints the lines (they name the base's files), on standard output when the
// work was done, else on standard error; true when it was done.
bool print_change_report(const tessaly::Changed &report) {
    bool done = report.result == MAINT_DONE;
    for (const std::string &line : report.lines) print_line(done ? stdout : stderr, line);
    return done;
}

} // namespace

CLI::App *add_base_change_command(CLI::App &app, const std::string &name, const std::string &description,
                                  const std::string &not_indexed,
                                  std::function<tessaly::Changed(const std::string &path)> work) {
    auto area = std::make_shared<std::string>();
    CLI::App *cmd = add_command(app, name, description, [area, not_indexed, work] {
        AreaArg arg = parse_area_arg(*area);
        if (arg.kind != tessaly::Kind::indexed) throw UsageError(not_indexed);
        return int{print_change_report(work(arg.path)) ? STATUS_OK : STATUS_FAILED};
    });
    cmd->add_option("AREA", *area, "the indexed base: $NAME for NAME.fbd and NAME.fbi")->required();
    return cmd;
}

} // namespace toolkit
