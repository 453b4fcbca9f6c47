#include "prog/tessaly/area_arg.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/platform.h"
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

namespace {

namespace platform = tessaly::platform;

// Copies the file at from into the new file to, through the platform's
// open, which follows no link and opens nothing but a plain file (flags as
// for open_file); false, leaving no file at to, when it could not be.
bool copy_plain(const std::string &from, const std::string &to, unsigned flags) {
    const platform::File in = platform::open_file(from.c_str(), platform::kRead | flags);
    if (in == platform::kNoFile) return false;
    const platform::File out = platform::open_file(to.c_str(), platform::kReadWrite | platform::kCreate);
    bool ok = out != platform::kNoFile;
    std::vector<char> buffer(1u << 16);
    for (std::uint32_t at = 0; ok;) {
        const std::int32_t got = platform::read_at(in, at, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = platform::write_at(out, at, buffer.data(), static_cast<std::uint32_t>(got)) == got;
        at += static_cast<std::uint32_t>(got);
    }
    platform::close_file(in);
    if (out != platform::kNoFile) platform::close_file(out);
    if (!ok) platform::delete_file(to.c_str()); // no part of a copy is left to be taken for it
    return ok;
}

} // namespace

BaseCopy::BaseCopy(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "tessaly-XXXXXX").string();
    if (ec || mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::string copy = dir_ + "/base";
    if (!copy_plain(path + ".fbd", copy + ".fbd", 0) || !copy_plain(path + ".fbi", copy + ".fbi", 0)) return;
    // The journal a crashed writer left, so that the copy opens as the
    // original would after its recovery; one the library would not use (a
    // link, a special file, a file of several names) is not copied, as
    // the library would not read it either.
    copy_plain(path + ".fbj", copy + ".fbj", platform::kSoleName);
    path_ = copy;
}

BaseCopy::~BaseCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

} // namespace toolkit
