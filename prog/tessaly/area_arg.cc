/*
 * Turns the AREA argument into a path and a kind, opens it for changing or for reading, and
 * replaces the library's general errors with texts that say why. parse_area_arg supplies the
 * AreaArg that the open functions take. When an open fails, the path's length is considered first,
 * then what the system says about the files; if neither explains it, a library error goes on to
 * the caller.
 */
#include "prog/tessaly/area_arg.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "prog/tessaly/area_limits.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/report.h"
#include "tessaly/maintenance.hpp"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

// The JAM base's header file: NAME.jhr on the command line names the base
// NAME, as the file a sysop sees (and completes) in a listing.
constexpr std::string_view kJamHeaderSuffix = ".jhr";

} // namespace

AreaArg parse_area_arg(const std::string &text) {
    // Set before the check, so the usage error below is already raised under this text.
    report().working_on(text);
    if (text.empty() || text == "$") throw UsageError("an empty AREA names no message area");
    if (text[0] == '$') return {text.substr(1), tessaly::Kind::indexed};
    // With an error code the file system questions do not throw: a path that cannot be examined
    // counts as not there, and the next rule is tried.
    std::error_code ec;
    namespace fs = std::filesystem;
    if (fs::is_directory(text, ec)) return {text, tessaly::Kind::directory};
    // The strict comparison keeps a bare ".jhr" from becoming an empty name; "mail.jhr" gives
    // "mail".
    if (text.size() > kJamHeaderSuffix.size() && text.ends_with(kJamHeaderSuffix))
        return {text.substr(0, text.size() - kJamHeaderSuffix.size()), tessaly::Kind::jam};
    // Asked before the JAM header, so a name that has both files is taken as the indexed base.
    if (fs::exists(text + ".fbd", ec)) return {text, tessaly::Kind::indexed};
    if (fs::exists(text + std::string(kJamHeaderSuffix), ec)) return {text, tessaly::Kind::jam};
    return {text, tessaly::Kind::directory};
}

namespace {

bool indexed(const AreaArg &arg) { return arg.kind == tessaly::Kind::indexed; }

// The library refuses the path of a base longer than it holds, saying only
// that it found no area: this says why.
std::optional<std::string> path_length_refusal(const AreaArg &arg) {
    // A path of exactly MAINT_BASE_PATH_SIZE characters is already too long. Directory areas are
    // not held to this limit.
    if (arg.kind == tessaly::Kind::directory || arg.path.size() < MAINT_BASE_PATH_SIZE) return std::nullopt;
    return "the path of a base holds at most " + std::to_string(MAINT_BASE_PATH_SIZE - 1) + " characters: " + arg.path;
}

} // namespace

bool is_directory(const tessaly::Area &area) {
    const std::uint16_t type = area.handle()->type;
    // The kind bits are compared as a whole: AREA_JAM together with another of them does not count
    // as JAM here.
    const bool jam = (type & (AREA_DIRECTORY | AREA_INDEXED | AREA_JAM)) == AREA_JAM;
    return (type & AREA_INDEXED) == 0 && !jam;
}

std::optional<std::string> change_refusal(const AreaArg &arg) {
    if (auto why = path_length_refusal(arg)) return why;
    return tessaly::area_refusal(arg.path, arg.kind, true);
}

void rethrow_change_failure(const AreaArg &arg, const tessaly::Error &failure) {
    if (auto why = change_refusal(arg)) throw FileError(*why, failure.code());
    // This throws a copy typed as plain tessaly::Error, so a derived error would lose its own
    // text. Callers must let such errors pass before coming here.
    throw failure;
}

tessaly::Area open_area_arg(const AreaArg &arg, bool echo) {
    // Cleared so that a code found after the open comes from this open and not from earlier work.
    lib_error = LIB_OK;
    tessaly::Area area;
    try {
        area = open_within_limits(arg.path, arg.kind, tessaly::OpenMode::existing, echo);
    } catch (const AreaTooLarge &) {
        // AreaTooLarge is itself a tessaly::Error; without this handler the next one would catch
        // it and its text would be lost.
        throw;
    } catch (const tessaly::Error &e) {
        rethrow_change_failure(arg, e);
    }
    // The open succeeded here, so this is only a notice and the area is still returned.
    if (lib_error == LIB_JOURNAL_SET_ASIDE)
        report().error({"$" + arg.path, {}}, arg.path + ".fbj did not belong to the base or was damaged: set aside "
                                               "beside it, the base left as it was (tessaly check $" + arg.path +
                                               " names it)");
    return area;
}

void refuse_non_base(const AreaArg &arg) {
    if (indexed(arg) && maint_is_base(arg.path.c_str()) == 0) throw NotABase(arg.path);
}

NotABase::NotABase(const std::string &path)
    : std::runtime_error(path + ".fbd is not a message base: it does not start with an indexed base's header "
                                "(record size 256, frame header size 28); if it is a base whose header was "
                                "damaged, `tessaly repair --force $" + path + "` rebuilds it") {}

tessaly::Area open_area_to_read(const AreaArg &arg) {
    // Asked before the open, so that a foreign file is named as such instead of ending in one of
    // the errors handled below.
    refuse_non_base(arg);
    try {
        return open_within_limits(arg.path, arg.kind, tessaly::OpenMode::read_only);
    } catch (const AreaTooLarge &) {
        throw;
    } catch (const tessaly::Error &e) {
        // Tested first because the cure is recovery, whatever the path checks would say.
        if (indexed(arg) && e.code() == LIB_BAD_CHAIN) throw AwaitsRecovery(arg.path);
        if (auto why = path_length_refusal(arg)) throw FileError(*why, e.code());
        if (auto why = tessaly::area_refusal(arg.path, arg.kind, false))
            throw FileError(*why, e.code());
        // Rethrows the caught object itself, so its type and text are kept.
        throw;
    }
}

std::string lock_refusal(const std::string &path) {
    // A code left over from earlier work would select the wrong reason here.
    switch (lib_error) {
    case LIB_OK: return path + " is locked by another process";
    case LIB_FILE_ERROR:
        return path + " cannot be changed: a file of the base has another name (a hard link), its data file "
                      "does not start with a base header, or a change left half made could not be rolled back";
    case LIB_NO_MEMORY: return path + " cannot be locked: its index does not fit in memory";
    default: return path + " cannot be locked (error " + std::to_string(lib_error) + ")";
    }
}

// Takes the path without its "$", since the text adds both the sign and the suffix.
AwaitsRecovery::AwaitsRecovery(const std::string &path)
    : std::runtime_error(path + " awaits recovery: a program stopped in the middle of changing it (" + path +
                         ".fbj holds the change); any program that opens the base to change it, or `tessaly "
                         "repair $" + path + "`, will recover it") {}

} // namespace toolkit
