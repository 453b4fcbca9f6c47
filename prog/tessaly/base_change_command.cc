#include "prog/tessaly/base_change_command.h"

#include <memory>

#include "prog/tessaly/area_arg.h"

namespace toolkit {

CLI::App *add_base_change_command(CLI::App &app, const std::string &name, const std::string &description,
                                  const std::string &not_indexed,
                                  std::function<tessaly::maint::ChangeReport(const std::string &path)> work) {
    auto area = std::make_shared<std::string>();
    CLI::App *cmd = add_command(app, name, description, [area, not_indexed, work] {
        AreaArg arg = parse_area_arg(*area);
        if (arg.kind != tessaly::Kind::indexed) throw UsageError(not_indexed);
        return int{tessaly::maint::print_change_report(work(arg.path)) ? STATUS_OK : STATUS_FAILED};
    });
    cmd->add_option("AREA", *area, "the indexed base: $NAME for NAME.fbd and NAME.fbi")->required();
    return cmd;
}

} // namespace toolkit
