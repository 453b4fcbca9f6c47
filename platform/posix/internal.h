// Shared pieces of the POSIX platform layer.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/common/ascii.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "platform/common/wildcards.h"

namespace tessaly::platform::posix {

using platform::fault_due;

// The open(2) flags for OpenFlags: close-on-exec, no controlling terminal,
// and non-blocking, so that a FIFO never makes an open hang.
int open_flags(unsigned flags);
// fd, opened with oflags, when it is open on a plain file (then cleared of
// O_NONBLOCK where that flag could matter, and its status in *st when st is
// given); otherwise closes it (when open) and gives -1.
[[nodiscard]] int plain_or_close(int fd, int oflags, struct stat *st = nullptr);

// Forgets the byte ranges held through f (its descriptor is being closed,
// which releases the system's locks with it).
void forget_locks(File f);

// ASCII letters compared without regard to case.
bool same_name(const char *a, const char *b);
using platform::has_wildcards;
using platform::wildcard_match;

// Where a path's last component begins.
std::size_t name_offset(const std::string &path);

// A path matched against the file system without regard to case.
struct ResolvedPath {
    std::string path; // the entry that exists, or where a new one would go
    bool exists;
};
// The exact path when it exists; otherwise the entry whose name differs only
// in case (the directory part is resolved the same way when it is missing).
ResolvedPath resolve_path(const std::string &path);

} // namespace tessaly::platform::posix
