#include "prog/tessaly/base_change_command.h"

#include <memory>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/lock_wait.h"
#include "prog/tessaly/report.h"

namespace toolkit {

namespace {

using ChangeReport = tessaly::Changed;

// Prints the lines (they name the base's files), on standard output when the
// work was done, else on standard error; true when it was done.
bool print_change_report(const std::string &area, const ChangeReport &report) {
    bool done = report.result == MAINT_DONE;
    for (const std::string &line : report.lines) {
        if (done)
            toolkit::report().say({area, {}}, line);
        else
            toolkit::report().error_line({area, {}}, line);
    }
    return done;
}

// The work, done again while another process holds the base's lock (the
// work refuses then, before it changes anything) and the patience lasts.
ChangeReport work_waiting(const std::string &path, tessaly::Kind kind,
                          const std::function<ChangeReport(const std::string &path, tessaly::Kind kind)> &work) {
    ChangeReport report;
    // Held before the attempt or after it: a holder that let go between the
    // refusal and the question is asked again too.
    bool held_before = false;
    const bool done = wait_while_busy(
        [&] {
            held_before = base_locked_elsewhere(path);
            report = work(path, kind);
            return report.result != MAINT_REFUSED;
        },
        [&] { return held_before || base_locked_elsewhere(path); });
    if (!done && base_locked_elsewhere(path)) {
        lib_error = LIB_OK;
        report.lines.push_back("tessaly: " + lock_failure(path));
    }
    return report;
}

} // namespace

CLI::App *add_base_change_command(CLI::App &app, const std::string &name, const std::string &description,
                                  const std::string &not_indexed,
                                  std::function<tessaly::Changed(const std::string &path, tessaly::Kind kind)> work) {
    auto area = std::make_shared<std::string>();
    CLI::App *cmd = add_command(app, name, description, [area, name, not_indexed, work] {
        AreaArg arg = parse_area_arg(*area);
        if (arg.kind != tessaly::Kind::indexed && arg.kind != tessaly::Kind::jam) throw UsageError(not_indexed);
        return int{print_change_report(*area, work_waiting(arg.path, arg.kind, work)) ? STATUS_OK : STATUS_FAILED};
    });
    cmd->add_option("AREA", *area, "the base: $NAME for NAME.fbd and NAME.fbi, or NAME for a JAM base's NAME.jhr")->required();
    return cmd;
}

} // namespace toolkit
