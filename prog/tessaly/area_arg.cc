#include "prog/tessaly/area_arg.h"

#include <stdlib.h>

#include <cstdio>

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
    lib_error = LIB_OK;
    tessaly::Area area = tessaly::Area::open(arg.path, arg.kind, tessaly::OpenMode::existing, echo);
    if (lib_error == LIB_JOURNAL_SET_ASIDE)
        std::fprintf(stderr, "%s.fbj did not belong to the base or was damaged: set aside beside it, the base left "
                             "as it was (tessaly check $%s names it)\n",
                     arg.path.c_str(), arg.path.c_str());
    return area;
}

BaseCopy::BaseCopy(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "tessaly-XXXXXX").string();
    if (ec || mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::string copy = dir_ + "/base";
    if (!fs::copy_file(path + ".fbd", copy + ".fbd", ec) || !fs::copy_file(path + ".fbi", copy + ".fbi", ec)) return;
    // The journal a crashed writer left, so that the copy opens as the
    // original would after its recovery.
    if (fs::exists(path + ".fbj", ec) && !fs::copy_file(path + ".fbj", copy + ".fbj", ec)) return;
    path_ = copy;
}

BaseCopy::~BaseCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

} // namespace toolkit
