/*
 * Builds the command line with CLI11, finds the command chosen on it and runs that command within
 * a common setup and error handling. run_toolkit adds the global options and registers the
 * commands listed in commands.def. Parsing only stores the chosen command's function in
 * chosen_command; run_chosen calls it once the parse has succeeded, so options given after the
 * command's name count too. Exceptions derived from std::exception that leave a command become an
 * error line and an exit status here.
 */
#include "prog/tessaly/command.h"

#include <cstdio>
#include <exception>
#include <sstream>

#include "prog/tessaly/area_limits.h"
#include "prog/tessaly/lock_wait.h"
#include "prog/tessaly/report.h"
#include "prog/tessaly/terminal_text.h"
#include "prog/tessaly/unknown_name.h"
#include "tessaly/tessaly.hpp"
#include "tessaly/version.h"

namespace toolkit {

namespace {

// The work of the command chosen on the command line, set while parsing.
std::function<int()> chosen_command;

// The options of every command, given before or after its name.
struct GlobalOptions {
    ReportOptions report;
    std::uint32_t wait_seconds = kDefaultLockWaitSeconds;
};

void add_global_options(CLI::App &app, GlobalOptions &o) {
    app.add_flag("-q,--quiet", o.report.quiet,
                 "print only errors (and what a command is asked to show: a listing, a message, JSON)");
    app.add_option("--log", o.report.log_file,
                   "append every line, timestamped with the area and message number, to FILE (a plain file; "
                   "made with mode 0640)")
        ->type_name("FILE");
    app.add_flag("--syslog", o.report.syslog, "send every line to syslog too (facility user)");
    app.add_option("--wait", o.wait_seconds,
                   "wait up to SECONDS (default 5) for another program's lock on an indexed base before giving "
                   "up; 0 gives up at once")
        ->type_name("SECONDS")
        ->check(whole_number(0, 86400));
}

int run_chosen(const GlobalOptions &o, const std::string &command) {
    int status = STATUS_FAILED;
    try {
        set_lock_wait(std::chrono::seconds(o.wait_seconds));
        report().start(o.report, command);
        // Lives until the end of the try block, so the command runs within its lifetime and it is
        // gone before the report is finished.
        tessaly::Library library;
        raise_area_limits();
        status = chosen_command();
    } catch (const UsageError &e) {
        // This handler must stand before the general one: UsageError is a std::exception too and
        // would otherwise end with STATUS_FAILED.
        report().error({}, e.what());
        status = STATUS_USAGE;
    } catch (const std::exception &e) { // tessaly::Error among them
        report().error({}, e.what());
        status = STATUS_FAILED;
    }
    // A report that can't be finished turns success into failure, but a usage status already set
    // is kept.
    if (!report().finish() && status == STATUS_OK) status = STATUS_FAILED;
    return status;
}

} // namespace

CLI::App *add_command(CLI::App &app, const std::string &name, const std::string &description,
                      std::function<int()> run) {
    CLI::App *sub = app.add_subcommand(name, description);
    sub->footer("Exit status: 0 the work was done and nothing failed, 1 something failed or damage was\n"
                "found, 2 bad usage or an unreadable configuration.");
    // CLI11 calls this during the parse, so it only notes the function and does no work yet.
    sub->callback([run = std::move(run)] { chosen_command = run; });
    return sub;
}

CLI::Validator whole_number(std::uint32_t min, std::uint32_t max) {
    const std::string error = "must be a number from " + std::to_string(min) + " to " + std::to_string(max) + ": ";
    return CLI::Validator(
        [=](const std::string &text) {
            std::uint64_t value = 0;
            // Ten digits are enough for the largest 32-bit number, 4294967295. The sum is kept in
            // 64 bits, so 4294967296 is seen as too large instead of wrapping round to 0.
            bool digits = !text.empty() && text.size() <= 10;
            for (char c : text) {
                // Once a character fails, digits stays false and the value, by then meaningless,
                // is not looked at.
                digits = digits && c >= '0' && c <= '9';
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            // CLI11 takes an empty string as success and any other text as the error to show.
            return digits && value >= min && value <= max ? std::string() : error + text;
        },
        "", "");
}

void add_placeholder_command(CLI::App &app, const std::string &name) {
    CLI::App *cmd = add_command(app, name, "(not built yet)", [name] {
        std::fprintf(stderr, "tessaly: %s is not available in this build\n", name.c_str());
        return STATUS_FAILED;
    });
    cmd->add_option("AREA", "the message area")->required();
}

int run_toolkit(int argc, const char *const *argv) {
    CLI::App app{"tessaly: look into, check, repair, compact, post to, purge and trim FidoNet "
                 "message areas.\n\n"
                 "AREA is a directory of *.msg files, or $NAME for the indexed base NAME.fbd\n"
                 "and NAME.fbi; a NAME without $ is taken as an indexed base when NAME.fbd\n"
                 "exists and no directory NAME does.\n\n"
                 "Exit status: 0 the work was done and nothing failed, 1 something failed\n"
                 "or damage was found, 2 bad usage or an unreadable configuration.",
                 "tessaly"};
    app.set_version_flag("--version", std::string("tessaly ") + TESSALY_VERSION_STRING +
                                          " (library " + library_version() + ")");
    app.require_subcommand(1);
    // Lets a global option stand after the command's name, as in "trim AREA --quiet". Subcommands
    // inherit this setting when they are added, so it must come before the registrations.
    app.fallthrough();
    GlobalOptions options;
    add_global_options(app, options);
    // Usage errors as the program's other errors: "tessaly: WHAT".
    app.failure_message([](const CLI::App *a, const CLI::Error &e) {
        return "tessaly: " + CLI::FailureMessage::simple(a, e);
    });
// Here each entry of commands.def becomes a call of its register function; command.h expands the
// same list into the declarations.
#define TESSALY_COMMAND(name) register_##name(app);
#include "prog/tessaly/commands.def"
#undef TESSALY_COMMAND

    chosen_command = nullptr;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version end the parse with status 0. The texts may
        // quote the command line.
        if (e.get_exit_code() != 0) {
            // A name that unknown_name recognises as the cause gets its own message in place of
            // CLI11's.
            if (auto unknown = unknown_name(app, argc, argv)) {
                print_line(stderr, "tessaly: " + *unknown);
                print_line(stderr, "Run with --help for more information.");
                return STATUS_USAGE;
            }
        }
        // CLI11 writes into strings first, so that the text passes through shown_text before it
        // reaches the terminal.
        std::ostringstream out, err;
        int status = app.exit(e, out, err);
        std::fputs(shown_text(stdout, out.str()).c_str(), stdout);
        std::fputs(shown_text(stderr, err.str()).c_str(), stderr);
        // CLI11 has a separate exit code for each kind of parse error; all of them become
        // STATUS_USAGE.
        return status == 0 ? STATUS_OK : STATUS_USAGE;
    }
    if (!chosen_command) return STATUS_USAGE;
    return run_chosen(options, app.get_subcommands().front()->get_name());
}

} // namespace toolkit
