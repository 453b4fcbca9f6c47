#include "prog/tessaly/area_arg.h"

#include <filesystem>
#include <system_error>

#include "prog/tessaly/command.h"
#include "prog/tessaly/maint/file_reason.h"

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

namespace {

using tessaly::maint::Access;

bool indexed(const AreaArg &arg) { return arg.kind == tessaly::Kind::indexed; }

} // namespace

std::optional<std::string> change_refusal(const AreaArg &arg) {
    return tessaly::maint::area_refusal(arg.path, indexed(arg), Access::kWrite);
}

void rethrow_change_failure(const AreaArg &arg, const tessaly::Error &failure) {
    if (auto why = change_refusal(arg)) throw FileError(*why, failure.code());
    throw failure;
}

tessaly::Area open_area_arg(const AreaArg &arg, bool echo) {
    try {
        return tessaly::Area::open(arg.path, arg.kind, tessaly::OpenMode::existing, echo);
    } catch (const tessaly::Error &e) {
        rethrow_change_failure(arg, e);
    }
}

tessaly::Area open_area_to_read(const AreaArg &arg) {
    try {
        return tessaly::Area::open(arg.path, arg.kind, tessaly::OpenMode::read_only);
    } catch (const tessaly::Error &e) {
        if (indexed(arg) && e.code() == LIB_BAD_CHAIN) throw AwaitsRecovery(arg.path);
        if (auto why = tessaly::maint::area_refusal(arg.path, indexed(arg), Access::kRead))
            throw FileError(*why, e.code());
        throw;
    }
}

AwaitsRecovery::AwaitsRecovery(const std::string &path)
    : std::runtime_error(path + " awaits recovery: a program stopped in the middle of changing it (" + path +
                         ".fbj holds the change); any program that opens the base to change it, or `tessaly "
                         "repair $" + path + "`, will recover it") {}

} // namespace toolkit
