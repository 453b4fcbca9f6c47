#include "prog/tessaly/area_arg.h"

#include <filesystem>
#include <system_error>

#include "prog/tessaly/command.h"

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
    return tessaly::Area::open(arg.path, arg.kind, tessaly::OpenMode::existing, echo);
}

tessaly::Area open_area_to_read(const AreaArg &arg) {
    try {
        return tessaly::Area::open(arg.path, arg.kind, tessaly::OpenMode::read_only);
    } catch (const tessaly::Error &e) {
        if (arg.kind == tessaly::Kind::indexed && e.code() == LIB_BAD_CHAIN) throw AwaitsRecovery(arg.path);
        throw;
    }
}

AwaitsRecovery::AwaitsRecovery(const std::string &path)
    : std::runtime_error(path + " awaits recovery: a program stopped in the middle of changing it (" + path +
                         ".fbj holds the change); any program that opens the base to change it, or `tessaly "
                         "repair $" + path + "`, will recover it") {}

} // namespace toolkit
