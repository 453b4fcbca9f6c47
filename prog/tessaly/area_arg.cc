#include "prog/tessaly/area_arg.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "prog/tessaly/command.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

AreaArg parse_area_arg(const std::string &text) {
    if (text.empty() || text == "$") throw UsageError("an empty AREA names no message area");
    if (text[0] == '$') return {text.substr(1), tessaly::Kind::indexed};
    std::error_code ec;
    namespace fs = std::filesystem;
    if (!fs::is_directory(text, ec) && fs::exists(text + ".fbd", ec))
        return {text, tessaly::Kind::indexed};
    return {text, tessaly::Kind::directory};
}

tessaly::Area open_area_arg(const AreaArg &arg, bool echo) {
    lib_error = LIB_OK;
    tessaly::Area area = tessaly::Area::open(arg.path, arg.kind, tessaly::OpenMode::existing, echo);
    if (lib_error == LIB_JOURNAL_SET_ASIDE)
        print_line(stderr, arg.path + ".fbj did not belong to the base or was damaged: set aside beside it, the "
                           "base left as it was (tessaly check $" + arg.path + " names it)");
    return area;
}

tessaly::Area open_area_to_read(const AreaArg &arg) {
    try {
        return tessaly::Area::open(arg.path, arg.kind, tessaly::OpenMode::read_only);
    } catch (const tessaly::Error &e) {
        if (arg.kind == tessaly::Kind::indexed && e.code() == LIB_BAD_CHAIN) throw AwaitsRecovery(arg.path);
        throw;
    }
}

std::string lock_refusal(const std::string &path) {
    switch (lib_error) {
    case LIB_OK: return path + " is locked by another process";
    case LIB_FILE_ERROR:
        return path + " cannot be changed: a file of the base has another name (a hard link), its data file "
                      "does not start with a base header, or a change left half made could not be rolled back";
    case LIB_NO_MEMORY: return path + " cannot be locked: its index does not fit in memory";
    default: return path + " cannot be locked (error " + std::to_string(lib_error) + ")";
    }
}

AwaitsRecovery::AwaitsRecovery(const std::string &path)
    : std::runtime_error(path + " awaits recovery: a program stopped in the middle of changing it (" + path +
                         ".fbj holds the change); any program that opens the base to change it, or `tessaly "
                         "repair $" + path + "`, will recover it") {}

} // namespace toolkit
