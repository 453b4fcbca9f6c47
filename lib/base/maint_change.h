// The indexed base's side of maintenance (lib/maintenance/): its region
// lock taken on open files, and a change of whole byte ranges written as one
// durable step of the base's journal. The store alone takes its lock and
// drives its journal; maintenance asks for both through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessaly::base {

struct FileWrite {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// A range of a file as [from, to).
struct FileRange {
    std::uint32_t from = 0, to = 0;
};

// Writes to one file, in order, then its new length if one is given.
struct FileChange {
    std::vector<FileWrite> writes;
    std::optional<std::uint32_t> length;
    // Parts of what the new length cuts off that hold nothing a base keeps
    // (free frames' bodies, frames' unused room), in file order: the journal
    // does not save them, and an undo leaves zeros there.
    std::vector<FileRange> spare;
    bool empty() const { return writes.empty() && !length; }
};

struct BaseChange {
    FileChange data;
    FileChange index;
};

// The region lock every writer of the base takes (the data file's first
// byte): 0, or -1 when another process holds it.
[[nodiscard]] int lock_base_file(platform::File data);
void unlock_base_file(platform::File data);

// Makes the change to the base's open files as one step of its journal
// (NAME.fbj, path without .fbd): the bytes it overwrites or cuts off (but
// its spare ranges) are saved and synced to the journal first, so that a crash at any moment
// leaves, once the next taker of the lock has rolled the journal back, the
// base as it was or as changed. The caller holds the region lock and has
// asked trust.h. 0, or -1 (the base then as it was, or its journal left
// for the next taker of the lock to roll back).
[[nodiscard]] int apply_base_change(const std::string &path, platform::File data, platform::File index,
                                    const BaseChange &change);

} // namespace tessaly::base
