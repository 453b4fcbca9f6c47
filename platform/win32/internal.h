// Shared pieces of the Win32 platform layer.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace tessaly::platform::win32 {

// CreateFileA for the OpenFlags, sharing everything, with extra flags and
// attributes (FILE_FLAG_OPEN_REPARSE_POINT...); kNoFile for anything but a
// disk file.
[[nodiscard]] File open_path(const char *path, unsigned flags, DWORD extra);
// open_path for a plain file only, never through a reparse point; kTruncate
// and kSoleName as platform.h says.
[[nodiscard]] File open_plain_path(const char *path, unsigned flags);

} // namespace tessaly::platform::win32
