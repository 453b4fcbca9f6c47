// `tessaly check AREA [--json]`: every invariant of an indexed base or of a
// directory area, one finding a line; exit status 1 when damage was found.
#include <cstdio>
#include <memory>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/maintenance_output.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

// The option values live in shared pointers because the callback runs after this function has
// returned; its copies keep alive the same string and flag that the options below write into.
void register_check(CLI::App &app) {
    auto area = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    CLI::App *cmd = add_command(
        app, "check",
        "Check an area and report every fault found, one a line: damage (the area is not\n"
        "as the library keeps it; repair an indexed base with `tessaly repair`) or a\n"
        "warning (nothing is broken, but something may go wrong). Indexed base: every\n"
        "frame on exactly one chain, links agreeing both ways, the index in the order\n"
        "of the message chain, counts, unique ids rising below the next id, frame\n"
        "lengths, To hashes, the free chain made of free frames, and (a warning) a\n"
        "journal holding a change that was not finished. Directory area: files\n"
        "shorter than a message header, names that are not message numbers, symbolic\n"
        "links, two files for one number, a high-water mark past the highest message,\n"
        "and (a warning) an ordinary message in 1.msg, where tossers keep their\n"
        "high-water mark. Reads only. Exit status 0 with nothing or only warnings\n"
        "found, 1 with damage or when the area cannot be read.",
        [area, json] {
            AreaArg arg = parse_area_arg(*area);
            refuse_non_base(arg);
            // The check runs inside its own lambda so that the progress display is destroyed
            // before any finding or error is printed.
            tessaly::Checked report = [&] {
                // The total starts at 0 because the real one is only learnt from the check, which
                // passes it with each update.
                Progress progress("checking", 0, Progress::Shape::percent);
                return tessaly::check_area(arg.path, arg.kind, [&](std::uint64_t done, std::uint64_t total) {
                    progress.update(done, total);
                });
            }();
            // Done and damaged both mean that the check ran through and has findings to show. Any
            // other result prints its lines to stderr and stops here, so with --json no array is
            // written.
            if (report.result != MAINT_DONE && report.result != MAINT_DAMAGED) {
                for (const std::string &line : report.lines) print_line(stderr, "tessaly: " + line);
                return int{STATUS_FAILED};
            }
            if (*json) {
                std::printf("%s\n", shown_json(stdout, findings_json(report.findings)).c_str());
            } else {
                // Findings quote file names and bytes of the area.
                for (const std::string &line : finding_table(report.findings)) print_line(stdout, line);
                std::size_t damage = 0;
                // The damage flag counts as 1 when set, and what remains are warnings: five
                // findings with two flagged print "2 damage, 3 warnings".
                for (const auto &f : report.findings) damage += f.damage;
                std::printf("%s: %zu damage, %zu warnings\n", shown(stdout, *area).c_str(), damage,
                            report.findings.size() - damage);
            }
            // The status follows the result of the check, not the count above, so it is the same
            // with --json, where nothing is counted.
            return int{report.result == MAINT_DAMAGED ? STATUS_FAILED : STATUS_OK};
        });
    // Bound to the shared string itself, which is filled during parsing, before the callback reads
    // it.
    cmd->add_option("AREA", *area, "the area: a directory of *.msg files, or $NAME for an indexed base")->required();
    cmd->add_flag("--json", *json,
                  "print a JSON array of findings instead, each with the keys severity (\"damage\" or "
                  "\"warning\"), message (number or null), frame (offset or null) and text");
}

} // namespace toolkit
