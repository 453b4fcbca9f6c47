/*
 * Turns an area argument into the names it stands for on disk and asks the file system about those
 * names before an area is opened. The refusal test goes through the whole list from area_names,
 * while the existence and sameness tests look only at its first entry, so the order of that list
 * matters. The scratch directory stands apart from these: its constructor makes it and its
 * destructor removes it.
 */
#include "prog/tessaly/copy_target.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace toolkit {

namespace fs = std::filesystem;

namespace {

// The first file names the area: its directory, NAME.fbd, NAME.jhr.
std::vector<std::string> area_names(const AreaArg &area) {
    switch (area.kind) {
    case tessaly::Kind::indexed: return {area.path + ".fbd", area.path + ".fbi", area.path + ".fbj"};
    case tessaly::Kind::jam: return {area.path + ".jhr", area.path + ".jdt", area.path + ".jdx", area.path + ".jlr"};
    case tessaly::Kind::directory: break;
    }
    // A directory area is its path alone, with no suffix.
    return {area.path};
}

} // namespace

std::optional<tessaly::Kind> kind_by_name(const std::string &name) {
    if (name == "directory") return tessaly::Kind::directory;
    if (name == "indexed") return tessaly::Kind::indexed;
    if (name == "jam") return tessaly::Kind::jam;
    return std::nullopt;
}

std::optional<std::string> target_name_refusal(const AreaArg &area) {
    for (const std::string &name : area_names(area)) {
        std::error_code ec;
        // symlink_status looks at the link itself. With status a link would pass as whatever it
        // points to, and a dangling one as a free name.
        const fs::file_status st = fs::symlink_status(name, ec);
        if (ec || st.type() == fs::file_type::not_found) continue;
        if (st.type() == fs::file_type::symlink) return name + " is a symbolic link";
        const bool directory = area.kind == tessaly::Kind::directory;
        if (directory && st.type() != fs::file_type::directory) return name + " exists and is not a directory";
        if (!directory && st.type() != fs::file_type::regular) return name + " exists and is not a plain file";
    }
    return std::nullopt;
}

bool area_exists(const AreaArg &area) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(area_names(area).front(), ec));
}

bool same_area(const AreaArg &a, const AreaArg &b) {
    std::error_code ec;
    // When either name does not exist the answer is false, so a target yet to be made never counts
    // as the source.
    return fs::equivalent(area_names(a).front(), area_names(b).front(), ec) && !ec;
}

ScratchDirectory::ScratchDirectory() {
    std::random_device random;
    const fs::path under = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = under / ("tessaly-copy-" + std::to_string(random()));
        std::error_code ec;
        // Made here, never one found: a name taken (by anyone, in any way)
        // is passed over.
        if (fs::create_directory(candidate, ec) && !ec) {
            // replace drops the group and other bits that the umask left on the new directory.
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory under " + under.string());
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ec;
    // Runs only for an object whose constructor finished, so path_ names a directory made there.
    // The form with ec keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

} // namespace toolkit
