// File names matched the DOS way: without regard to the case of ASCII
// letters.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/posix/internal.h"

namespace tessaly::platform::posix {
namespace {

// The entry of dir (empty: the current directory) whose name equals name but
// for case; the smallest such name when several do, so the choice is stable.
std::string find_case_variant(const std::string &dir, const char *name) {
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return {};
    std::string best;
    while (const dirent *e = readdir(d)) {
        if (!same_name(e->d_name, name)) continue;
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    return best;
}

} // namespace

bool same_name(const char *a, const char *b) { return ascii::equal_ignoring_case(a, b); }

std::size_t name_offset(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

ResolvedPath resolve_path(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return {path, true};

    std::size_t at = name_offset(path);
    const std::string name = path.substr(at);
    if (name.empty()) return {path, false};
    std::string dir = path.substr(0, at);

    // A missing directory part may itself differ in case. Resolving it only
    // when it is missing keeps the usual case (directory right, file name in
    // another case) at one directory read.
    if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
        std::string parent = dir;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        if (parent == "/") return {path, false};
        ResolvedPath resolved = resolve_path(parent);
        if (!resolved.exists) return {path, false};
        dir = resolved.path + '/';
        if (lstat((dir + name).c_str(), &st) == 0) return {dir + name, true};
    }

    // Files from DOS carry upper-case names: try that form first, which is
    // also the one the directory read would choose (upper case sorts first).
    std::string upper = name;
    for (char &c : upper) c = ascii::to_upper(c);
    if (upper != name && lstat((dir + upper).c_str(), &st) == 0) return {dir + upper, true};

    std::string variant = find_case_variant(dir, name.c_str());
    if (variant.empty()) return {dir + name, false};
    return {dir + variant, true};
}

} // namespace tessaly::platform::posix
