// The areas of `tessaly copy`: the target's kind, its names checked before
// anything is made or opened, the test that FROM and TO are not one area,
// and the scratch area a dry run copies into.
#pragma once

#include <optional>
#include <string>

#include "prog/tessaly/area_arg.h"

namespace toolkit {

// The kind named by --kind: "directory", "indexed" or "jam"; nullopt for
// any other text.
std::optional<tessaly::Kind> kind_by_name(const std::string &name);

// Why the names of the area cannot be the target, or nullopt: a name that
// is a symbolic link (a dangling one too), or, where it exists, not what
// the kind keeps there (a plain file for a base's files, a directory for a
// directory area: never a FIFO or a device).
std::optional<std::string> target_name_refusal(const AreaArg &area);

// True when the area's files exist (its directory, or its first file).
bool area_exists(const AreaArg &area);

// True when both name the same files: the same directory, or the same
// first file of a base, whatever names lead there (links, other spellings).
bool same_area(const AreaArg &a, const AreaArg &b);

// A new directory of the user's own under the system's temporary
// directory, removed with all it holds when the object goes.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace toolkit
